// One register: its worker process, its queue of batches (a single call is a batch of
// one) and the repeat rule. One thread owns the worker's pipe and runs one batch at a
// time, so nothing else reaches the register in the middle of a batch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "events.h"
#include "journal.h"
#include "platform.h"

namespace ecrlinkd {

using nlohmann::json;

struct RegisterConfig {
    std::string Id;
    std::string Port;
    std::int32_t Baud = 9600;
};

struct Job {
    std::string BatchId;
    std::uint32_t StopOnFlags = 0;
    std::size_t FirstStep = 0;
    std::vector<std::string> Names;
    std::vector<json> LineArgs;
};

// Tells waiting requests that a batch has ended.
class Completion {
public:
    void Notify() {
        { std::lock_guard<std::mutex> g(lock_); ++generation_; }
        cv_.notify_all();
    }
    // At shutdown: every wait ends now.
    void Close() {
        { std::lock_guard<std::mutex> g(lock_); closed_ = true; ++generation_; }
        cv_.notify_all();
    }
    // Waits until `finished()` holds or the deadline passes (or Close).
    template <typename F>
    bool WaitUntil(std::chrono::steady_clock::time_point deadline, F finished) {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            const std::uint64_t seen = generation_;
            g.unlock();
            if (finished()) return true;
            g.lock();
            if (closed_ || std::chrono::steady_clock::now() >= deadline) return false;
            cv_.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)),
                           [&] { return generation_ != seen; });
        }
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
    bool closed_ = false;
};

struct Shared {
    Journal& Log;
    Events& Feed;
    Completion& Ends;
    std::string Program;  // this executable, started again as the worker
    int Repeats = 2;
};

class Register {
public:
    Register(RegisterConfig config, Shared& shared);
    ~Register();

    void Start();
    // Finishes the call in progress, leaves the rest of the queue for the next start,
    // and stops the worker.
    void Stop();

    const RegisterConfig& Config() const { return config_; }
    std::string State();
    bool Accepting();  // the worker is up and the port open
    void Enqueue(Job job);
    json Describe();
    // Appends this register's samples to each metric family's lines.
    void Metrics(std::map<std::string, std::string>& families);
    long WorkerId();

private:
    void Run();
    bool EnsureWorker();
    bool AwaitReady();
    bool WorkerAlive();
    void RunJob(Job& job);
    enum class StepEnd { Finished, WorkerLost };
    StepEnd RunStep(Job& job, std::size_t index, bool marked, json& record, std::string& outcome, int& attempts);
    std::optional<json> Exchange(const json& request);
    void SetState(const std::string& state);
    void HandleWorkerEvent(const json& event);
    void LoseWorker();
    void Count(const std::string& outcome, int repeats, double seconds);

    RegisterConfig config_;
    Shared& shared_;
    std::unique_ptr<Child> worker_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex lock_;  // guards what follows
    std::condition_variable work_;
    std::deque<Job> queue_;
    std::string state_ = "starting";
    std::uint32_t lastStatus_ = 0;
    std::vector<std::string> lastFlags_;
    double lastAnswer_ = 0;
    std::map<std::string, std::uint64_t> outcomes_;
    std::uint64_t repeats_ = 0;
    std::vector<std::uint64_t> buckets_;
    double durationSum_ = 0;
    std::uint64_t durationCount_ = 0;
};


}  // namespace ecrlinkd
