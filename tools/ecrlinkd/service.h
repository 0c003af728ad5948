// The parent: the HTTP API over the journal and the registers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "profile.h"
#include "register.h"

namespace ecrlinkd {

struct ServiceConfig {
    std::string Host = "127.0.0.1";
    int Port = 8765;
    std::vector<RegisterConfig> Registers;
    std::string JournalPath = "ecrlinkd.db";
    int KeepDays = 90;  // a finished batch stays this long in the journal; 0: for ever
    int Repeats = 2;
    std::chrono::seconds WorkerLimit{60};  // a worker silent this long under a call is killed
    std::chrono::seconds ProbeInterval{10};  // an idle register is read this often; 0: never
    std::optional<std::string> Token;
    std::vector<std::string> Origins;
    std::vector<std::string> HostNames;  // more names the Host header may give
    std::string TlsCert, TlsKey;         // HTTPS when given
    LogFormat Logs = LogFormat::Text;    // the lines on stderr
    std::string ProfilePath;             // --profile, "profile"
    std::optional<Profile> RegisterProfile;  // loaded from ProfilePath, checked
    // Shipping to a central database, when UpstreamUrl is given: --upstream,
    // --upstream-password-file (read into UpstreamPassword), --site.
    std::string UpstreamUrl, UpstreamPasswordFile, UpstreamPassword, Site;
};

// Serves until SIGTERM or SIGINT; returns the exit status.
int Serve(const ServiceConfig& config);

}  // namespace ecrlinkd
