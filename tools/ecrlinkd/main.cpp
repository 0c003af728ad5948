// ecrlinkd: the registers as a local HTTP/JSON service. The parent serves HTTP and keeps
// the journal; each register has a worker process, this program in its worker mode.
#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "gate.h"
#include "journal_export.h"
#include "log.h"
#include "openapi.h"
#include "platform.h"
#include "profile.h"
#include "service.h"
#include "tools/common/cli_help.h"
#include "tools/common/line_rate.h"
#include "tools/common/read_file.h"
#include "upstream.h"
#include "upstream_central.h"
#include "worker.h"

namespace ecrlinkd {
namespace {

using nlohmann::json;

// A mistake in what the user gave. The commands catch it apart from other exceptions and end with
// exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Both ends belong to the range.
struct Range {
    long long Low, High;
    bool Holds(long long v) const { return v >= Low && v <= High; }
};
// WholeIn applies these to the config file and Check to the merged settings. Check's messages
// spell the limits out, so they have to be changed together with these.
constexpr Range RepeatsRange{0, 10}, WorkerLimitRange{1, 3600}, ProbeIntervalRange{0, 3600}, KeepDaysRange{0, 36500};

// For a baud from the config file. given is the number as the file wrote it, for the message,
// because baud may already have been replaced by the caller.
int CheckedBaud(long long baud, const std::string& where, const std::string& given) {
    if (!ecrtools::IsLineRate(baud)) throw UsageError(where + ": " + ecrtools::NotALineRate(given));
    return static_cast<int>(baud);
}

int ParseBaud(const std::string& text, const std::string& where) {
    const std::optional<std::int32_t> baud = ecrtools::ParseLineRate(text);
    if (!baud) throw UsageError(where + ": " + ecrtools::NotALineRate("'" + text + "'"));
    return *baud;
}

// ID=PORT[@BAUD]
RegisterConfig ParseRegister(const std::string& text) {
    // The first '=' ends the id and the last '@' begins the baud: till1=COM3@115200 gives till1,
    // COM3 and 115200, and without the '@' part the baud stays 9600. An empty port, as in
    // till1=@9600, gets through here and is refused by CheckRegisters.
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

// The last colon splits host from port, so an IPv6 address may hold colons of its own: [::1]:8765
// gives host ::1 and port 8765.
void ParseListen(const std::string& text, ServiceConfig& c) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw UsageError("listen " + text + ": expected HOST:PORT");
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = text.substr(colon + 1);
    try {
        std::size_t used = 0;
        // stoi stops at the first character that is no digit, so used has to cover the whole text:
        // "80x" uses 2 of 3 and is refused. Its own exceptions and the one thrown here meet in the
        // same catch, and c is changed only after the checks.
        const int p = std::stoi(port, &used);
        if (used != port.size() || p < 0 || p > 65535) throw std::out_of_range("port");
        c.Host = host;
        c.Port = p;
    } catch (const std::exception&) {
        throw UsageError("listen " + text + ": port '" + port + "' is not 0 to 65535");
    }
}

// where names the source of the text, the option or the config key, so that one check serves both.
LogFormat CheckedLogFormat(const std::string& text, const std::string& where) {
    const std::optional<LogFormat> format = ParseLogFormat(text);
    if (!format) throw UsageError(where + " '" + text + "': text or json");
    return *format;
}

// Check also calls this for its exception alone, to learn that a file can be read.
std::string ReadFile(const std::string& path, const std::string& what) {
    std::optional<std::string> text = ecrtools::ReadWholeFile(path);
    if (!text) throw UsageError(what + " " + path + ": cannot be read");
    return *text;
}

// The config file: every key is known, of its one JSON kind; what it holds is then
// checked as the command line's is.
enum class Kind { Text, Whole, Texts, List };

// One setting of the config file. Apply may read the value without testing its type, because
// ApplyConfig has checked it against Of. The token file's name goes to a string of its own, since
// the settings hold the token and not the name.
struct ConfigKey {
    const char* Name;
    Kind Of;
    void (*Apply)(const json& value, ServiceConfig& c, std::string& tokenFile);
};

const char* KindName(Kind k) {
    switch (k) {
        case Kind::Text: return "a string";
        case Kind::Whole: return "a whole number";
        case Kind::Texts: return "a list of strings";
        case Kind::List: return "a list of objects";
    }
    return "";
}

// 3.0 is a float in JSON and so no whole number. An empty list passes both as strings and as
// objects.
bool IsOfKind(const json& v, Kind k) {
    switch (k) {
        case Kind::Text: return v.is_string();
        case Kind::Whole: return v.is_number_integer();
        case Kind::Texts:
            return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
        case Kind::List:
            return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
    }
    return false;
}

// A whole number as the file gives it, beyond any C++ integer's range too.
long long WholeIn(const json& v, const char* key, Range range) {
    // The parser keeps a number without a minus sign as unsigned. It is compared with High before
    // the signed read, which would turn 18446744073709551615 into -1. A negative number skips that
    // first test and fails on Low.
    const bool fits = (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(range.High)) &&
                      range.Holds(v.get<std::int64_t>());
    if (!fits)
        throw UsageError(std::string("\"") + key + "\": " + std::to_string(range.Low) + " to " + std::to_string(range.High));
    return v.get<std::int64_t>();
}

// Appends the file's registers to c. Only keys, kinds and bauds are checked here; ids, ports and
// duplicates wait for CheckRegisters, which also sees registers from the command line.
void ReadRegisters(const json& list, ServiceConfig& c) {
    const std::vector<std::string> keys{"id", "port", "baud"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& r = list[i];
        const std::string where = "registers[" + std::to_string(i) + "]";
        for (const auto& [key, value] : r.items()) {
            // An unknown key is refused, so a misspelt "baud" cannot quietly leave a register on
            // the default rate.
            if (std::find(keys.begin(), keys.end(), key) == keys.end())
                throw UsageError(where + ": \"" + key + "\" is not a setting of a register (id, port, baud)");
            const Kind of = key == "baud" ? Kind::Whole : Kind::Text;
            if (!IsOfKind(value, of)) throw UsageError(where + ": \"" + key + "\" must be " + KindName(of));
        }
        for (const char* needed : {"id", "port"}) {
            if (!r.contains(needed)) throw UsageError(where + ": \"" + needed + "\" is missing");
        }
        int baud = 9600;
        if (r.contains("baud")) {
            const json& b = r["baud"];
            // Anything over INT32_MAX is passed on as 0, so that neither the signed read nor the
            // later cast to int can wrap it into another rate. The message still quotes the number
            // as written.
            const long long given = b.is_number_unsigned() && b.get<std::uint64_t>() > INT32_MAX ? 0 : b.get<std::int64_t>();
            baud = CheckedBaud(given, where, b.dump());
        }
        c.Registers.push_back({r["id"].get<std::string>(), r["port"].get<std::string>(), baud});
    }
}

// A new setting needs one row here; the error for an unknown key lists the names from the same
// table. The parsed object is walked in the order of its key names, not in the file's order, so no
// Apply may rely on another having run.
const ConfigKey ConfigKeys[] = {
    {"listen", Kind::Text, [](const json& v, ServiceConfig& c, std::string&) { ParseListen(v.get<std::string>(), c); }},
    {"journal", Kind::Text, [](const json& v, ServiceConfig& c, std::string&) { c.JournalPath = v.get<std::string>(); }},
    {"repeats", Kind::Whole,
     [](const json& v, ServiceConfig& c, std::string&) { c.Repeats = static_cast<int>(WholeIn(v, "repeats", RepeatsRange)); }},
    {"worker_limit", Kind::Whole,
     [](const json& v, ServiceConfig& c, std::string&) {
         c.WorkerLimit = std::chrono::seconds(WholeIn(v, "worker_limit", WorkerLimitRange));
     }},
    {"probe_interval", Kind::Whole,
     [](const json& v, ServiceConfig& c, std::string&) {
         c.ProbeInterval = std::chrono::seconds(WholeIn(v, "probe_interval", ProbeIntervalRange));
     }},
    {"keep_days", Kind::Whole,
     [](const json& v, ServiceConfig& c, std::string&) { c.KeepDays = static_cast<int>(WholeIn(v, "keep_days", KeepDaysRange)); }},
    {"token_file", Kind::Text, [](const json& v, ServiceConfig&, std::string& t) { t = v.get<std::string>(); }},
    {"allow_origin", Kind::Texts,
     [](const json& v, ServiceConfig& c, std::string&) { c.Origins = v.get<std::vector<std::string>>(); }},
    {"allow_host", Kind::Texts,
     [](const json& v, ServiceConfig& c, std::string&) { c.HostNames = v.get<std::vector<std::string>>(); }},
    {"tls_cert", Kind::Text, [](const json& v, ServiceConfig& c, std::string&) { c.TlsCert = v.get<std::string>(); }},
    {"tls_key", Kind::Text, [](const json& v, ServiceConfig& c, std::string&) { c.TlsKey = v.get<std::string>(); }},
    {"registers", Kind::List, [](const json& v, ServiceConfig& c, std::string&) { ReadRegisters(v, c); }},
    {"log_format", Kind::Text,
     [](const json& v, ServiceConfig& c, std::string&) { c.Logs = CheckedLogFormat(v.get<std::string>(), "\"log_format\""); }},
    {"profile", Kind::Text, [](const json& v, ServiceConfig& c, std::string&) { c.ProfilePath = v.get<std::string>(); }},
    {"upstream", Kind::Text, [](const json& v, ServiceConfig& c, std::string&) { c.UpstreamUrl = v.get<std::string>(); }},
    {"upstream_password_file", Kind::Text,
     [](const json& v, ServiceConfig& c, std::string&) { c.UpstreamPasswordFile = v.get<std::string>(); }},
    {"site", Kind::Text, [](const json& v, ServiceConfig& c, std::string&) { c.Site = v.get<std::string>(); }},
};

std::string ConfigKeyNames() {
    std::string names;
    for (const ConfigKey& k : ConfigKeys) names += (names.empty() ? "" : ", ") + std::string(k.Name);
    return names;
}

// nlohmann's words for where the text breaks, without its "[json.exception...] " tag.
std::string ParseErrorText(const json::parse_error& e) {
    const std::string what = e.what();
    const std::size_t tag = what.find("] ");
    return tag == std::string::npos ? what : what.substr(tag + 2);
}

// Stops at the first fault, when earlier keys are already in c, so the caller has to give c up on
// an exception.
void ApplyConfig(const json& j, ServiceConfig& c, std::string& tokenFile) {
    if (!j.is_object()) throw UsageError("not a JSON object but " + std::string(j.type_name()));
    for (const auto& [key, value] : j.items()) {
        const ConfigKey* known = nullptr;
        for (const ConfigKey& k : ConfigKeys) {
            if (key == k.Name) known = &k;
        }
        if (known == nullptr) throw UsageError("\"" + key + "\" is not a setting (" + ConfigKeyNames() + ")");
        // The kind has to be checked before Apply, whose get calls would otherwise throw a JSON
        // error that ApplyConfigFile does not turn into a usage error.
        if (!IsOfKind(value, known->Of)) throw UsageError("\"" + key + "\" must be " + KindName(known->Of));
        known->Apply(value, c, tokenFile);
    }
}

// The file is read outside the try block because ReadFile's message already names the option and
// the path. Faults found inside it know only their key, so the path is put in front of them here.
void ApplyConfigFile(const std::string& path, ServiceConfig& c, std::string& tokenFile) {
    const std::string text = ReadFile(path, "--config");
    try {
        ApplyConfig(json::parse(text), c, tokenFile);
    } catch (const json::parse_error& e) {
        throw UsageError("--config " + path + ": not valid JSON: " + ParseErrorText(e));
    } catch (const UsageError& e) {
        throw UsageError("--config " + path + ": " + e.what());
    }
}

// The register profile, checked in full; a fault stops the start as any other bad setting.
Profile ProfileFrom(const std::string& path) {
    // LoadProfile reports a fault as text in its result; here that becomes a UsageError, and a
    // good profile is moved out instead of copied.
    LoadedProfile loaded = LoadProfile(path);
    if (!loaded.Loaded) throw UsageError(loaded.Error);
    return std::move(*loaded.Loaded);
}

std::string TokenFrom(const std::string& path) {
    // Space at both ends is cut, since a text file often ends in a line break that would otherwise
    // be part of the token. The length is counted after that.
    std::string token = ReadFile(path, "--token-file");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.front()))) token.erase(0, 1);
    if (token.size() < 16) throw UsageError("--token-file " + path + ": the token must have at least 16 characters");
    if (ReadableByOthers(path))
        throw UsageError("--token-file " + path + ": readable by group or others; chmod 600 " + path);
    return token;
}

// The central database's password, from its file only: never on the command line.
std::string UpstreamPasswordFrom(const std::string& path) {
    // A file that cannot be read and one that is empty get different messages. The check on who
    // else may read it comes last, once the file is known to hold something.
    const std::optional<std::string> password = PasswordFrom(path);
    if (!password) throw UsageError("--upstream-password-file " + path + ": cannot be read");
    if (password->empty()) throw UsageError("--upstream-password-file " + path + ": is empty");
    if (ReadableByOthers(path))
        throw UsageError("--upstream-password-file " + path + ": readable by group or others; chmod 600 " + path);
    return *password;
}

// A URL that masking leaves unchanged carries no password. The message shows the masked form, so
// the password does not land in the terminal or a log. Only URLs given on the command line come
// through here.
void RefusePasswordInUrl(const std::string& url, const std::string& option) {
    if (MaskedUrl(url) != url)
        throw UsageError(option + " " + MaskedUrl(url) +
                         ": the URL carries a password, which the command line shows to every user of the machine; "
                         "give it in --upstream-password-file");
}

// A register's id stands in URLs, in the journal and in the metrics' labels as it is.
bool IsRegisterId(const std::string& id) {
    // Used for the site name as well. The cast matters: isalnum is undefined for a negative char,
    // which a byte above 0x7f can be.
    return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '.' || ch == '-';
    });
}

// Compares each register with those before it. Two on COM3 are refused, because one port cannot
// serve two workers, but several may say "auto".
void CheckRegisters(const std::vector<RegisterConfig>& registers) {
    for (std::size_t i = 0; i < registers.size(); ++i) {
        const RegisterConfig& r = registers[i];
        if (!IsRegisterId(r.Id))
            throw UsageError("register id '" + r.Id + "': 1 to 64 of the letters A-Z a-z, digits and _ . -");
        if (r.Port.empty() || r.Port.size() > 255) throw UsageError("register " + r.Id + ": port name empty or over 255 characters");
        for (std::size_t k = 0; k < i; ++k) {
            if (registers[k].Id == r.Id) throw UsageError("register " + r.Id + " is given twice");
            if (registers[k].Port == r.Port && r.Port != "auto")
                throw UsageError("registers " + registers[k].Id + " and " + r.Id + " are both on port " + r.Port);
        }
    }
}

// The site name is checked only when there is an upstream, so a host name with other characters
// does not stop a service that ships nothing.
void CheckUpstream(const ServiceConfig& c) {
    if (c.UpstreamUrl.empty()) {
        if (!c.UpstreamPasswordFile.empty()) throw UsageError("--upstream-password-file goes with --upstream");
        return;
    }
    if (const std::optional<std::string> why = CentralUnavailable()) throw UsageError("--upstream: " + *why);
    if (!IsRegisterId(c.Site))
        throw UsageError("--site '" + c.Site + "': 1 to 64 of the letters A-Z a-z, digits and _ . -" +
                         (c.Site.empty() ? " (the host name cannot be read: give --site)" : ""));
}

// Runs on the merged settings, whether they came from defaults, the config file or the command
// line, and throws at the first fault. It expects the token to be read and the site to be filled
// in already.
void Check(const ServiceConfig& c) {
    if (!RepeatsRange.Holds(c.Repeats)) throw UsageError("--repeats: 0 to 10");
    if (!WorkerLimitRange.Holds(c.WorkerLimit.count())) throw UsageError("--worker-limit: 1 to 3600 seconds");
    if (!ProbeIntervalRange.Holds(c.ProbeInterval.count())) throw UsageError("--probe-interval: 0 to 3600 seconds");
    if (!KeepDaysRange.Holds(c.KeepDays)) throw UsageError("--keep-days: 0 to 36500 days");
    CheckRegisters(c.Registers);
    for (const std::string& name : c.HostNames) {
        // A colon, slash or space shows that a port, a URL or several names were given instead of
        // one host name.
        if (name.empty() || name.find_first_of(":/ ") != std::string::npos)
            throw UsageError("--allow-host '" + name + "': a host name without port");
    }
    // True when exactly one of the two is empty.
    if (c.TlsCert.empty() != c.TlsKey.empty()) throw UsageError("--tls-cert and --tls-key go together");
    if (!c.TlsCert.empty()) {
        if (!HasTls()) throw UsageError("--tls-cert: this build has no TLS");
        // Both are read only to refuse an unreadable file now, before the service starts; the
        // contents are dropped.
        ReadFile(c.TlsCert, "--tls-cert");
        ReadFile(c.TlsKey, "--tls-key");
    }
    // Without a token, only programs on this machine may reach the service.
    if (!IsLoopback(c.Host) && !c.Token)
        throw UsageError("listening on " + c.Host + " (not loopback) needs --token-file");
    if (c.Registers.empty()) throw UsageError("no register: give --register ID=PORT or \"registers\" in --config");
    CheckUpstream(c);
}

// The Windows service's stderr goes nowhere: its lines also go to ecrlinkd.log beside its
// journal, and its start, stop and failures to the Event Log.
void LogAsService(const std::string& journalPath) {
    // Set before the file is opened, so that a failure to open it, logged as an error, still
    // reaches the Event Log.
    AlsoReportTo(ReportToSystemLog);
    std::error_code ec;
    const std::filesystem::path journal = std::filesystem::absolute(journalPath, ec);
    // When no absolute path can be made, the folder is taken from the path as given.
    const std::string path = ((ec ? std::filesystem::path(journalPath) : journal).parent_path() / "ecrlinkd.log").string();
    std::string why;
    if (!AlsoLogToFile(path, ServiceLogRotateAt, why))
        Log(LogLevel::Error, LogEvent::LogFileFailed, {{"path", path}, {"error", why}});
}

// The installed service starts in another working directory: its files are named whole.
std::vector<std::string> WithWholePaths(int argc, char** argv) {
    // A new option that names a file belongs in this list, or the service would look for it in its
    // own working directory.
    const std::vector<std::string> fileOptions{"--config",  "--journal", "--token-file",
                                               "--tls-cert", "--tls-key", "--profile", "--upstream-password-file"};
    // Main has already taken the mode word out, so argv[0] is the program and the options begin at
    // 1.
    std::vector<std::string> options(argv + 1, argv + argc);
    options.erase(std::remove(options.begin(), options.end(), "--here"), options.end());  // the installer's alone
    for (std::size_t i = 0; i < options.size(); ++i) {
        std::string& o = options[i];
        for (const std::string& f : fileOptions) {
            // Both spellings are handled: in C:\till, "--journal x.db" and "--journal=x.db" both
            // come to name C:\till\x.db. A last option without a value is left alone.
            if (o == f && i + 1 < options.size()) {
                options[i + 1] = std::filesystem::absolute(options[i + 1]).string();
            } else if (o.rfind(f + "=", 0) == 0) {
                o = f + "=" + std::filesystem::absolute(o.substr(f.size() + 1)).string();
            }
        }
    }
    return options;
}

// The journal's folder is made when missing; one that cannot be is refused as a journal
// that cannot be opened is.
bool MakeJournalFolder(const ServiceConfig& c) {
    // Reports the failure in the log, so callers only have to return 1.
    std::string reason;
    if (MakeFolders(std::filesystem::path(c.JournalPath).parent_path().string(), reason)) return true;
    Log(LogLevel::Error, LogEvent::ServiceFailed, {{"error", "journal " + c.JournalPath + ": " + reason}});
    return false;
}

int ServeWithJournalFolder(const ServiceConfig& c) { return MakeJournalFolder(c) ? Serve(c) : 1; }
// What `journal export` was given.
struct ExportOptions {
    // An empty text means that the option was not given; only the format has a default of its own.
    std::string From, To, Format = "jsonl", Journal, Config, Profile;
};

// Turns ParseWhen's empty result into a message that names the option and the accepted forms.
double WhenOption(const std::string& option, const std::string& text, Bound bound) {
    const std::optional<double> when = ParseWhen(text, bound);
    if (!when) throw UsageError("journal export: " + option + " '" + text + "' is not " + WhenForms);
    return *when;
}

// `ecrlinkd journal export`: reads the journal beside a running service (read-only, without
// its lock); exit status 2 for a mistake in the options, 1 for a journal that cannot be read.
int ExportCommand(const ExportOptions& o) {
    try {
        const double from = WhenOption("--from", o.From, Bound::From), to = WhenOption("--to", o.To, Bound::To);
        // The same date at both ends passes, since --to means the next midnight: 2026-12-19 twice
        // covers 86400 seconds.
        if (to <= from) throw UsageError("journal export: --to " + o.To + " is not after --from " + o.From);
        const std::optional<ExportFormat> format = ParseExportFormat(o.Format);
        if (!format) throw UsageError("journal export: --format '" + o.Format + "': jsonl or csv");
        ServiceConfig c;
        // Filled by the config file but not used here: an export needs no token, so the file it
        // names is not opened.
        std::string tokenFile;
        // The whole config is checked, so a fault in a setting that the export does not use stops
        // it too. The export's own options follow and replace the file's journal and profile.
        if (!o.Config.empty()) ApplyConfigFile(o.Config, c, tokenFile);
        if (!o.Journal.empty()) c.JournalPath = o.Journal;
        if (!o.Profile.empty()) c.ProfilePath = o.Profile;
        // Kept in a local because ExportJournal gets a pointer to it, which has to stay valid
        // until the last row.
        const std::optional<Profile> profile =
            c.ProfilePath.empty() ? std::nullopt : std::optional<Profile>(ProfileFrom(c.ProfilePath));
        // Before the first byte, as the rows bring their own line ends.
        RawStdout();
        ExportJournal(c.JournalPath, from, to, *format, profile ? &*profile : nullptr, stdout);
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ecrlinkd: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ecrlinkd: journal export: %s\n", e.what());
        return 1;
    }
}

// `ecrlinkd openapi [--profile FILE]`: the document, with the profile's words in the calls' descriptions.
int OpenApiCommand(const std::string& profilePath) {
    // Only the document goes to stdout and errors go to stderr, so the output can be redirected to
    // a file.
    try {
        const std::optional<Profile> profile =
            profilePath.empty() ? std::nullopt : std::optional<Profile>(ProfileFrom(profilePath));
        RawStdout();
        std::fputs(OpenApiDocument(profile ? &*profile : nullptr).c_str(), stdout);
        return 0;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ecrlinkd: %s\n", e.what());
        return 2;
    }
}

// `ecrlinkd upstream init URL`: exit status 2 for a mistake in the options, 1 when the
// database cannot be reached or refused.
int InitCommand(const std::string& url, const std::string& passwordFile) {
    try {
        // Refused before the URL and the password file are looked at, because nothing could be
        // done with them.
        if (const std::optional<std::string> why = CentralUnavailable()) throw UsageError("upstream init: " + *why);
        RefusePasswordInUrl(url, "upstream init");
        // Without a file the password is empty, whereas a file that is given but empty is refused.
        const std::string password = passwordFile.empty() ? "" : UpstreamPasswordFrom(passwordFile);
        return UpstreamInit(url, password);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ecrlinkd: %s\n", e.what());
        return 2;
    }
}

int Main(int argc, char** argv) {
    // install-service OPTIONS / service OPTIONS: the options are the service's own.
    const std::string mode = argc > 1 ? argv[1] : "";
    // Answered before the options are parsed, so whatever follows the word is not looked at.
    if (mode == "uninstall-service") return UninstallService();
    const bool install = mode == "install-service", asService = mode == "service";
    if (install || asService) {
        // Drops the mode word: "ecrlinkd service --listen X" is parsed as "ecrlinkd --listen X".
        // The program's name is copied one place on first, so argv[0] still holds it.
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    CLI::App app{"ecrlinkd: the cash registers as a local HTTP/JSON service"};
    app.footer("Windows: ecrlinkd install-service [OPTIONS] registers it as a service that starts at boot\n"
               "with these options (from a folder under %ProgramFiles%, or with --here from where it is);\n"
               "ecrlinkd uninstall-service stops and removes it.");
    std::string configFile, listen, journal, tokenFile, workerPort, workerRegister, tlsCert, tlsKey, logFormat,
        workerLogFormat, profileFile, openapiProfile;
    std::vector<std::string> registers, origins, hostNames;
    // Optional, because 0 is a real setting for three of these: an absent option keeps the config
    // file's value, while "--repeats 0" replaces it.
    std::optional<int> repeats, workerLimit, probeInterval, keepDays;
    int workerBaud = 9600;
    bool version = false, here = false;
    app.add_option("--config", configFile, "JSON file with the same settings; the command line wins");
    app.add_option("--listen", listen, "HOST:PORT (default 127.0.0.1:8765; port 0 takes a free one)");
    app.add_option("--register", registers, "ID=PORT[@BAUD], once per register (baud 9600)");
    app.add_option("--journal", journal, "the journal file (default ecrlinkd.db)");
    app.add_option("--repeats", repeats, "repeats after no answer, NAK or a checksum error (default 2)");
    app.add_option("--worker-limit", workerLimit,
                   "seconds a worker may stay silent under a call before it is killed (default 60)");
    app.add_option("--probe-interval", probeInterval, "seconds between reads of an idle register (default 10; 0: none)");
    app.add_option("--keep-days", keepDays,
                   "days a finished batch and its Idempotency-Key stay in the journal (default 90; 0: for ever)");
    app.add_option("--token-file", tokenFile, "file with the bearer token every request must carry");
    app.add_option("--allow-origin", origins, "an origin that may call from a browser (CORS)");
    app.add_option("--allow-host", hostNames, "a name the Host header may give besides the address and localhost");
    app.add_option("--tls-cert", tlsCert, "PEM certificate (chain) to serve HTTPS with");
    app.add_option("--tls-key", tlsKey, "PEM private key of --tls-cert");
    app.add_option("--log-format", logFormat, "text (key=value, the default) or json: the lines on stderr");
    app.add_option("--profile", profileFile,
                   "the register profile (JSON): what its calls, fields and flags mean, and its actions");
    std::string upstream, upstreamPasswordFile, site;
    app.add_option("--upstream", upstream,
                   "the chain's central PostgreSQL database to ship the journal to (libpq connection string or URI)");
    app.add_option("--upstream-password-file", upstreamPasswordFile, "file with the central database's password");
    app.add_option("--site", site, "this till host's name in the central database (default the host name)");
    app.add_flag("--version", version, "the version, and nothing else")->disable_flag_override();
    app.add_flag("--here", here, "install-service: register the program where it is, outside %ProgramFiles%")
        ->disable_flag_override();
    // The empty group hides the command from the help. It has a --register and a --log-format of
    // its own, kept in separate variables from the service's.
    CLI::App* worker = app.add_subcommand("worker", "")->group("");  // started by ecrlinkd itself
    worker->add_option("--port", workerPort)->required();
    worker->add_option("--baud", workerBaud);
    worker->add_option("--register", workerRegister);
    worker->add_option("--log-format", workerLogFormat);
    CLI::App* openapi = app.add_subcommand("openapi", "")->group("");  // prints docs/openapi.yaml (make openapi)
    openapi->add_option("--profile", openapiProfile);
    CLI::App* journalCommand = app.add_subcommand("journal", "the journal: journal export --help");
    // "journal" alone is an error; exactly one command has to follow it.
    journalCommand->require_subcommand(1);
    CLI::App* exportCommand =
        journalCommand->add_subcommand("export", "the call steps of a period, one row each, while the service runs");
    ExportOptions exported;
    exportCommand->add_option("--from", exported.From, "the first day (YYYY-MM-DD, UTC) or time (ISO 8601 with offset)")
        ->required();
    exportCommand->add_option("--to", exported.To, "the last day, whole, or the time it ends at")->required();
    exportCommand->add_option("--format", exported.Format, "jsonl (default) or csv");
    exportCommand->add_option("--journal", exported.Journal, "the journal file (default the --config's, else ecrlinkd.db)");
    exportCommand->add_option("--config", exported.Config, "the service's settings, for their journal and profile");
    exportCommand->add_option("--profile", exported.Profile,
                              "the register profile: adds the columns label and labelled (default the --config's)");
    CLI::App* upstreamCommand = app.add_subcommand("upstream", "the central database: upstream init --help");
    upstreamCommand->require_subcommand(1);
    CLI::App* initCommand =
        upstreamCommand->add_subcommand("init", "makes the central tables, or brings them up to date");
    std::string initUrl, initPasswordFile;
    initCommand->add_option("URL", initUrl, "libpq connection string or URI")->required();
    initCommand->add_option("--upstream-password-file", initPasswordFile, "file with the database's password");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit prints the help or the error and gives the status: 0 for --help, which is passed
        // on, and CLI11's own code for a mistake.
        const int status = app.exit(e);
        // The export's mistakes are the settings' kind: exit status 2.
        return status != 0 && (mode == "journal" || mode == "upstream") ? 2 : status;
    }
    // These commands return before the service's settings are put together, so they work without a
    // register, which Check would demand.
    if (exportCommand->parsed()) return ExportCommand(exported);
    if (initCommand->parsed()) return InitCommand(initUrl, initPasswordFile);
    if (openapi->parsed()) return OpenApiCommand(openapiProfile);
    if (version) {
        std::fputs(ecrtools::VersionLine("ecrlinkd").c_str(), stdout);
        return 0;
    }
    if (worker->parsed()) {
        // An unknown or missing format falls back to text, so that it does not keep the worker
        // from starting.
        SetLogFormat(ParseLogFormat(workerLogFormat).value_or(LogFormat::Text));
        return RunWorker(workerPort, workerBaud, workerRegister);
    }

    // The order below matters: built-in defaults, then the config file, then options from the
    // command line, then Check on the result, and only after that the installing or serving.
    try {
        ServiceConfig c;
        if (here && !install) throw UsageError("--here goes with install-service only");
        // Set before the config file and --journal are applied, so that either can still replace
        // it.
        if (asService || install) c.JournalPath = ServiceJournalPath();
        if (!configFile.empty()) ApplyConfigFile(configFile, c, tokenFile);
        if (!listen.empty()) ParseListen(listen, c);
        if (!journal.empty()) c.JournalPath = journal;
        if (repeats) c.Repeats = *repeats;
        if (workerLimit) c.WorkerLimit = std::chrono::seconds(*workerLimit);
        if (probeInterval) c.ProbeInterval = std::chrono::seconds(*probeInterval);
        if (keepDays) c.KeepDays = *keepDays;
        // A list from the command line replaces the file's list as a whole and is not added to it;
        // the registers below work the same way.
        if (!origins.empty()) c.Origins = origins;
        if (!hostNames.empty()) c.HostNames = hostNames;
        if (!tlsCert.empty()) c.TlsCert = tlsCert;
        if (!tlsKey.empty()) c.TlsKey = tlsKey;
        if (!logFormat.empty()) c.Logs = CheckedLogFormat(logFormat, "--log-format");
        if (!registers.empty()) {
            // Without this the file's registers would stay beside those given here, and the same
            // id in both would be refused as given twice.
            c.Registers.clear();
            for (const std::string& r : registers) c.Registers.push_back(ParseRegister(r));
        }
        // Read before Check, which wants a token for any address that is not loopback.
        if (!tokenFile.empty()) c.Token = TokenFrom(tokenFile);
        if (!profileFile.empty()) c.ProfilePath = profileFile;
        if (!upstream.empty()) {
            // Refused before it is stored, so it does not get as far as the settings.
            RefusePasswordInUrl(upstream, "--upstream");
            c.UpstreamUrl = upstream;
        }
        if (!upstreamPasswordFile.empty()) c.UpstreamPasswordFile = upstreamPasswordFile;
        if (!site.empty()) c.Site = site;
        // The host name is asked for only when neither the file nor the command line names a site.
        // If it stays empty, CheckUpstream says so.
        if (c.Site.empty()) c.Site = HostName();
        Check(c);
        // After Check, so that a password file without an upstream is refused for that reason and
        // not opened first.
        if (!c.UpstreamPasswordFile.empty()) c.UpstreamPassword = UpstreamPasswordFrom(c.UpstreamPasswordFile);
        if (!c.ProfilePath.empty()) c.RegisterProfile = ProfileFrom(c.ProfilePath);
        // Comes after all the checks, so a bad setting is refused while someone is at the keyboard
        // and not at the next boot.
        if (install)
            return InstallService({WithWholePaths(argc, argv), std::filesystem::absolute(c.JournalPath).string(), here});
        SetLogFormat(c.Logs);
        PrepareSignals();
        if (!asService) return ServeWithJournalFolder(c);
        // The function holds c by reference, so it must have ended before this block is left. The
        // number it returns is the service's exit status.
        return RunAsService([&c] {
            // The folder comes first, because the log file is opened beside the journal.
            if (!MakeJournalFolder(c)) return 1;
            LogAsService(c.JournalPath);
            return Serve(c);
        });
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ecrlinkd: %s\n", e.what());
        // The service manager hears of it too: started, then stopped with this code.
        if (asService) RunAsService([] { return 2; });
        return 2;
    }
}

}  // namespace
}  // namespace ecrlinkd

int main(int argc, char** argv) { return ecrlinkd::Main(argc, argv); }
