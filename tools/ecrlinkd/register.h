// One register: its worker process, its queue of batches (a single call is a batch of
// one) and the repeat rule. The register's thread owns the worker's pipe and runs one
// batch at a time, so nothing else reaches the register in the middle of a batch; it lends
// the pipe to a request's thread only for a single call on an idle register (RunClaimed),
// and keeps off it until that call has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_rules.h"
#include "events.h"
#include "journal.h"
#include "metrics.h"
#include "platform.h"
#include "worker_messages.h"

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
    bool FirstMarked = false;  // its first step is already journaled as going out
    bool AheadOfHold = false;  // runs while the queue is held (a look at the register, a resolved batch going on)
    // For a batch whose answer is made when it ends: its view is made as its steps end, as
    // the journal holds it, so that the answer needs no read-back. What the view needs
    // that the line does not: the batch's kind, each step's arguments as shown (secrets
    // masked) and when the batch was accepted.
    struct Shown {
        std::string Kind;
        std::vector<json> Args;
        double Accepted = 0;
    };
    std::optional<Shown> ViewAtEnd = std::nullopt;
};

// At most this many steps wait in a register's queue; more get 503 with Retry-After.
inline constexpr std::size_t MaxQueuedSteps = 1000;

// What the register's thread knows when a batch ends: its state and its last step's end,
// which for a single call is all its answer needs (no read of the journal).
struct StepEnd {
    std::string Name;
    StepState State = StepState::Pending;
    AttemptOutcome Outcome = AttemptOutcome::Answered;
    int Attempts = 0;
    json Record;  // the last attempt's record; null when none came
};

struct BatchEnd {
    std::string Register;
    BatchState State = BatchState::Done;
    std::uint32_t StopOnFlags = 0;
    StepEnd Last;
    // The batch as Journal::Batch would read it back now, when the job asked for it
    // (Job::ViewAtEnd) and ran the batch from its first step to its end.
    std::optional<json> View;
};

// Tells the requests waiting for a batch that it has ended; each wakes only for its own.
class Completion {
    struct Waiter {
        std::optional<BatchEnd> End;
        std::condition_variable Cv;
    };

public:
    void Notify(const std::string& id, BatchEnd end) {
        std::lock_guard<std::mutex> g(lock_);
        const auto [first, last] = waiters_.equal_range(id);
        for (auto it = first; it != last; ++it) {
            // The last (mostly the only) waiter takes the end itself, record and all.
            if (std::next(it) == last) it->second->End = std::move(end);
            else it->second->End = end;
            it->second->Cv.notify_one();
        }
    }
    // At shutdown: every wait ends now.
    void Close() {
        std::lock_guard<std::mutex> g(lock_);
        closed_ = true;
        for (auto& [id, w] : waiters_) w->Cv.notify_one();
    }

    // A wait for one batch, listening from the moment it is made: one made before its
    // batch is queued cannot miss the notice.
    class Wait {
    public:
        explicit Wait(Completion& c) : c_(c) {}
        ~Wait() {
            if (!entry_) return;
            std::lock_guard<std::mutex> g(c_.lock_);
            c_.waiters_.erase(*entry_);
        }
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        void Listen(const std::string& id) {
            std::lock_guard<std::mutex> g(c_.lock_);
            entry_ = c_.waiters_.emplace(id, &self_);
        }
        // Waits until the notice (its end), or `finished()` holds (nullopt then), or the
        // deadline passes or Close. `finished` is looked at once a second, a safety net;
        // with lookFirst also before the first wait (a batch that may have ended before
        // this listened).
        template <typename F>
        std::optional<BatchEnd> Until(std::chrono::steady_clock::time_point deadline, bool lookFirst, F finished) {
            std::unique_lock<std::mutex> g(c_.lock_);
            for (bool look = lookFirst;; look = true) {
                if (look) {
                    g.unlock();
                    const bool ok = finished();
                    g.lock();
                    if (ok) break;
                }
                if (self_.End || c_.closed_ || std::chrono::steady_clock::now() >= deadline) break;
                // The time limit is a safety net; the notice is what ends the wait.
                self_.Cv.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
                                    [&] { return self_.End || c_.closed_; });
                // A notice comes only once the batch's end is committed: no need to read it back.
                if (self_.End) break;
            }
            return std::move(self_.End);
        }

    private:
        Completion& c_;
        Waiter self_;
        std::optional<std::multimap<std::string, Waiter*>::iterator> entry_;
    };

private:
    std::mutex lock_;
    std::multimap<std::string, Waiter*> waiters_;
    bool closed_ = false;
};

struct Shared {
    Journal& Log;
    Events& Feed;
    Completion& Ends;
    std::string Program;  // this executable, started again as the worker
    int Repeats = 2;
    std::chrono::seconds WorkerLimit{60};  // a worker silent this long under a call is killed
    std::chrono::seconds ProbeInterval{10};  // an idle register is read this often; 0: never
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
    // True when nothing is queued or running ahead of it and no other request holds the
    // claim: the claimant's job goes to the line at once, so its "sending" can share the
    // commit that accepts it. Enqueue (or Unclaim) gives the claim back. `aheadOfHold`:
    // for a job that runs while the queue is held.
    bool ClaimIdle(bool aheadOfHold = false);
    void Unclaim();
    void Enqueue(Job job);
    // A claimed job whose request waits for its end: run on the calling thread while the
    // register's thread waits idle (two thread hand-offs fewer), queued for it otherwise.
    // Returns once the job ended or was queued.
    void RunClaimed(Job job);
    // The batch in doubt that holds the queue (the oldest, when several are).
    std::optional<std::string> HeldBy();
    void Hold(const std::string& batch);
    void Release(const std::string& batch);
    // Whether `steps` more fit the queue.
    bool Room(std::size_t steps);
    json Describe();
    // Asks the worker of an offline register to try its port at once; false when the
    // register is not offline.
    bool AskReopen();
    // What it counted since the start, and its state and queue now.
    RegisterNumbers Numbers();
    long WorkerId();

private:
    void Run();
    bool EnsureWorker();
    bool AwaitReady();
    bool ReadWorkerEvents(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    bool WorkerAlive(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
    void NoteLine(const json& line);
    void NoteAnswer(const json& record);
    void Park(std::unique_lock<std::mutex>& g);
    bool RunJob(Job& job);  // true when the worker was lost under it
    bool RunJobOrStop(Job& job);
    class JobLine;
    // One request to the worker and its record; NotWritten when the worker took nothing,
    // WorkerLost when it died or stayed silent past the limit (then it is killed).
    struct Exchanged {
        std::optional<AttemptOutcome> Lost;
        json Record;
    };
    Exchanged Exchange(const WorkerRequest& request);
    void SetState(const std::string& state);
    void HandleWorkerEvent(const WorkerMessage& event);
    void LoseWorker();
    void Count(StepState state, int repeats, double seconds);
    bool NextIsReady() const;  // under lock_: a job may be taken now
    bool ProbeDue() const;     // under lock_: the register is idle and was last heard an interval ago
    bool ProbeIfDue();         // true when a probe went out
    void Probed(const Exchanged& e);
    void GoOffline(const std::string& reason);
    void PassOnReopen();

    RegisterConfig config_;
    Shared& shared_;
    std::unique_ptr<Child> worker_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    std::mutex lock_;  // guards what follows
    std::condition_variable work_;
    std::deque<Job> queue_;
    std::deque<Job> ahead_;            // jobs that run while the queue is held
    std::vector<std::string> doubts_;  // this register's batches in doubt, oldest first
    std::size_t queuedSteps_ = 0;      // steps of the jobs in queue_
    bool claimed_ = false;
    bool parked_ = false;         // the register's thread waits for work, off the worker's pipe
    bool lent_ = false;           // a claimed job runs on its claimant's thread, which has the pipe
    bool awaitingLine_ = false;   // the register's thread waits for that job's end
    bool lostWhileLent_ = false;  // the worker died under it: the register's thread starts another
    bool running_ = false;  // the register's thread holds a job taken from the queue
    std::string state_ = "starting";
    std::uint32_t lastStatus_ = 0;
    std::vector<std::string> lastFlags_;
    double lastAnswer_ = 0;
    std::string offlineReason_;
    double nextAttempt_ = 0;  // Unix time; 0 when not known
    bool reopenAsked_ = false;
    std::chrono::steady_clock::time_point lastHeard_ = std::chrono::steady_clock::now();
    json openLine_;  // the port and speed the worker has open: for "auto", what the scan found
    std::map<StepState, std::uint64_t> outcomes_;
    std::uint64_t repeats_ = 0;
    Histogram duration_;
};


}  // namespace ecrlinkd
