// Events for /v1/events: register state changes and the end of each call and batch.
// Kept in a short ring; each listener follows it by event id.
//
// Ids grow across restarts, so that a listener that comes back after one can tell that it
// missed events. Each start is counted in the journal (Journal::NextStart) and numbers its
// events from start × StartStride: every id of a start is above every id of the starts
// before. The journal's own row numbers would not do, since register state changes write
// no row: a start with many of them could give ids that the next start gives again. The
// stride is decimal so an id reads as its start and its place ("30000000017": the 17th
// event of the third start); 10^10 events in one run is far beyond any till's pace, and
// 900,000 starts keep every id below 2^53, exact as a JavaScript number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ecrlinkd {

struct Event {
    std::uint64_t Id = 0;
    std::string Type;  // register, call or batch: the SSE event name, and "type" in the data
    std::string Data;  // the JSON object
};

// Why a listener's events after its id are not all held: it must reload what it shows.
enum class Missed {
    None,
    Unreadable,     // the id it gave is not a number
    EarlierStart,   // the id is from before the service's last start
    OlderThanRing,  // the events after it were dropped from the ring
    NeverGiven,     // the id is above every id given (a journal replaced by an older one)
};

inline const char* MissedName(Missed m) {
    switch (m) {
        case Missed::None: return "none";
        case Missed::Unreadable: return "unreadable-id";
        case Missed::EarlierStart: return "earlier-start";
        case Missed::OlderThanRing: return "older-than-ring";
        case Missed::NeverGiven: return "unknown-id";
    }
    return "none";
}

class Events {
public:
    static constexpr std::uint64_t StartStride = 10'000'000'000ULL;
    static constexpr std::size_t Kept = 1000;

    // `start`: this start's count from the journal (1 for a new journal).
    explicit Events(std::uint64_t start) : base_(start * StartStride), last_(base_) {}

    void Publish(const std::string& type, nlohmann::json data) {
        {
            std::lock_guard<std::mutex> g(lock_);
            data["type"] = type;
            ring_.push_back({++last_, type, data.dump()});
            if (ring_.size() > Kept) ring_.pop_front();
        }
        changed_.notify_all();
    }

    std::uint64_t Last() {
        std::lock_guard<std::mutex> g(lock_);
        return last_;
    }

    struct Followed {
        std::vector<Event> Events;  // the held events after the id asked for, in order
        Missed Gap = Missed::None;  // when not None, Events is empty and the listener reloads
        std::uint64_t Last = 0;     // the id to follow from next
    };

    // The events after `after`, waiting up to `wait` for one; empty on time-out or close.
    // At once, without them, when some after it are no longer held.
    Followed After(std::uint64_t after, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> g(lock_);
        if (const Missed gap = GapAfter(after); gap != Missed::None) return {{}, gap, last_};
        changed_.wait_for(g, wait, [&] { return closed_ || last_ > after; });
        Followed out{{}, GapAfter(after), last_};  // a burst may have overrun the ring meanwhile
        if (out.Gap != Missed::None) return out;
        for (const Event& e : ring_) {
            if (e.Id > after) out.Events.push_back(e);
        }
        out.Last = out.Events.empty() ? after : out.Events.back().Id;
        return out;
    }

    void Close() {
        {
            std::lock_guard<std::mutex> g(lock_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    bool Closed() {
        std::lock_guard<std::mutex> g(lock_);
        return closed_;
    }

private:
    // Under lock_. The events after `after` are all held when it is this start's and the
    // ring reaches back to the one just after it.
    Missed GapAfter(std::uint64_t after) const {
        if (after < base_) return Missed::EarlierStart;
        if (after > last_) return Missed::NeverGiven;
        if (!ring_.empty() && after + 1 < ring_.front().Id) return Missed::OlderThanRing;
        return Missed::None;
    }

    const std::uint64_t base_;  // the id before this start's first
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Event> ring_;
    std::uint64_t last_;
    bool closed_ = false;
};

}  // namespace ecrlinkd
