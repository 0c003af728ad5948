#include "register.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "calls.h"

namespace ecrlinkd {
namespace {

using namespace std::chrono_literals;

// A call waits at most about 5 s of silence in the library, longer while the register
// sends keep-alives; a worker quiet for this long is taken as hung.
constexpr auto CallLimit = 120s;
constexpr auto RestartPause = 1s;
constexpr double Buckets[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// The worker has the port open and primed.
bool Up(const std::string& state) { return state == "ready" || state == "busy"; }

}  // namespace

Register::Register(RegisterConfig config, Shared& shared)
    : config_(std::move(config)), shared_(shared), buckets_(std::size(Buckets), 0) {}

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

bool Register::ClaimIdle() {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_ || claimed_ || running_ || !queue_.empty() || state_ != "ready") return false;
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
        // A claimed job is journaled as going out already: it runs next, before anything
        // that was queued while its claim was being committed.
        if (job.FirstMarked) {
            claimed_ = false;
            queue_.push_front(std::move(job));
        } else {
            queue_.push_back(std::move(job));
        }
    }
    work_.notify_all();
}

json Register::Describe() {
    std::lock_guard<std::mutex> g(lock_);
    return {{"id", config_.Id}, {"port", config_.Port}, {"baud", config_.Baud}, {"state", state_},
            {"queue", queue_.size()}, {"last_status", {{"word", lastStatus_}, {"flags", lastFlags_}}},
            {"last_answer", lastAnswer_ > 0 ? json(lastAnswer_) : json(nullptr)}, {"line", openLine_}};
}

void Register::SetState(const std::string& state) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state_ == state) return;
        state_ = state;
    }
    shared_.Feed.Publish("register", {{"register", config_.Id}, {"state", state}});
}

void Register::Run() {
    while (!stopping_) {
        if (!EnsureWorker() || !AwaitReady()) continue;
        Job job;
        {
            std::unique_lock<std::mutex> g(lock_);
            // While a claim is being committed nothing else may start: the claimed job is
            // recorded as the next to go out.
            work_.wait_for(g, 200ms, [&] { return stopping_ || (!claimed_ && !queue_.empty()); });
            if (stopping_ || claimed_ || queue_.empty()) {
                g.unlock();
                WorkerAlive();
                continue;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
            running_ = true;
        }
        try {
            RunJob(job);
            std::lock_guard<std::mutex> g(lock_);
            running_ = false;
        } catch (const std::exception& e) {
            // Without its journal the service can promise nothing: it stops at once, and
            // the next start finds what was in flight in doubt.
            std::fprintf(stderr, "ecrlinkd: register %s: %s; stopping\n", config_.Id.c_str(), e.what());
            std::_Exit(1);
        }
    }
    if (worker_) worker_->Stop(2s);
    std::lock_guard<std::mutex> g(lock_);
    worker_.reset();
    // A job claimed as going out at once that never ran waits for the next start.
    for (const Job& job : queue_) {
        if (job.FirstMarked) shared_.Log.StepUnsent(job.BatchId, job.FirstStep);
    }
}

bool Register::EnsureWorker() {
    if (worker_) return true;
    SetState("starting");
    auto child = Child::Start(shared_.Program, {"worker", "--port", config_.Port, "--baud",
                                                std::to_string(config_.Baud)});
    if (!child) {
        std::fprintf(stderr, "ecrlinkd: register %s: cannot start a worker\n", config_.Id.c_str());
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
        if (!WorkerAlive(200ms)) return false;
    }
    return false;
}

void Register::HandleWorkerEvent(const json& event) {
    if (!event.is_object()) return;
    const std::string what = event.value("event", "");
    if (what == "offline") {
        NoteLine(nullptr);
        SetState("offline");
    }
    if (what == "ready") {
        NoteLine(event.value("line", json(nullptr)));
        // The priming read only refreshes what we know of the register.
        if (event.contains("record")) NoteAnswer(event["record"]);
        SetState("ready");
    }
}

void Register::NoteLine(const json& line) {
    std::lock_guard<std::mutex> g(lock_);
    openLine_ = line;
}

void Register::NoteAnswer(const json& record) {
    if (OutcomeOf(record) != Answered) return;
    std::lock_guard<std::mutex> g(lock_);
    lastStatus_ = record["status"]["word"].get<std::uint32_t>();
    lastFlags_ = record["status"]["flags"].get<std::vector<std::string>>();
    lastAnswer_ = WallClock();
}

// Takes in what the worker said meanwhile (waiting up to `wait`): a death, a port that
// went away or came back. False when the worker is gone.
bool Register::WorkerAlive(std::chrono::milliseconds wait) {
    std::string line;
    const Child::Read r = worker_->ReadLine(line, wait);
    if (r == Child::Read::Closed) {
        LoseWorker();
        return false;
    }
    if (r == Child::Read::Line) HandleWorkerEvent(json::parse(line, nullptr, false));
    return true;
}

void Register::LoseWorker() {
    std::fprintf(stderr, "ecrlinkd: register %s: the worker stopped; starting another\n", config_.Id.c_str());
    {
        std::lock_guard<std::mutex> g(lock_);
        worker_.reset();
        openLine_ = nullptr;
    }
    SetState("starting");
    std::this_thread::sleep_for(RestartPause);
}

// One request to the worker and its answer; nullopt when the worker died or hung.
std::optional<json> Register::Exchange(const json& request) {
    if (!worker_->WriteLine(request.dump())) return std::nullopt;
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + CallLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        const Child::Read r = worker_->ReadLine(line, 1s);
        if (r == Child::Read::Closed) return std::nullopt;
        if (r == Child::Read::Timeout) continue;
        json answer = json::parse(line, nullptr, false);
        if (answer.is_object() && answer.contains("record")) return answer["record"];
        HandleWorkerEvent(answer);
    }
    return std::nullopt;
}

Register::StepEnd Register::RunStep(Job& job, std::size_t index, bool marked, json& record,
                                    std::string& outcome, int& attempts) {
    Journal& journal = shared_.Log;
    if (!marked) journal.StepSending(job.BatchId, index);  // durable before anything goes out
    std::optional<json> answer = Exchange({{"op", "call"}, {"name", job.Names[index]}, {"args", job.LineArgs[index]}});
    attempts = 1;
    if (!answer) return StepEnd::WorkerLost;
    record = *answer;
    outcome = OutcomeOf(record);
    while (Repeatable(outcome) && attempts <= shared_.Repeats && !record.value("port_gone", false)) {
        journal.StepAttempt(job.BatchId, index, attempts, record, outcome);
        answer = Exchange({{"op", "repeat"}});
        if (!answer) return StepEnd::WorkerLost;
        // A repeat the worker could not make leaves the outcome as it was: the call may have run.
        if (OutcomeOf(*answer) == "refused") return StepEnd::Finished;
        ++attempts;
        record = *answer;
        outcome = OutcomeOf(record);
    }
    return StepEnd::Finished;
}

void Register::RunJob(Job& job) {
    Journal& journal = shared_.Log;
    const auto publishEnd = [&](const std::string& state) {
        shared_.Feed.Publish("batch", {{"register", config_.Id}, {"batch", job.BatchId}, {"state", state}});
        shared_.Ends.Notify(job.BatchId);
    };
    bool marked = job.FirstMarked;  // this step is already journaled as being sent
    job.FirstMarked = false;
    for (std::size_t i = job.FirstStep; i < job.Names.size(); ++i) {
        // Nothing in flight between two steps: the batch goes on at the next start, or
        // with the next worker once the port is open again.
        if (!marked && stopping_) return;
        if (!WorkerAlive() || !Accepting()) {
            // Nothing went to the worker: a step marked as going out is pending again.
            if (marked) journal.StepUnsent(job.BatchId, i);
            job.FirstStep = i;
            std::lock_guard<std::mutex> g(lock_);
            queue_.push_front(std::move(job));
            return;
        }
        SetState("busy");
        json record;
        std::string outcome;
        int attempts = 0;
        const auto started = std::chrono::steady_clock::now();
        if (RunStep(job, i, marked, record, outcome, attempts) == StepEnd::WorkerLost) {
            journal.StepInDoubt(job.BatchId, i);
            shared_.Feed.Publish("call", {{"register", config_.Id}, {"batch", job.BatchId}, {"index", i},
                                            {"name", job.Names[i]}, {"outcome", InDoubt}});
            publishEnd(InDoubt);
            LoseWorker();
            return;
        }
        std::uint32_t status = 0;
        if (outcome == Answered) status = record["status"]["word"].get<std::uint32_t>();
        const bool stops = outcome != Answered || (status & job.StopOnFlags) != 0;
        const bool last = i + 1 == job.Names.size();
        // The next step's "sending" shares this step's commit when it goes out right away.
        marked = !stops && !last && !stopping_ && Accepting();
        journal.StepFinished(job.BatchId, i, attempts, record, outcome, stops ? Stopped : last ? Done : nullptr,
                             marked);
        Count(outcome, attempts - 1,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        shared_.Feed.Publish("call", {{"register", config_.Id}, {"batch", job.BatchId}, {"index", i},
                                      {"name", job.Names[i]}, {"outcome", outcome}, {"attempts", attempts}});
        NoteAnswer(record);
        if (stops || last) {
            if (record.value("port_gone", false)) {
                SetState("offline");
                worker_->WriteLine(json{{"op", "reopen"}}.dump());
            } else {
                SetState("ready");
            }
            publishEnd(stops ? Stopped : Done);
            return;
        }
    }
}

void Register::Count(const std::string& outcome, int repeats, double seconds) {
    std::lock_guard<std::mutex> g(lock_);
    ++outcomes_[outcome];
    repeats_ += static_cast<std::uint64_t>(repeats);
    for (std::size_t i = 0; i < std::size(Buckets); ++i) {
        if (seconds <= Buckets[i]) ++buckets_[i];
    }
    durationSum_ += seconds;
    ++durationCount_;
}

void Register::Metrics(std::map<std::string, std::string>& families) {
    std::lock_guard<std::mutex> g(lock_);
    const std::string label = "register=\"" + config_.Id + "\"";
    const auto add = [&](const std::string& family, const std::string& suffix, const std::string& labels,
                         const std::string& value) {
        families[family] += family + suffix + "{" + labels + "} " + value + "\n";
    };
    for (const auto& [outcome, n] : outcomes_)
        add("ecrlinkd_calls_total", "", label + ",outcome=\"" + outcome + "\"", std::to_string(n));
    add("ecrlinkd_repeats_total", "", label, std::to_string(repeats_));
    add("ecrlinkd_queue_length", "", label, std::to_string(queue_.size()));
    add("ecrlinkd_register_up", "", label, Up(state_) ? "1" : "0");
    const std::string duration = "ecrlinkd_call_duration_seconds";
    for (std::size_t i = 0; i < std::size(Buckets); ++i) {
        char le[32];
        std::snprintf(le, sizeof le, "%g", Buckets[i]);
        add(duration, "_bucket", label + ",le=\"" + le + "\"", std::to_string(buckets_[i]));
    }
    add(duration, "_bucket", label + ",le=\"+Inf\"", std::to_string(durationCount_));
    char sum[64];
    std::snprintf(sum, sizeof sum, "%.6f", durationSum_);
    add(duration, "_sum", label, sum);
    add(duration, "_count", label, std::to_string(durationCount_));
}

}  // namespace ecrlinkd
