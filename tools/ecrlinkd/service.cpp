#include "service.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "calls.h"
#include "console.h"
#include "gate.h"
#include "platform.h"

namespace ecrlinkd {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MaxKey = 200;
constexpr std::size_t MaxCalls = 1000;
constexpr auto CallWait = 10min;  // a single call's request waits this long for its turn and answer

bool KeyCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':' || c == '~';
}

std::string NewId() {
    static std::mutex lock;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    char id[40];
    std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                  static_cast<unsigned long long>(rng()));
    return id;
}

int StatusOfOutcome(const std::string& outcome) {
    if (outcome == Answered) return 200;
    if (outcome == "no-answer") return 504;
    if (outcome == "nak" || outcome == "checksum-error") return 502;
    if (outcome == InDoubt) return 503;
    return 400;  // refused: nothing was sent
}

std::string OutcomeMessage(const std::string& name, const std::string& outcome, std::int64_t attempts) {
    const std::string tries = " after " + std::to_string(attempts) + " attempt" + (attempts == 1 ? "" : "s");
    if (outcome == "no-answer") return name + ": no answer from the register" + tries;
    if (outcome == "nak") return name + ": the register answered NAK" + tries;
    if (outcome == "checksum-error") return name + ": the answer's checksum was wrong" + tries;
    if (outcome == InDoubt) return name + ": the worker stopped during the call; it may have run (in doubt)";
    return name + ": refused, nothing was sent";
}

class Service {
public:
    explicit Service(const ServiceConfig& config)
        : config_(config), journal_(config.JournalPath),
          shared_{journal_, events_, completion_, OwnExecutable(), config.Repeats},
          server_(GateConfig{config.Host, config.Origins, config.HostNames, config.Token, config.TlsCert, config.TlsKey}) {
        for (const RegisterConfig& r : config.Registers) registers_.push_back(std::make_unique<Register>(r, shared_));
    }

    int Run() {
        // One instance per address: bound before anything is recovered or any worker
        // starts (the journal's lock was taken when it was opened).
        Routes();
        const int port = server_.Bind(config_.Host, config_.Port);
        const bool v6 = config_.Host.find(':') != std::string::npos;
        const std::string host = v6 ? "[" + config_.Host + "]" : config_.Host;
        if (port < 0) {
            if (AddressInUse()) std::fprintf(stderr, "ecrlinkd: %s:%d is in use\n", host.c_str(), config_.Port);
            else std::fprintf(stderr, "ecrlinkd: cannot listen on %s:%d\n", host.c_str(), config_.Port);
            return 1;
        }
        ResumeAccepted();
        for (auto& r : registers_) r->Start();
        std::cout << "listening on " << server_.Scheme() << "://" << host << ":" << port << std::endl;
        std::thread http([this] { server_.Listen(); });
        std::mutex watchLock;
        std::condition_variable watchWake;
        bool stopping = false;
        std::thread watch([&] {
            std::unique_lock<std::mutex> g(watchLock);
            while (!watchWake.wait_for(g, 1s, [&] { return stopping; })) journal_.CheckFile();
        });
        WaitForStopSignal();
        // The calls in progress finish and their clients get the answers; what is still
        // queued stays in the journal for the next start.
        StopRegisters();
        completion_.Close();
        events_.Close();
        server_.Stop();
        http.join();
        {
            std::lock_guard<std::mutex> g(watchLock);
            stopping = true;
        }
        watchWake.notify_all();
        watch.join();
        return 0;
    }

private:
    void StopRegisters() {
        for (auto& r : registers_) r->Stop();
    }

    Register* Find(const std::string& id) {
        for (auto& r : registers_) {
            if (r->Config().Id == id) return r.get();
        }
        return nullptr;
    }

    // Batches accepted before a restart with nothing in flight go on; a call with a
    // secret argument cannot, since the journal keeps it masked.
    void ResumeAccepted() {
        for (const Resumable& b : journal_.Recover()) {
            Register* r = Find(b.Register);
            const bool secret = std::any_of(b.Steps.begin() + static_cast<long>(b.FirstStep), b.Steps.end(),
                                            [](const NewStep& s) { return s.Secret; });
            if (r == nullptr || secret) {
                std::fprintf(stderr, "ecrlinkd: batch %s cannot go on (%s); stopped\n", b.Id.c_str(),
                             r ? "its secrets are not kept" : "its register is not configured");
                journal_.SkipRest(b.Id, b.FirstStep);
                journal_.SetBatchState(b.Id, Stopped);
                continue;
            }
            Job job{b.Id, b.StopOnFlags, b.FirstStep, {}, {}};
            for (const NewStep& s : b.Steps) {
                job.Names.push_back(s.Name);
                job.LineArgs.push_back(s.ShownArgs);
            }
            r->Enqueue(std::move(job));
        }
    }

    // ---- routes --------------------------------------------------------------------

    void Routes() {
        AddConsoleRoutes(server_.Server());
        server_.Get("/healthz", [this](const auto&, auto& res) { Health(res); });
        server_.Get("/metrics", [this](const auto&, auto& res) { Metrics(res); });
        server_.Get("/v1/calls", [](const auto&, auto& res) { Reply(res, 200, Catalogue()); });
        server_.Get("/v1/registers", [this](const auto&, auto& res) {
            json all = json::array();
            for (auto& r : registers_) all.push_back(r->Describe());
            Reply(res, 200, all);
        });
        server_.Get(R"(/v1/registers/([^/]+))", [this](const auto& req, auto& res) {
            Register* r = Find(req.matches[1]);
            if (!r) return Fail(res, 404, "unknown register " + std::string(req.matches[1]));
            Reply(res, 200, r->Describe());
        });
        server_.Post(R"(/v1/registers/([^/]+)/calls/([^/]+))", [this](const auto& req, auto& res) { PostCall(req, res); });
        server_.Post(R"(/v1/registers/([^/]+)/batches)", [this](const auto& req, auto& res) { PostBatch(req, res); });
        server_.Get("/v1/batches", [this](const auto& req, auto& res) { BatchList(req, res); });
        server_.Get(R"(/v1/batches/([^/]+))", [this](const auto& req, auto& res) {
            const std::optional<json> b = BatchView(req.matches[1]);
            if (!b) return Fail(res, 404, "unknown batch " + std::string(req.matches[1]));
            Reply(res, 200, *b);
        });
        server_.Post(R"(/v1/batches/([^/]+)/resolve)", [this](const auto& req, auto& res) { Resolve(req, res); });
        server_.Get("/v1/journal", [this](const auto& req, auto& res) { JournalPage(req, res); });
        server_.Get("/v1/events", [this](const auto&, auto& res) { EventStream(res); });
    }

    void Health(httplib::Response& res) {
        json registers = json::object();
        for (auto& r : registers_) registers[r->Config().Id] = r->State();
        Reply(res, 200, {{"status", "ok"}, {"registers", registers}});
    }

    void Metrics(httplib::Response& res) {
        std::map<std::string, std::string> families;
        for (auto& r : registers_) r->Metrics(families);
        static const std::map<std::string, std::pair<const char*, const char*>> help = {
            {"ecrlinkd_calls_total", {"counter", "Calls ended, by register and outcome."}},
            {"ecrlinkd_repeats_total", {"counter", "Repeats with the same sequence value."}},
            {"ecrlinkd_queue_length", {"gauge", "Batches waiting for the register."}},
            {"ecrlinkd_register_up", {"gauge", "1 while the worker has the port open."}},
            {"ecrlinkd_call_duration_seconds", {"histogram", "Time of a call with its repeats."}},
        };
        std::string out;
        for (const auto& [family, meta] : help) {
            out += "# HELP " + family + " " + meta.second + "\n# TYPE " + family + " " + meta.first + "\n";
            out += families[family];
        }
        res.set_content(out, "text/plain; version=0.0.4");
    }

    // ---- the journal's views -------------------------------------------------------

    std::optional<json> BatchView(const std::string& id) {
        std::optional<json> b = journal_.Batch(id);
        if (!b) return b;
        (*b)["stop_on_flags"] = FlagNamesOf(static_cast<std::uint32_t>((*b)["stop_on_flags_word"].get<std::int64_t>()));
        b->erase("stop_on_flags_word");
        return b;
    }

    // A query parameter as a number in [low, high], or the fallback when it is absent.
    static bool NumberParam(const httplib::Request& req, const char* name, std::int64_t fallback, std::int64_t low,
                            std::int64_t high, std::int64_t& out) {
        if (!req.has_param(name)) return (out = fallback, true);
        const std::string text = req.get_param_value(name);
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
        return error == std::errc() && end == text.data() + text.size() && out >= low && out <= high;
    }

    void BatchList(const httplib::Request& req, httplib::Response& res) {
        static const char* const States[] = {"queued", "running", Done, Stopped, InDoubt};
        const std::string state = req.get_param_value("state");
        if (!state.empty() && std::none_of(std::begin(States), std::end(States), [&](const char* s) { return state == s; }))
            return Fail(res, 400, "batches: state must be queued, running, done, stopped or in-doubt");
        std::int64_t limit = 100;
        if (!NumberParam(req, "limit", 100, 1, 1000, limit)) return Fail(res, 400, "batches: limit must be 1 to 1000");
        json all = json::array();
        for (const std::string& id : journal_.BatchIds(state, req.get_param_value("register"), static_cast<int>(limit))) {
            if (std::optional<json> b = BatchView(id)) all.push_back(std::move(*b));
        }
        Reply(res, 200, all);
    }

    void JournalPage(const httplib::Request& req, httplib::Response& res) {
        std::int64_t since = 0, limit = 100;
        if (!NumberParam(req, "since", 0, 0, INT64_MAX, since)) return Fail(res, 400, "journal: since must be an entry number");
        if (!NumberParam(req, "limit", 100, 1, 10000, limit)) return Fail(res, 400, "journal: limit must be 1 to 10000");
        const std::string reg = req.get_param_value("register");
        Reply(res, 200, journal_.Entries(reg, since, static_cast<int>(limit)));
    }

    void EventStream(httplib::Response& res) {
        std::shared_ptr<void> slot = server_.EventStreamSlot(res);
        if (!slot) return;
        res.set_header("Cache-Control", "no-cache");
        auto last = std::make_shared<std::uint64_t>(events_.Last());
        res.set_chunked_content_provider("text/event-stream", [this, last, slot](std::size_t, httplib::DataSink& sink) {
            // Waits in short steps, so that a listener that left frees its place soon.
            std::vector<std::pair<std::uint64_t, std::string>> batch;
            for (int second = 0; second < 10 && batch.empty(); ++second) {
                if (events_.Closed() || !sink.is_writable()) return false;
                batch = events_.After(*last, 1s);
            }
            if (events_.Closed()) return false;
            std::string text = batch.empty() ? ": keep-alive\n\n" : "";
            for (const auto& [seq, data] : batch) {
                text += "id: " + std::to_string(seq) + "\ndata: " + data + "\n\n";
                *last = seq;
            }
            return sink.write(text.data(), text.size());
        });
    }

    // ---- posting ---------------------------------------------------------------------

    struct Posted {
        std::optional<std::string> Key;
        json Body;
        KeptRequest Kept;  // what the journal keeps of it, with a key
    };

    // The body and the key; false (with the answer written) on a mistake.
    bool ReadPost(const httplib::Request& req, httplib::Response& res, const std::string& what, Posted& out) {
        if (req.has_header("Idempotency-Key")) {
            const std::string key = req.get_header_value("Idempotency-Key");
            if (key.empty() || key.size() > MaxKey || !std::all_of(key.begin(), key.end(), KeyCharacter)) {
                Fail(res, 400, "Idempotency-Key: 1 to 200 of the characters A-Z a-z 0-9 - _ . : ~");
                return false;
            }
            out.Key = key;
        }
        try {
            out.Body = req.body.empty() ? json::object() : json::parse(req.body);
        } catch (const json::exception& e) {
            // The parser's own words say where: a syntax error, bytes that are not UTF-8, a
            // number too large to be finite.
            Fail(res, 400, what + ": the body is not valid JSON: " + e.what());
            return false;
        }
        if (!out.Body.is_object()) {
            Fail(res, 400, what + ": the body must be a JSON object");
            return false;
        }
        return true;
    }

    // The body as the journal keeps it: each call's arguments masked as its step shows them.
    static json Masked(const std::string& path, const json& body) {
        const auto mask = [](const std::string& name, json& args) {
            const Checked checked = CheckCall(name, args);
            if (checked.Status != 200) args = "(not kept)";
            else if (checked.Call.Secret) args = checked.Call.ShownArgs;
        };
        json shown = body;
        if (shown.contains("args")) mask(path.substr(path.rfind('/') + 1), shown["args"]);
        if (shown.contains("calls") && shown["calls"].is_array()) {
            for (json& c : shown["calls"]) {
                if (c.is_object() && c.contains("args") && c.contains("name") && c["name"].is_string())
                    mask(c["name"], c["args"]);
            }
        }
        return shown;
    }

    // The answer for a key seen before: the stored result, or 409 for another body; or
    // 503 while the journal's file is gone, whatever the key. Checked input only: its texts
    // are then well-formed UTF-8.
    bool Replayed(Posted& p, const httplib::Request& req, httplib::Response& res,
                  const std::function<void(const std::string&)>& answer) {
        // What a journal whose file went away records is lost at the next start.
        if (const std::optional<std::string> lost = journal_.Lost()) {
            Fail(res, 503, *lost);
            return true;
        }
        if (!p.Key) return false;
        const auto dumped = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
        p.Kept = {journal_.Digest(req.path + "\n" + dumped(p.Body)), req.path + "\n" + dumped(Masked(req.path, p.Body))};
        const std::optional<Journal::StoredRequest> stored = journal_.FindRequest(*p.Key);
        if (!stored) return false;
        if (!SameText(stored->Digest, p.Kept.Digest)) {
            Fail(res, 409, "Idempotency-Key " + *p.Key + " was used with another request");
            return true;
        }
        answer(stored->Batch);
        res.set_header("Idempotent-Replayed", "true");
        return true;
    }

    bool WaitFor(const std::string& id, std::chrono::steady_clock::duration wait) {
        return completion_.WaitUntil(id, std::chrono::steady_clock::now() + wait, [&] {
            const std::optional<std::string> state = journal_.BatchState(id);
            return !state || Finished(*state);
        });
    }

    void AnswerCall(const std::string& id, httplib::Response& res) {
        WaitFor(id, CallWait);
        const std::optional<json> b = BatchView(id);
        if (!b) return Fail(res, 404, "unknown batch " + id);
        const json& step = (*b)["steps"][0];
        const std::string state = (*b)["state"];
        if (!Finished(state)) {
            // Only at shutdown: the call stays queued and runs after the next start.
            res.set_header("Location", "/v1/batches/" + id);
            return Reply(res, 202, *b);
        }
        const std::string name = step["name"];
        const std::string outcome = step["state"];
        json body = step["record"].is_object() ? step["record"] : json::object();
        body["call"] = name;
        body["register"] = (*b)["register"];
        body["batch"] = id;
        body["attempts"] = step["attempts"];
        body["outcome"] = outcome;
        if (b->contains("resolved")) body["resolved"] = (*b)["resolved"];
        const int status = b->contains("resolved") ? 200 : StatusOfOutcome(outcome);
        if (status != 200) body["error"] = OutcomeMessage(name, outcome, step["attempts"].get<std::int64_t>());
        Reply(res, status, body);
    }

    void AnswerBatch(const std::string& id, std::chrono::milliseconds wait, httplib::Response& res) {
        if (wait.count() > 0) WaitFor(id, wait);
        const std::optional<json> b = BatchView(id);
        if (!b) return Fail(res, 404, "unknown batch " + id);
        if (Finished((*b)["state"])) return Reply(res, 200, *b);
        res.set_header("Location", "/v1/batches/" + id);
        Reply(res, 202, *b);
    }

    // Journals the batch and queues it; false (answer written) when the key was taken
    // meanwhile, which the caller answers as a replay.
    bool Accept(Register& r, const Posted& p, const std::string& kind, const std::vector<PreparedCall>& calls,
                std::uint32_t stopOn, std::string& id) {
        id = p.Key ? *p.Key : NewId();
        NewBatch batch{id, r.Config().Id, kind, stopOn, {}};
        Job job{id, stopOn, 0, {}, {}};
        for (const PreparedCall& c : calls) {
            batch.Steps.push_back({c.Name, c.ShownArgs, c.Secret});
            job.Names.push_back(c.Name);
            job.LineArgs.push_back(c.LineArgs);
        }
        job.FirstMarked = r.ClaimIdle();
        if (!journal_.Accept(p.Key, p.Kept, batch, job.FirstMarked)) {
            if (job.FirstMarked) r.Unclaim();
            return false;
        }
        r.Enqueue(std::move(job));
        return true;
    }

    void PostCall(const httplib::Request& req, httplib::Response& res) {
        const std::string regId = req.matches[1], name = req.matches[2];
        Register* r = Find(regId);
        if (!r) return Fail(res, 404, "unknown register " + regId);
        Posted p;
        if (!ReadPost(req, res, name, p)) return;
        for (const auto& [k, v] : p.Body.items()) {
            if (k != "args") return Fail(res, 400, name + ": unknown field " + k + " (only args)");
        }
        Checked checked = CheckCall(name, p.Body.contains("args") ? p.Body["args"] : json());
        if (checked.Status != 200) return Fail(res, checked.Status, checked.Error);
        const auto replay = [&](const std::string& id) { AnswerCall(id, res); };
        if (Replayed(p, req, res, replay)) return;
        if (!r->Accepting()) return Fail(res, 503, "register " + regId + " is " + r->State());
        std::string id;
        if (!Accept(*r, p, "call", {checked.Call}, 0, id)) {
            if (!Replayed(p, req, res, replay)) Fail(res, 409, "Idempotency-Key " + *p.Key + " is in use");
            return;
        }
        AnswerCall(id, res);
    }

    void PostBatch(const httplib::Request& req, httplib::Response& res) {
        const std::string regId = req.matches[1];
        Register* r = Find(regId);
        if (!r) return Fail(res, 404, "unknown register " + regId);
        std::int64_t waitMs = 0;
        if (!NumberParam(req, "wait", 0, 0, 9999999, waitMs))
            return Fail(res, 400, "batch: wait must be milliseconds, at most 9999999");
        const std::chrono::milliseconds wait{waitMs};
        Posted p;
        if (!ReadPost(req, res, "batch", p)) return;
        const json& body = p.Body;
        for (const auto& [k, v] : body.items()) {
            if (k != "calls" && k != "stop_on_flags") return Fail(res, 400, "batch: unknown field " + k);
        }
        if (!body.contains("calls") || !body["calls"].is_array() || body["calls"].empty() ||
            body["calls"].size() > MaxCalls)
            return Fail(res, 400, "batch: calls must be a list of 1 to " + std::to_string(MaxCalls) + " calls");
        std::uint32_t stopOn = 0;
        if (body.contains("stop_on_flags")) {
            if (!body["stop_on_flags"].is_array()) return Fail(res, 400, "batch: stop_on_flags must be a list of flag names");
            for (const json& f : body["stop_on_flags"]) {
                if (!f.is_string() || !KnownFlag(f.get<std::string>()))
                    return Fail(res, 400, "batch: stop_on_flags: " + f.dump() + " is not a device flag (S0.B0 ...)");
            }
            stopOn = FlagBits(body["stop_on_flags"]);
        }
        std::vector<PreparedCall> calls;
        for (std::size_t i = 0; i < body["calls"].size(); ++i) {
            const json& c = body["calls"][i];
            const std::string where = "batch: calls[" + std::to_string(i) + "]";
            if (!c.is_object() || !c.contains("name") || !c["name"].is_string())
                return Fail(res, 400, where + ": each call needs a name");
            for (const auto& [k, v] : c.items()) {
                if (k != "name" && k != "args") return Fail(res, 400, where + ": unknown field " + k);
            }
            Checked checked = CheckCall(c["name"], c.contains("args") ? c["args"] : json());
            if (checked.Status != 200) return Fail(res, 400, where + ": " + checked.Error);
            calls.push_back(std::move(checked.Call));
        }
        const auto replay = [&](const std::string& id) { AnswerBatch(id, wait, res); };
        if (Replayed(p, req, res, replay)) return;
        if (!r->Accepting()) return Fail(res, 503, "register " + regId + " is " + r->State());
        std::string id;
        if (!Accept(*r, p, "batch", calls, stopOn, id)) {
            if (!Replayed(p, req, res, replay)) Fail(res, 409, "batch " + id + " exists");
            return;
        }
        AnswerBatch(id, wait, res);
    }

    void Resolve(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        Posted p;
        if (!ReadPost(req, res, "resolve", p)) return;
        const auto replay = [&](const std::string& batch) {
            const std::optional<json> b = BatchView(batch);
            if (b) Reply(res, 200, *b);
            else Fail(res, 404, "unknown batch " + batch);
        };
        const json as = p.Body.value("as", json());
        if (p.Body.size() != 1 || !as.is_string() || (as != Done && as != Stopped))
            return Fail(res, 400, "resolve: the body is {\"as\": \"done\"} or {\"as\": \"stopped\"}");
        if (Replayed(p, req, res, replay)) return;
        const std::optional<std::string> state = journal_.BatchState(id);
        if (!state) return Fail(res, 404, "unknown batch " + id);
        if (!journal_.Resolve(id, as)) {
            const std::optional<json> b = BatchView(id);
            // Resolving again the same way changes nothing.
            if (b && b->value("resolved", "") == as.get<std::string>()) return Reply(res, 200, *b);
            return Fail(res, 409, "resolve: batch " + id + " is " + *state + ", not in doubt");
        }
        if (p.Key) journal_.RecordRequest(*p.Key, p.Kept, id, "resolve");
        events_.Publish("batch", {{"batch", id}, {"state", as}, {"resolved", true}});
        replay(id);
    }

    const ServiceConfig& config_;
    Journal journal_;
    Events events_;
    Completion completion_;
    Shared shared_;
    std::vector<std::unique_ptr<Register>> registers_;
    Http server_;
};

}  // namespace

int Serve(const ServiceConfig& config) {
    try {
        Service service(config);
        return service.Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ecrlinkd: %s\n", e.what());
        return 1;
    }
}

}  // namespace ecrlinkd
