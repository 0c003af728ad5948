// ecrlinkd: the registers as a local HTTP/JSON service. The parent serves HTTP and keeps
// the journal; each register has a worker process, this program in its worker mode.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "gate.h"
#include "platform.h"
#include "service.h"
#include "tools/common/cli_help.h"
#include "worker.h"

namespace ecrlinkd {
namespace {

using nlohmann::json;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int ParseBaud(const std::string& text, const std::string& where) {
    try {
        std::size_t used = 0;
        const long baud = std::stol(text, &used);
        if (used == text.size() && baud > 0 && baud <= 4000000) return static_cast<int>(baud);
    } catch (const std::exception&) {
    }
    throw UsageError(where + ": baud rate '" + text + "' is not a number from 1 to 4000000");
}

// ID=PORT[@BAUD]
RegisterConfig ParseRegister(const std::string& text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
        throw UsageError("--register " + text + ": expected ID=PORT[@BAUD]");
    RegisterConfig r{text.substr(0, eq), text.substr(eq + 1), 9600};
    const std::size_t at = r.Port.rfind('@');
    if (at != std::string::npos) {
        r.Baud = ParseBaud(r.Port.substr(at + 1), "--register " + text);
        r.Port.resize(at);
    }
    return r;
}

void ParseListen(const std::string& text, ServiceConfig& c) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw UsageError("listen " + text + ": expected HOST:PORT");
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = text.substr(colon + 1);
    try {
        std::size_t used = 0;
        const int p = std::stoi(port, &used);
        if (used != port.size() || p < 0 || p > 65535) throw std::out_of_range("port");
        c.Host = host;
        c.Port = p;
    } catch (const std::exception&) {
        throw UsageError("listen " + text + ": port '" + port + "' is not 0 to 65535");
    }
}

std::string ReadFile(const std::string& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw UsageError(what + " " + path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void ApplyConfigFile(const std::string& path, ServiceConfig& c, std::string& tokenFile) {
    const json j = json::parse(ReadFile(path, "--config"), nullptr, false);
    if (!j.is_object()) throw UsageError("--config " + path + ": not a JSON object");
    try {
        if (j.contains("listen")) ParseListen(j["listen"].get<std::string>(), c);
        if (j.contains("journal")) c.JournalPath = j["journal"].get<std::string>();
        if (j.contains("repeats")) c.Repeats = j["repeats"].get<int>();
        if (j.contains("worker_limit")) c.WorkerLimit = std::chrono::seconds(j["worker_limit"].get<int>());
        if (j.contains("probe_interval")) c.ProbeInterval = std::chrono::seconds(j["probe_interval"].get<int>());
        if (j.contains("token_file")) tokenFile = j["token_file"].get<std::string>();
        if (j.contains("allow_origin")) c.Origins = j["allow_origin"].get<std::vector<std::string>>();
        if (j.contains("allow_host")) c.HostNames = j["allow_host"].get<std::vector<std::string>>();
        if (j.contains("tls_cert")) c.TlsCert = j["tls_cert"].get<std::string>();
        if (j.contains("tls_key")) c.TlsKey = j["tls_key"].get<std::string>();
        if (j.contains("registers")) {
            for (const json& r : j["registers"]) {
                c.Registers.push_back({r.at("id").get<std::string>(), r.at("port").get<std::string>(),
                                       r.value("baud", 9600)});
            }
        }
    } catch (const json::exception& e) {
        throw UsageError("--config " + path + ": " + e.what());
    }
}

std::string TokenFrom(const std::string& path) {
    std::string token = ReadFile(path, "--token-file");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.erase(0, 1);
    if (token.size() < 16) throw UsageError("--token-file " + path + ": the token must have at least 16 characters");
    if (ReadableByOthers(path))
        throw UsageError("--token-file " + path + ": readable by group or others; chmod 600 " + path);
    return token;
}

void Check(const ServiceConfig& c) {
    if (c.Repeats < 0 || c.Repeats > 10) throw UsageError("--repeats: 0 to 10");
    if (c.WorkerLimit.count() < 1 || c.WorkerLimit.count() > 3600) throw UsageError("--worker-limit: 1 to 3600 seconds");
    if (c.ProbeInterval.count() < 0 || c.ProbeInterval.count() > 3600) throw UsageError("--probe-interval: 0 to 3600 seconds");
    for (std::size_t i = 0; i < c.Registers.size(); ++i) {
        const RegisterConfig& r = c.Registers[i];
        if (r.Id.empty() || r.Id.find('/') != std::string::npos) throw UsageError("register id '" + r.Id + "': empty or with '/'");
        if (r.Port.empty() || r.Port.size() > 255) throw UsageError("register " + r.Id + ": port name empty or over 255 characters");
        for (std::size_t k = 0; k < i; ++k) {
            if (c.Registers[k].Id == r.Id) throw UsageError("register " + r.Id + " is given twice");
        }
    }
    for (const std::string& name : c.HostNames) {
        if (name.empty() || name.find_first_of(":/ ") != std::string::npos)
            throw UsageError("--allow-host '" + name + "': a host name without port");
    }
    if (c.TlsCert.empty() != c.TlsKey.empty()) throw UsageError("--tls-cert and --tls-key go together");
    if (!c.TlsCert.empty()) {
        if (!HasTls()) throw UsageError("--tls-cert: this build has no TLS");
        ReadFile(c.TlsCert, "--tls-cert");
        ReadFile(c.TlsKey, "--tls-key");
    }
    if (!IsLoopback(c.Host) && !c.Token)
        throw UsageError("listening on " + c.Host + " (not loopback) needs --token-file");
}

// The installed service starts in another working directory: its files are named whole.
std::vector<std::string> WithWholePaths(int argc, char** argv) {
    const std::vector<std::string> fileOptions{"--config", "--journal", "--token-file", "--tls-cert", "--tls-key"};
    std::vector<std::string> options(argv + 1, argv + argc);
    for (std::size_t i = 0; i < options.size(); ++i) {
        std::string& o = options[i];
        for (const std::string& f : fileOptions) {
            if (o == f && i + 1 < options.size()) {
                options[i + 1] = std::filesystem::absolute(options[i + 1]).string();
            } else if (o.rfind(f + "=", 0) == 0) {
                o = f + "=" + std::filesystem::absolute(o.substr(f.size() + 1)).string();
            }
        }
    }
    return options;
}

int Main(int argc, char** argv) {
    // install-service OPTIONS / service OPTIONS: the options are the service's own.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "uninstall-service") return UninstallService();
    const bool install = mode == "install-service", asService = mode == "service";
    if (install || asService) {
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    CLI::App app{"ecrlinkd: the cash registers as a local HTTP/JSON service"};
    app.footer("Windows: ecrlinkd install-service [OPTIONS] registers it as a service that starts at boot\n"
               "with these options; ecrlinkd uninstall-service stops and removes it.");
    std::string configFile, listen, journal, tokenFile, workerPort, tlsCert, tlsKey;
    std::vector<std::string> registers, origins, hostNames;
    int repeats = -1, workerLimit = -1, probeInterval = -1, workerBaud = 9600;
    bool version = false;
    app.add_option("--config", configFile, "JSON file with the same settings; the command line wins");
    app.add_option("--listen", listen, "HOST:PORT (default 127.0.0.1:8765; port 0 takes a free one)");
    app.add_option("--register", registers, "ID=PORT[@BAUD], once per register (baud 9600)");
    app.add_option("--journal", journal, "the journal file (default ecrlinkd.db)");
    app.add_option("--repeats", repeats, "repeats after no answer, NAK or a checksum error (default 2)");
    app.add_option("--worker-limit", workerLimit,
                   "seconds a worker may stay silent under a call before it is killed (default 60)");
    app.add_option("--probe-interval", probeInterval, "seconds between reads of an idle register (default 10; 0: none)");
    app.add_option("--token-file", tokenFile, "file with the bearer token every request must carry");
    app.add_option("--allow-origin", origins, "an origin that may call from a browser (CORS)");
    app.add_option("--allow-host", hostNames, "a name the Host header may give besides the address and localhost");
    app.add_option("--tls-cert", tlsCert, "PEM certificate (chain) to serve HTTPS with");
    app.add_option("--tls-key", tlsKey, "PEM private key of --tls-cert");
    app.add_flag("--version", version, "the version, and nothing else")->disable_flag_override();
    CLI::App* worker = app.add_subcommand("worker", "")->group("");  // started by ecrlinkd itself
    worker->add_option("--port", workerPort)->required();
    worker->add_option("--baud", workerBaud);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (version) {
        std::fputs(ecrtools::VersionLine("ecrlinkd").c_str(), stdout);
        return 0;
    }
    if (worker->parsed()) return RunWorker(workerPort, workerBaud);

    try {
        ServiceConfig c;
        if (asService) c.JournalPath = ServiceJournalPath();
        if (!configFile.empty()) ApplyConfigFile(configFile, c, tokenFile);
        if (!listen.empty()) ParseListen(listen, c);
        if (!journal.empty()) c.JournalPath = journal;
        if (repeats >= 0) c.Repeats = repeats;
        if (workerLimit != -1) c.WorkerLimit = std::chrono::seconds(workerLimit);
        if (probeInterval != -1) c.ProbeInterval = std::chrono::seconds(probeInterval);
        if (!origins.empty()) c.Origins = origins;
        if (!hostNames.empty()) c.HostNames = hostNames;
        if (!tlsCert.empty()) c.TlsCert = tlsCert;
        if (!tlsKey.empty()) c.TlsKey = tlsKey;
        if (!registers.empty()) {
            c.Registers.clear();
            for (const std::string& r : registers) c.Registers.push_back(ParseRegister(r));
        }
        if (!tokenFile.empty()) c.Token = TokenFrom(tokenFile);
        Check(c);
        if (install) return InstallService(WithWholePaths(argc, argv));
        PrepareSignals();
        return asService ? RunAsService([&c] { return Serve(c); }) : Serve(c);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ecrlinkd: %s\n", e.what());
        return 2;
    }
}

}  // namespace
}  // namespace ecrlinkd

int main(int argc, char** argv) { return ecrlinkd::Main(argc, argv); }
