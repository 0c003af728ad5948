#include "register.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

#include "call_answers.h"
#include "calls.h"
#include "log.h"

namespace ecrlinkd {
namespace {

using namespace std::chrono_literals;

constexpr auto RestartPause = 1s;

// The worker has the port open and primed.
bool Up(const std::string& state) { return state == "ready" || state == "busy"; }

// Ready and busy take turns with every call: only a change into or out of them is an event.
void LogStateChange(const std::string& id, const std::string& before, const std::string& now,
                    const std::string& reason, double nextAttempt) {
    if (Up(before) && Up(now)) return;
    const bool offline = now == "offline";
    Log(offline ? LogLevel::Warning : LogLevel::Info, LogEvent::RegisterState,
        {{"register", id}, {"state", now}, {"was", before}, {"reason", offline ? json(reason) : json(nullptr)},
         {"next_attempt", offline && nextAttempt > 0 ? json(IsoTime(nextAttempt)) : json(nullptr)}});
}

// A step that ends as a single call's 5xx would: it did not run (every attempt NAKed,
// nothing written) or it may have. Its arguments are never named: they may be secrets.
void LogStepEnd(const std::string& id, const std::string& batch, std::size_t step, const std::string& call,
                StepState state, AttemptOutcome outcome, int attempts, std::optional<BatchState> batchEnd) {
    if (StatusOfStep(state, outcome) < 500) return;
    Log(LogLevel::Warning, state == StepState::InDoubt ? LogEvent::CallInDoubt : LogEvent::CallFailed,
        {{"register", id}, {"batch", batch}, {"step", step}, {"call", call}, {"state", StateName(state)},
         {"outcome", OutcomeName(outcome)}, {"attempts", attempts},
         {"batch_state", batchEnd ? json(StateName(*batchEnd)) : json(nullptr)}});
}

}  // namespace

Register::Register(RegisterConfig config, Shared& shared)
    : config_(std::move(config)), shared_(shared) {}

Register::~Register() { Stop(); }

void Register::Start() { thread_ = std::thread([this] { Run(); }); }

void Register::Stop() {
    stopping_ = true;
    work_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::string Register::State() {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

bool Register::Accepting() {
    return !stopping_ && Up(State());
}

long Register::WorkerId() {
    std::lock_guard<std::mutex> g(lock_);
    return worker_ ? worker_->Id() : -1;
}

bool Register::NextIsReady() const {
    // A held queue lets only what runs ahead of the hold through.
    return !ahead_.empty() || (doubts_.empty() && !queue_.empty());
}

bool Register::ClaimIdle(bool aheadOfHold) {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_ || claimed_ || running_ || state_ != "ready" || !ahead_.empty()) return false;
    const bool held = !doubts_.empty();
    if (aheadOfHold ? !held && !queue_.empty() : held || !queue_.empty()) return false;
    claimed_ = true;
    return true;
}

void Register::Unclaim() {
    {
        std::lock_guard<std::mutex> g(lock_);
        claimed_ = false;
    }
    work_.notify_all();
}

void Register::Enqueue(Job job) {
    {
        std::lock_guard<std::mutex> g(lock_);
        std::deque<Job>& into = job.AheadOfHold ? ahead_ : queue_;
        if (!job.AheadOfHold) queuedSteps_ += job.Names.size() - job.FirstStep;
        // A claimed job is journaled as going out already: it runs next, before anything
        // that was queued while its claim was being committed.
        if (job.FirstMarked) {
            claimed_ = false;
            into.push_front(std::move(job));
        } else {
            into.push_back(std::move(job));
        }
    }
    work_.notify_all();
}

void Register::RunClaimed(Job job) {
    bool lent = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        lent = lent_ = parked_ && !stopping_;
    }
    if (!lent) return Enqueue(std::move(job));
    const bool lost = RunJobOrStop(job);
    bool wake = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        lostWhileLent_ = lost;
        lent_ = false;
        claimed_ = false;
        // The register's thread, idle, is woken only when it has something to do now.
        wake = lost || stopping_ || awaitingLine_ || NextIsReady();
    }
    if (wake) work_.notify_all();
}

std::optional<std::string> Register::HeldBy() {
    std::lock_guard<std::mutex> g(lock_);
    if (doubts_.empty()) return std::nullopt;
    return doubts_.front();
}

void Register::Hold(const std::string& batch) {
    std::lock_guard<std::mutex> g(lock_);
    if (std::find(doubts_.begin(), doubts_.end(), batch) == doubts_.end()) doubts_.push_back(batch);
}

void Register::Release(const std::string& batch) {
    {
        std::lock_guard<std::mutex> g(lock_);
        doubts_.erase(std::remove(doubts_.begin(), doubts_.end(), batch), doubts_.end());
    }
    work_.notify_all();
}

bool Register::Room(std::size_t steps) {
    std::lock_guard<std::mutex> g(lock_);
    return queuedSteps_ + steps <= MaxQueuedSteps;
}

json Register::Describe() {
    std::lock_guard<std::mutex> g(lock_);
    return {{"id", config_.Id}, {"port", config_.Port}, {"baud", config_.Baud}, {"state", state_},
            {"queue", queue_.size() + ahead_.size()},
            {"held_by", doubts_.empty() ? json(nullptr) : json(doubts_.front())}, {"last_status", {{"word", lastStatus_}, {"flags", lastFlags_}}},
            {"last_answer", lastAnswer_ > 0 ? json(lastAnswer_) : json(nullptr)}, {"line", openLine_},
            {"offline_reason", state_ == "offline" ? json(offlineReason_) : json(nullptr)},
            {"next_attempt", state_ == "offline" && nextAttempt_ > 0 ? json(nextAttempt_) : json(nullptr)}};
}

bool Register::AskReopen() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state_ != "offline") return false;
        reopenAsked_ = true;
    }
    work_.notify_all();
    return true;
}

// From the register's thread, which alone writes to the worker.
void Register::PassOnReopen() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!reopenAsked_ || !worker_) return;
        reopenAsked_ = false;
    }
    worker_->WriteLine(RequestLine({WorkerOp::Reopen, "", json::array()}));
}

void Register::GoOffline(const std::string& reason) {
    {
        std::lock_guard<std::mutex> g(lock_);
        offlineReason_ = reason;
        nextAttempt_ = WallClock();  // the worker opens the port again at once
    }
    SetState("offline");
}

bool Register::ProbeDue() const {
    return shared_.ProbeInterval.count() > 0 && state_ == "ready" && !claimed_ && !running_ && queue_.empty() &&
           ahead_.empty() && doubts_.empty() && std::chrono::steady_clock::now() - lastHeard_ >= shared_.ProbeInterval;
}

// One read of the clock while nothing else wants the register, so that "ready" means it
// answered lately. It is the service's own read: nothing is journaled, nothing repeated.
bool Register::ProbeIfDue() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (stopping_ || !ProbeDue()) return false;
        running_ = true;  // no claim is given while the probe is out
    }
    const Exchanged e = Exchange({WorkerOp::Call, "GetDateTime", json::array({"0"})});
    {
        std::lock_guard<std::mutex> g(lock_);
        running_ = false;
        lastHeard_ = std::chrono::steady_clock::now();
    }
    Probed(e);
    work_.notify_all();
    return true;
}

void Register::Probed(const Exchanged& e) {
    if (e.Lost) {
        if (*e.Lost == AttemptOutcome::WorkerLost) LoseWorker();
        return;  // a worker that took nothing is found gone by the next read of its pipe
    }
    switch (AttemptOf(e.Record).Outcome) {
        case AttemptOutcome::Answered:
            NoteAnswer(e.Record);
            return;
        case AttemptOutcome::NoAnswer:
        case AttemptOutcome::Nak:
        case AttemptOutcome::ChecksumError:
        case AttemptOutcome::LineLost:
        case AttemptOutcome::NotWritten: {
            const double since = [&] {
                std::lock_guard<std::mutex> g(lock_);
                return lastAnswer_;
            }();
            GoOffline(since > 0 ? "no answer since " + IsoTime(since) : "no answer to the probe");
            worker_->WriteLine(RequestLine({WorkerOp::Reopen, "", json::array()}));
            return;
        }
        case AttemptOutcome::LibraryRefused:
        case AttemptOutcome::WorkerLost:
            return;  // nothing reached the line, or the worker is handled above
    }
}

void Register::SetState(const std::string& state) {
    std::string before, reason;
    double nextAttempt = 0;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state_ == state) return;
        before = state_;
        state_ = state;
        reason = offlineReason_;
        nextAttempt = nextAttempt_;
    }
    shared_.Feed.Publish("register", {{"register", config_.Id}, {"state", state}});
    LogStateChange(config_.Id, before, state, reason, nextAttempt);
}

void Register::Run() {
    while (!stopping_) {
        if (!EnsureWorker() || !AwaitReady()) continue;
        Job job;
        {
            std::unique_lock<std::mutex> g(lock_);
            Park(g);
            if (std::exchange(lostWhileLent_, false)) {
                g.unlock();
                LoseWorker();
                continue;
            }
            // While a claim is being committed nothing else may start: the claimed job is
            // recorded as the next to go out.
            if (stopping_ || claimed_ || !NextIsReady()) {
                g.unlock();
                if (!ProbeIfDue()) WorkerAlive();
                continue;
            }
            std::deque<Job>& from = ahead_.empty() ? queue_ : ahead_;
            job = std::move(from.front());
            from.pop_front();
            if (&from == &queue_) queuedSteps_ -= job.Names.size() - job.FirstStep;
            running_ = true;
        }
        const bool lost = RunJobOrStop(job);
        {
            std::lock_guard<std::mutex> g(lock_);
            running_ = false;
        }
        if (lost) LoseWorker();
    }
    std::unique_lock<std::mutex> g(lock_);
    // A claim being committed ends in the queue (or is given back) before the worker stops.
    work_.wait(g, [&] { return !claimed_; });
    g.unlock();
    if (worker_) worker_->Stop(2s);
    g.lock();
    worker_.reset();
    // A job claimed as going out at once that never ran waits for the next start.
    for (const std::deque<Job>* jobs : {&ahead_, &queue_}) {
        for (const Job& job : *jobs) {
            if (job.FirstMarked) shared_.Log.StepUnsent(job.BatchId, job.FirstStep);
        }
    }
}

// Waits up to 200 ms for a job, off the worker's pipe: meanwhile a claimant may run its job
// on its own thread (RunClaimed), and then the wait lasts until that job has ended.
void Register::Park(std::unique_lock<std::mutex>& g) {
    parked_ = true;
    work_.wait_for(g, 200ms, [&] { return !lent_ && (stopping_ || lostWhileLent_ || (!claimed_ && NextIsReady())); });
    awaitingLine_ = true;
    work_.wait(g, [&] { return !lent_; });
    awaitingLine_ = false;
    parked_ = false;
}

// Without its journal the service can promise nothing: it stops at once, and the next
// start finds what was in flight in doubt.
bool Register::RunJobOrStop(Job& job) {
    try {
        return RunJob(job);
    } catch (const std::exception& e) {
        Log(LogLevel::Error, LogEvent::JournalError,
            {{"register", config_.Id}, {"error", e.what()}, {"message", "the service stops"}});
        std::_Exit(1);
    }
}

bool Register::EnsureWorker() {
    if (worker_) return true;
    SetState("starting");
    auto child = Child::Start(shared_.Program, {"worker", "--port", config_.Port, "--baud", std::to_string(config_.Baud),
                                                "--register", config_.Id, "--log-format",
                                                LogFormatName(CurrentLogFormat())});
    if (!child) {
        Log(LogLevel::Error, LogEvent::WorkerStartFailed, {{"register", config_.Id}, {"program", shared_.Program}});
        std::this_thread::sleep_for(RestartPause);
        return false;
    }
    std::lock_guard<std::mutex> g(lock_);
    worker_ = std::move(child);
    return true;
}

// Reads the worker's events until its port is open and primed.
bool Register::AwaitReady() {
    while (!stopping_) {
        if (Up(State())) return true;
        PassOnReopen();
        if (!WorkerAlive(200ms)) return false;
    }
    return false;
}

void Register::HandleWorkerEvent(const WorkerMessage& event) {
    if (event.What == WorkerMessage::Kind::Offline) {
        NoteLine(nullptr);
        {
            std::lock_guard<std::mutex> g(lock_);
            offlineReason_ = event.Reason;
            nextAttempt_ = event.NextAttempt;
        }
        SetState("offline");
    }
    if (event.What == WorkerMessage::Kind::Ready) {
        NoteLine(event.Line);
        // The priming read only refreshes what we know of the register.
        if (event.Record.is_object()) NoteAnswer(event.Record);
        {
            std::lock_guard<std::mutex> g(lock_);
            lastHeard_ = std::chrono::steady_clock::now();
        }
        SetState("ready");
    }
}

void Register::NoteLine(const json& line) {
    std::lock_guard<std::mutex> g(lock_);
    openLine_ = line;
}

void Register::NoteAnswer(const json& record) {
    if (AttemptOf(record).Outcome != AttemptOutcome::Answered) return;
    std::lock_guard<std::mutex> g(lock_);
    lastStatus_ = record["status"]["word"].get<std::uint32_t>();
    lastFlags_ = record["status"]["flags"].get<std::vector<std::string>>();
    lastAnswer_ = WallClock();
}

// Takes in what the worker said meanwhile (waiting up to `wait`): a death, a port that
// went away or came back. False when the worker is gone; its end is then the caller's to
// handle (LoseWorker, on the register's thread).
bool Register::ReadWorkerEvents(std::chrono::milliseconds wait) {
    std::string line;
    const Child::Read r = worker_->ReadLine(line, wait);
    if (r == Child::Read::Line) HandleWorkerEvent(ParseWorkerLine(line));
    return r != Child::Read::Closed;
}

bool Register::WorkerAlive(std::chrono::milliseconds wait) {
    if (ReadWorkerEvents(wait)) return true;
    LoseWorker();
    return false;
}

void Register::LoseWorker() {
    Log(LogLevel::Warning, LogEvent::WorkerRestart,
        {{"register", config_.Id}, {"message", "the worker stopped; starting another"}});
    {
        std::lock_guard<std::mutex> g(lock_);
        worker_.reset();
        openLine_ = nullptr;
    }
    SetState("starting");
    std::this_thread::sleep_for(RestartPause);
}

Register::Exchanged Register::Exchange(const WorkerRequest& request) {
    if (!worker_->WriteLine(RequestLine(request))) return {AttemptOutcome::NotWritten, nullptr};
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + shared_.WorkerLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const Child::Read r = worker_->ReadLine(line, std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000)));
        if (r == Child::Read::Closed) return {AttemptOutcome::WorkerLost, nullptr};
        if (r == Child::Read::Timeout) continue;
        WorkerMessage m = ParseWorkerLine(line);
        if (m.What == WorkerMessage::Kind::Record) return {std::nullopt, std::move(m.Record)};
        HandleWorkerEvent(m);
    }
    // The library ends an exchange only when the register falls silent; a worker past
    // the service's own limit is taken as hung, and its call may have run.
    const long long limit = shared_.WorkerLimit.count();
    Log(LogLevel::Warning, LogEvent::WorkerKilled,
        {{"register", config_.Id}, {"limit_s", limit},
         {"message", "the worker did not answer within " + std::to_string(limit) + " s; killing it"}});
    worker_->Kill();
    return {AttemptOutcome::WorkerLost, nullptr};
}

// The register's side of the batch runner: the worker's pipe, the journal, the events.
class Register::JobLine : public BatchLine {
public:
    JobLine(Register& r, const Job& job) : r_(r), job_(job) {
        if (!job.ViewAtEnd || job.FirstStep != 0) return;
        steps_ = json::array();
        markedAt_ = job.ViewAtEnd->Accepted;  // a first step marked is marked with the batch
    }

    bool CanSend() override {
        if (!workerLost_ && !r_.ReadWorkerEvents()) workerLost_ = true;
        return !workerLost_ && r_.Accepting();
    }
    bool Stopping() override { return r_.stopping_; }

    Attempt Send(std::size_t step, bool marked) override {
        // Durable before anything goes out.
        startedAt_ = marked ? markedAt_ : r_.shared_.Log.StepSending(job_.BatchId, step);
        r_.SetState("busy");
        started_ = std::chrono::steady_clock::now();
        return Take(r_.Exchange({WorkerOp::Call, job_.Names[step], job_.LineArgs[step]}));
    }

    Attempt Repeat(std::size_t step, int attemptsSoFar, const Attempt& last) override {
        r_.shared_.Log.StepAttempt(job_.BatchId, step, attemptsSoFar, record_, last.Outcome);
        const json before = record_;
        const Attempt a = Take(r_.Exchange({WorkerOp::Repeat, "", json::array()}));
        // A repeat the worker could not make leaves the record as it was.
        if (a.Outcome == AttemptOutcome::LibraryRefused) record_ = before;
        return a;
    }

    void StepEnded(std::size_t step, StepState state, const std::vector<Attempt>& attempts,
                   std::optional<BatchState> batchEnd, bool nextMarked) override {
        const AttemptOutcome outcome = attempts.back().Outcome;
        const int count = static_cast<int>(attempts.size());
        // Held before the doubt is committed: a resolution can only come after the hold.
        if (batchEnd == BatchState::InDoubt) r_.Hold(job_.BatchId);
        const double ended =
            r_.shared_.Log.StepFinished(job_.BatchId, step, count, record_, state, outcome, batchEnd, nextMarked);
        if (nextMarked) markedAt_ = ended;
        if (steps_) NoteStepEnd(step, state, outcome, count, ended, batchEnd);
        r_.Count(state, count - 1, std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
        r_.shared_.Feed.Publish("call", {{"register", r_.config_.Id}, {"batch", job_.BatchId}, {"index", step},
                                         {"name", job_.Names[step]}, {"state", StateName(state)},
                                         {"outcome", OutcomeName(outcome)}, {"attempts", count}});
        LogStepEnd(r_.config_.Id, job_.BatchId, step, job_.Names[step], state, outcome, count, batchEnd);
        r_.NoteAnswer(record_);
        if (outcome == AttemptOutcome::LineLost) lineLost_ = true;
        last_ = {job_.Names[step], state, outcome, count, record_};
    }

    void PutBack(std::size_t step, bool marked) override {
        // Nothing went to the register: a step marked as going out is pending again.
        if (marked) r_.shared_.Log.StepUnsent(job_.BatchId, step);
    }

    bool WorkerLost() const { return workerLost_; }
    bool LineLost() const { return lineLost_; }
    StepEnd& LastEnded() { return last_; }

    // The batch as the journal now holds it, when the job asked for it and every step
    // ended here.
    std::optional<json> View() {
        if (!steps_ || !batchEnd_ || steps_->size() != job_.Names.size()) return std::nullopt;
        json view = BatchViewOf(job_.BatchId, r_.config_.Id, job_.ViewAtEnd->Kind, std::string(StateName(*batchEnd_)),
                                job_.StopOnFlags, job_.ViewAtEnd->Accepted, batchEndedAt_);
        view["steps"] = std::move(*steps_);
        return view;
    }

private:
    // What the journal now holds of the step, and, when it ends the batch, of the steps it
    // leaves out (skipped, never sent).
    void NoteStepEnd(std::size_t step, StepState state, AttemptOutcome outcome, int attempts, double ended,
                     std::optional<BatchState> batchEnd) {
        const auto index = static_cast<std::int64_t>(step);
        steps_->push_back(StepViewOf(index, job_.Names[step], job_.ViewAtEnd->Args[step], std::string(StateName(state)),
                                     attempts, record_, startedAt_, ended, std::string(OutcomeName(outcome))));
        if (!batchEnd) return;
        for (std::size_t i = step + 1; i < job_.Names.size(); ++i) {
            steps_->push_back(StepViewOf(static_cast<std::int64_t>(i), job_.Names[i], job_.ViewAtEnd->Args[i],
                                         std::string(StateName(StepState::Skipped)), 0, nullptr, nullptr, nullptr,
                                         nullptr));
        }
        batchEnd_ = batchEnd;
        batchEndedAt_ = ended;
    }

    Attempt Take(Register::Exchanged&& e) {
        if (e.Lost) {
            workerLost_ = true;  // the record of the attempts before stays
            return {*e.Lost, 0};
        }
        const Attempt a = AttemptOf(e.Record);
        // The worker's port is gone: it must open it again before anything goes out.
        if (a.Outcome == AttemptOutcome::NotWritten) lineLost_ = true;
        else record_ = std::move(e.Record);
        return a;
    }

    Register& r_;
    const Job& job_;
    json record_;
    StepEnd last_;
    std::optional<json> steps_;  // the view's steps so far, when the job asked for its view
    double markedAt_ = 0;        // when the step to go out next was journaled as going out
    double startedAt_ = 0;       // when the step on the line was
    std::optional<BatchState> batchEnd_;
    double batchEndedAt_ = 0;
    bool workerLost_ = false;
    bool lineLost_ = false;
    std::chrono::steady_clock::time_point started_;
};

bool Register::RunJob(Job& job) {
    JobLine line(*this, job);
    const RunEnd end = RunBatch(job.FirstStep, job.Names.size(), job.FirstMarked, shared_.Repeats, job.StopOnFlags, line);
    job.FirstMarked = false;
    // The register's state first, so a watcher sees it ready before the batch's end.
    {
        std::lock_guard<std::mutex> g(lock_);
        lastHeard_ = std::chrono::steady_clock::now();
    }
    if (!line.WorkerLost() && line.LineLost()) {
        GoOffline("the line failed under a call");
        worker_->WriteLine(RequestLine({WorkerOp::Reopen, "", json::array()}));
    } else if (!line.WorkerLost() && end.State) {
        SetState("ready");
    }
    if (end.State) {
        shared_.Feed.Publish("batch", {{"register", config_.Id}, {"batch", job.BatchId}, {"state", StateName(*end.State)}});
        shared_.Ends.Notify(job.BatchId, {config_.Id, *end.State, job.StopOnFlags, std::move(line.LastEnded()), line.View()});
    } else {
        // Put back before anything went out (the worker or the port is gone, or the
        // service is stopping): it goes on from there, ahead of what was queued after it.
        job.FirstStep = end.NextStep;
        std::lock_guard<std::mutex> g(lock_);
        if (!job.AheadOfHold) queuedSteps_ += job.Names.size() - job.FirstStep;
        (job.AheadOfHold ? ahead_ : queue_).push_front(std::move(job));
    }
    return line.WorkerLost();
}

void Register::Count(StepState state, int repeats, double seconds) {
    std::lock_guard<std::mutex> g(lock_);
    ++outcomes_[state];
    repeats_ += static_cast<std::uint64_t>(repeats);
    duration_.Observe(seconds);
}

RegisterNumbers Register::Numbers() {
    std::lock_guard<std::mutex> g(lock_);
    // A held queue lets only what runs ahead of the hold through.
    const std::size_t held = doubts_.empty() ? 0 : queue_.size();
    return {config_.Id, Up(state_), outcomes_, repeats_, ahead_.size() + queue_.size() - held, held, duration_};
}

}  // namespace ecrlinkd
