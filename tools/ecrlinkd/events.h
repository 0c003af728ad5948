// Events for /v1/events: register state changes and the end of each call and batch.
// Kept in a short ring; each listener follows it by sequence number.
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

class Events {
public:
    void Publish(const std::string& type, nlohmann::json data) {
        {
            std::lock_guard<std::mutex> g(lock_);
            data["type"] = type;
            ring_.emplace_back(++last_, data.dump());
            if (ring_.size() > Kept) ring_.pop_front();
        }
        changed_.notify_all();
    }

    std::uint64_t Last() {
        std::lock_guard<std::mutex> g(lock_);
        return last_;
    }

    // The events after `after`, waiting up to `wait` for one; empty on time-out or close.
    std::vector<std::pair<std::uint64_t, std::string>> After(std::uint64_t after, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> g(lock_);
        changed_.wait_for(g, wait, [&] { return closed_ || last_ > after; });
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (const auto& e : ring_) {
            if (e.first > after) out.push_back(e);
        }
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
    static constexpr std::size_t Kept = 1000;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::pair<std::uint64_t, std::string>> ring_;
    std::uint64_t last_ = 0;
    bool closed_ = false;
};

}  // namespace ecrlinkd
