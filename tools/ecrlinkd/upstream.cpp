#include "upstream.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "log.h"
#include "tools/common/read_file.h"
#include "upstream_central.h"
#include "upstream_url.h"

namespace ecrlinkd {
namespace {

using namespace std::chrono_literals;

// At most this many batches (with their steps) a transaction.
constexpr int ShipmentBatches = 200;
// Caught up, the journal is looked at again after this.
constexpr auto ShipEvery = 250ms;
// The central database's acknowledgement is recorded in the journal's file at most this
// often (and when the shipper stops): a write of its own, on the disk the calls wait for.
// What was acknowledged since is shipped again after a crash, which changes nothing.
constexpr auto RecordEvery = 5000ms;
// After a failure the next try waits this long, doubled each time up to the last.
constexpr auto FirstBackoff = 1000ms;
constexpr auto LastBackoff = 30000ms;

// A wait of about `backoff` (from 3/4 to 5/4 of it), so that the tills of a chain do not
// all come back at the same moment after the central database was away.
std::chrono::milliseconds Jittered(std::chrono::milliseconds backoff) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<long long> spread(backoff.count() * 3 / 4, backoff.count() * 5 / 4);
    return std::chrono::milliseconds(spread(rng));
}

std::string WithoutPassword(std::string text, const std::string& password) {
    if (password.empty()) return text;
    for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3))
        text.replace(at, password.size(), "***");
    return text;
}

}  // namespace

std::optional<std::string> PasswordFrom(const std::string& path) {
    std::optional<std::string> text = ecrtools::ReadWholeFile(path);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    return text;
}

int UpstreamInit(const std::string& url, const std::string& password) {
    std::string error, said;
    const std::unique_ptr<Central> central = Central::Connect(url, password, error);
    if (central && central->Init(said, error)) {
        std::printf("%s\n", said.c_str());
        return 0;
    }
    std::fprintf(stderr, "ecrlinkd: upstream init %s: %s\n", MaskedUrl(url).c_str(),
                 WithoutPassword(error, password).c_str());
    return 1;
}

Shipper::Shipper(Journal& journal, UpstreamConfig config)
    : journal_(journal), config_(std::move(config)), shownUrl_(MaskedUrl(config_.Url)) {
    journal_.HoldUnshipped(true);
}

Shipper::~Shipper() { Stop(); }

void Shipper::Start() {
    Refresh();
    thread_ = std::thread([this] { Run(); });
}

void Shipper::Stop() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Shipper::Pause(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> g(lock_);
    return !wake_.wait_for(g, wait, [this] { return stopping_; });
}

void Shipper::Run() {
    std::chrono::milliseconds backoff = FirstBackoff;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stopping_) break;
        }
        Round(backoff);
    }
    try {
        Record();
    } catch (const std::exception& e) {
        Log(LogLevel::Warning, LogEvent::JournalError,
            {{"error", e.what()},
             {"message", "the central database's last acknowledgement was not recorded: what it has is shipped "
                         "again at the next start, which changes nothing there"}});
    }
}

// One try: connect when not connected, ship what is there, then wait as the result asks.
void Shipper::Round(std::chrono::milliseconds& backoff) {
    std::string error;
    bool full = false;
    bool shipped = false;
    try {
        if (!central_) central_ = Central::Connect(config_.Url, config_.Password, error);
        if (central_) {
            const Shipment shipment = journal_.Unshipped(ShipmentBatches);
            full = shipment.Batches.size() >= static_cast<std::size_t>(ShipmentBatches);
            shipped = shipment.Batches.empty() || central_->Ship(config_.Site, shipment, error);
            if (!shipped) central_.reset();  // a new connection next time: this one may be broken
            else if (!shipment.Batches.empty()) Acknowledged(shipment.Last);
        }
    } catch (const std::exception& e) {
        shipped = false;
        error = std::string("the local journal: ") + e.what();
    }
    Went(shipped, WithoutPassword(error, config_.Password));
    try {
        Refresh();
    } catch (const std::exception&) {
        // Said by the next round's failure, if it lasts.
    }
    if (!shipped) {
        Pause(Jittered(backoff));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(LastBackoff));
        return;
    }
    backoff = FirstBackoff;
    if (!full) Pause(ShipEvery);
}

void Shipper::Acknowledged(std::int64_t change) {
    journal_.Acknowledged(change);
    acknowledged_ = change;
    if (std::chrono::steady_clock::now() >= nextRecord_) Record();
}

// Should this write fail, the rows are shipped again after a restart, which changes
// nothing centrally.
void Shipper::Record() {
    if (recorded_ >= acknowledged_) return;
    journal_.Shipped(acknowledged_);
    recorded_ = acknowledged_;
    nextRecord_ = std::chrono::steady_clock::now() + RecordEvery;
}

void Shipper::Refresh() {
    const ShipBacklog backlog = journal_.Backlog();
    std::lock_guard<std::mutex> g(lock_);
    backlog_ = backlog;
}

void Shipper::Went(bool up, const std::string& error) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        changed = !everTried_ || up != up_;
        everTried_ = true;
        up_ = up;
        if (up) lastShipped_ = WallClock();
        else lastError_ = error;
    }
    if (!changed) return;
    if (up) Log(LogLevel::Info, LogEvent::UpstreamUp, {{"upstream", shownUrl_}, {"site", config_.Site}});
    else Log(LogLevel::Warning, LogEvent::UpstreamDown,
             {{"upstream", shownUrl_}, {"site", config_.Site}, {"error", error},
              {"message", "the journal keeps what is not shipped; shipping goes on when it can"}});
}

// The backlog as the journal has it now; the last one the shipper saw when it cannot be
// read.
UpstreamNumbers Shipper::Numbers() const {
    std::optional<ShipBacklog> now;
    try {
        now = journal_.Backlog();
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> g(lock_);
    const ShipBacklog backlog = now.value_or(backlog_);
    const double lag = backlog.Oldest > 0 ? std::max(0.0, WallClock() - backlog.Oldest) : 0.0;
    return {up_, backlog.Rows, lag};
}

nlohmann::json Shipper::State() const {
    const UpstreamNumbers n = Numbers();
    std::lock_guard<std::mutex> g(lock_);
    return {{"url", shownUrl_},
            {"site", config_.Site},
            {"up", n.Up},
            {"pending_rows", n.PendingRows},
            {"lag_seconds", n.LagSeconds},
            {"last_error", lastError_.empty() ? nlohmann::json(nullptr) : nlohmann::json(lastError_)},
            {"last_shipped", lastShipped_ > 0 ? nlohmann::json(lastShipped_) : nlohmann::json(nullptr)}};
}

}  // namespace ecrlinkd
