// Shipping the journal to a chain's central PostgreSQL database: a thread of the parent
// sends every change of a batch, oldest first, many rows a transaction, and records in
// the journal the last change the central database acknowledged. Calls never wait for
// it; while the central database cannot be reached the backlog stays in the journal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "journal.h"
#include "upstream_url.h"

namespace ecrlinkd {

struct UpstreamConfig {
    std::string Url;       // a libpq connection string or URI
    std::string Password;  // from --upstream-password-file; empty: none (or the URL's)
    std::string Site;      // this till host's name in the central tables
};

// The password file's text without the line end after it; nullopt when it cannot be read.
std::optional<std::string> PasswordFrom(const std::string& path);

// `ecrlinkd upstream init URL`: makes or brings up to date the central schema; prints what
// it did. Exit status 0, or 1 when it failed (the reason on stderr).
int UpstreamInit(const std::string& url, const std::string& password);

// What /metrics gives of it.
struct UpstreamNumbers {
    bool Up = false;
    std::int64_t PendingRows = 0;
    double LagSeconds = 0;
};

class Shipper {
public:
    Shipper(Journal& journal, UpstreamConfig config);
    ~Shipper();
    Shipper(const Shipper&) = delete;
    Shipper& operator=(const Shipper&) = delete;

    void Start();
    void Stop();
    UpstreamNumbers Numbers() const;
    // For /v1/service: url (masked), site, up, pending_rows, lag_seconds, last_error,
    // last_shipped (the time of the last acknowledgement).
    nlohmann::json State() const;

private:
    void Run();
    void Round(std::chrono::milliseconds& backoff);
    bool ShipSome(std::string& error);
    void Acknowledged(std::int64_t change);
    void Record();
    void Refresh();
    void Went(bool up, const std::string& error);
    // Waits `wait`; false when stopping.
    bool Pause(std::chrono::milliseconds wait);

    Journal& journal_;
    const UpstreamConfig config_;
    const std::string shownUrl_;
    std::unique_ptr<class Central> central_;
    std::thread thread_;
    mutable std::mutex lock_;  // guards what follows
    std::condition_variable wake_;
    bool stopping_ = false;
    bool up_ = false;
    bool everTried_ = false;
    std::string lastError_;
    double lastShipped_ = 0;
    ShipBacklog backlog_;
    // The shipper thread's own:
    std::int64_t acknowledged_ = 0;  // by the central database
    std::int64_t recorded_ = 0;      // in the journal's file
    std::chrono::steady_clock::time_point nextRecord_{};
};

}  // namespace ecrlinkd
