#include "service.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "batch_rules.h"
#include "call_answers.h"
#include "calls.h"
#include "console.h"
#include "gate.h"
#include "idempotency_key.h"
#include "log.h"
#include "journal_export.h"
#include "metrics.h"
#include "platform.h"
#include "upstream.h"

namespace ecrlinkd {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t MaxCalls = 1000;
constexpr auto CallWait = 10min;  // a single call's request waits this long for its turn and answer

std::string WholePath(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(path, ec);
    return ec ? path : whole.string();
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

constexpr std::size_t MaxNote = 1000;
constexpr int RetryAfterFullQueue = 5;

// A claim on an idle register that the accepting request gives back on every path out,
// unless the job that holds it was queued.
class Claim {
public:
    Claim(Register& r, bool aheadOfHold) : register_(r), held_(r.ClaimIdle(aheadOfHold)) {}
    ~Claim() {
        if (held_) register_.Unclaim();
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool Held() const { return held_; }
    void Passed() { held_ = false; }  // Enqueue took it

private:
    Register& register_;
    bool held_;
};

class Service {
public:
    explicit Service(const ServiceConfig& config)
        : config_(config), journal_(config.JournalPath, std::chrono::hours(24 * config.KeepDays)),
          events_(journal_.NextStart()),
          shared_{journal_, events_, completion_, OwnExecutable(), config.Repeats, config.WorkerLimit, config.ProbeInterval},
          server_(GateConfig{config.Host, config.Origins, config.HostNames, config.Token, config.TlsCert, config.TlsKey}) {
        journal_.KeepChangeOrder(!config.UpstreamUrl.empty());
        for (const RegisterConfig& r : config.Registers) registers_.push_back(std::make_unique<Register>(r, shared_));
        if (!config.UpstreamUrl.empty())
            shipper_ = std::make_unique<Shipper>(journal_, UpstreamConfig{config.UpstreamUrl, config.UpstreamPassword, config.Site});
    }

    int Run() {
        // One instance per address: bound before anything is recovered or any worker
        // starts (the journal's lock was taken when it was opened).
        Routes();
        const int port = server_.Bind(config_.Host, config_.Port);
        const bool v6 = config_.Host.find(':') != std::string::npos;
        const std::string host = v6 ? "[" + config_.Host + "]" : config_.Host;
        const std::string address = host + ":" + std::to_string(config_.Port);
        if (port < 0) {
            Log(LogLevel::Error, LogEvent::ServiceFailed,
                {{"error", AddressInUse() ? address + " is in use" : "cannot listen on " + address}});
            return 1;
        }
        listen_ = host + ":" + std::to_string(port);
        const std::string listening = std::string(server_.Scheme()) + "://" + listen_;
        Log(LogLevel::Info, LogEvent::ServiceStart, {{"version", ECRLINK_VERSION}, {"listen", listening},
                                                      {"journal", WholePath(config_.JournalPath)}});
        ResumeAccepted();
        if (shipper_) shipper_->Start();
        for (auto& r : registers_) r->Start();
        std::cout << "listening on " << listening << std::endl;
        Notify("READY=1");
        std::thread http([this] { server_.Listen(); });
        std::mutex watchLock;
        std::condition_variable watchWake;
        bool stopping = false;
        std::thread watch([&] {
            std::unique_lock<std::mutex> g(watchLock);
            while (!watchWake.wait_for(g, 1s, [&] { return stopping; })) {
                journal_.CheckFile();
                journal_.Tidy();
            }
        });
        WaitForStopSignal();
        Notify("STOPPING=1");
        // The calls in progress finish and their clients get the answers; what is still
        // queued stays in the journal for the next start.
        StopRegisters();
        journal_.Flush();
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
        // What is not shipped yet ships after the next start.
        if (shipper_) shipper_->Stop();
        Log(LogLevel::Info, LogEvent::ServiceStop, {{"status", 0}});
        return 0;
    }

private:
    static void Notify(const std::string& state) {
        const std::string failed = NotifyServiceManager(state);
        if (!failed.empty()) Log(LogLevel::Warning, LogEvent::NotifyFailed, {{"message", failed}});
    }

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
                Log(LogLevel::Warning, LogEvent::BatchStoppedAtStart,
                    {{"register", b.Register}, {"batch", b.Id},
                     {"reason", r ? "its secrets are not kept" : "its register is not configured"}});
                journal_.SkipRest(b.Id, b.FirstStep);
                journal_.SetBatchState(b.Id, BatchState::Stopped);
                continue;
            }
            Job job{b.Id, b.StopOnFlags, b.FirstStep, {}, {}};
            for (const NewStep& s : b.Steps) {
                job.Names.push_back(s.Name);
                job.LineArgs.push_back(s.ShownArgs);
            }
            r->Enqueue(std::move(job));
        }
        // A batch in doubt holds its register's queue, also after a restart.
        for (const auto& [id, registerId] : journal_.Doubts()) {
            Log(LogLevel::Warning, LogEvent::BatchInDoubtAtStart, {{"register", registerId}, {"batch", id}});
            if (Register* r = Find(registerId)) r->Hold(id);
        }
    }

    // ---- routes --------------------------------------------------------------------

    void Routes() {
        server_.OnAnswer([this](const std::string& route, int status) { requests_.Count(route, status); });
        AddConsoleRoutes(server_.Server());
        server_.Get("/healthz", [](const auto&, auto& res) { Reply(res, 200, {{"status", "ok"}, {"version", ECRLINK_VERSION}}); });
        server_.Get("/readyz", [this](const auto&, auto& res) { Readiness(res); });
        server_.Get("/metrics", [this](const auto&, auto& res) { Metrics(res); });
        server_.Get("/v1/calls", [this](const auto&, auto& res) {
            res.set_content(calls_.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
        });
        server_.Get("/v1/profile", [this](const auto&, auto& res) { ProfileDocument(res); });
        server_.Get("/v1/service", [this](const auto&, auto& res) { Reply(res, 200, Facts()); });
        server_.Get("/v1/registers", [this](const auto&, auto& res) {
            json all = json::array();
            for (auto& r : registers_) all.push_back(r->Describe());
            Reply(res, 200, all);
        });
        server_.Get("/v1/registers/{id}", [this](const auto& req, auto& res) {
            Register* r = Find(req.matches[1]);
            if (!r) return UnknownRegister(res, req.matches[1]);
            Reply(res, 200, r->Describe());
        });
        server_.Post("/v1/registers/{id}/calls/{name}", [this](const auto& req, auto& res) { PostCall(req, res); });
        server_.Post("/v1/registers/{id}/batches", [this](const auto& req, auto& res) { PostBatch(req, res); });
        server_.Post("/v1/registers/{id}/reopen", [this](const auto& req, auto& res) {
            Register* r = Find(req.matches[1]);
            if (!r) return UnknownRegister(res, req.matches[1]);
            if (!r->AskReopen()) {
                const std::string state = r->State();
                return Fail(res, Problem::RegisterNotOffline, "register " + r->Config().Id + " is " + state + ", not offline",
                            {{"register", r->Config().Id}, {"state", state}});
            }
            Reply(res, 202, r->Describe());
        });
        server_.Get("/v1/batches", [this](const auto& req, auto& res) { BatchList(req, res); });
        server_.Get("/v1/batches/{id}", [this](const auto& req, auto& res) {
            const std::optional<json> b = BatchView(req.matches[1]);
            journal_.Flush();  // what it says is on disk
            if (!b) return UnknownBatch(res, req.matches[1]);
            // A finished batch never changes again: its text is its version.
            if (Finished((*b)["state"])) {
                const std::string text = JsonText(*b);
                if (NotModified(req, res, EntityTag(text), text.size())) return;
            }
            Reply(res, 200, *b);
        });
        server_.Post("/v1/batches/{id}/resolve", [this](const auto& req, auto& res) { Resolve(req, res); });
        server_.Get("/v1/journal", [this](const auto& req, auto& res) { JournalPage(req, res); });
        server_.Get("/v1/journal/export", [this](const auto& req, auto& res) { JournalExport(req, res); });
        server_.Get("/v1/events", [this](const auto& req, auto& res) { EventStream(req, res); });
    }

    static void UnknownRegister(httplib::Response& res, const std::string& id) {
        Fail(res, Problem::UnknownRegister, "unknown register " + id, {{"register", id}});
    }

    static void UnknownBatch(httplib::Response& res, const std::string& id) {
        Fail(res, Problem::UnknownBatch, "unknown batch " + id, {{"batch", id}});
    }

    // Seconds until an offline register's next attempt to open its port, as Describe says it.
    static std::optional<double> UntilNextAttempt(const json& described) {
        const auto next = described.find("next_attempt");
        if (next == described.end() || !next->is_number()) return std::nullopt;
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return next->get<double>() - now;
    }

    // A 503 for a register says when it may take calls again: its next attempt, when it
    // is offline; otherwise the default.
    static void RetryWhenUp(httplib::Response& res, Register& r) {
        if (const std::optional<double> wait = UntilNextAttempt(r.Describe())) SetRetryAfter(res, *wait);
    }

    // Ready when every register is: its port open and it answered within the probe interval.
    void Readiness(httplib::Response& res) {
        json notReady = json::array();
        std::optional<double> soonest;
        for (auto& r : registers_) {
            if (r->Accepting()) continue;
            const json d = r->Describe();
            notReady.push_back({{"id", d["id"]}, {"state", d["state"]}, {"reason", d["offline_reason"]}});
            if (const std::optional<double> wait = UntilNextAttempt(d)) soonest = std::min(soonest.value_or(*wait), *wait);
        }
        if (notReady.empty()) return Reply(res, 200, {{"status", "ready"}});
        if (soonest) SetRetryAfter(res, *soonest);
        Reply(res, 503, {{"status", "not ready"}, {"registers", notReady}});
    }

    // ---- the service and its profile ------------------------------------------------

    const Profile* RegisterProfile() const { return config_.RegisterProfile ? &*config_.RegisterProfile : nullptr; }

    void ProfileDocument(httplib::Response& res) const {
        const Profile* profile = RegisterProfile();
        if (!profile) return Fail(res, Problem::NoProfile, "no register profile: start ecrlinkd with --profile FILE");
        res.status = 200;
        res.set_content(profile->Document.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
    }

    // The journal's bytes on disk: the file and its write-ahead log.
    static std::uintmax_t JournalBytes(const std::string& path) {
        std::uintmax_t bytes = 0;
        for (const std::string& file : {path, path + "-wal"}) {
            std::error_code ec;
            const std::uintmax_t size = std::filesystem::file_size(file, ec);
            if (!ec) bytes += size;
        }
        return bytes;
    }

    json Facts() const {
        const Profile* profile = RegisterProfile();
        const std::string journal = WholePath(config_.JournalPath);
        const auto up = std::chrono::steady_clock::now() - startedSteady_;
        return {{"version", ECRLINK_VERSION},
                {"started", startedAt_},
                {"uptime", std::chrono::duration<double>(up).count()},
                {"listen", listen_},
                {"journal", {{"path", journal}, {"bytes", JournalBytes(journal)}}},
                {"origins", config_.Origins},
                {"hosts", config_.HostNames},
                {"token", config_.Token.has_value()},
                {"profile", profile ? json{{"path", profile->Path}, {"label", json(profile->Document["register"]["label"])}}
                                    : json(nullptr)},
                {"upstream", shipper_ ? shipper_->State() : json(nullptr)}};
    }

    // A time parameter of the export, required; false with the answer written.
    static bool ExportTime(const httplib::Request& req, const char* name, Bound bound, double& out, httplib::Response& res) {
        if (!req.has_param(name)) {
            Fail(res, Problem::InvalidQuery, std::string("journal export: ") + name + " is required (" + WhenForms + ")",
                 {{"parameter", name}});
            return false;
        }
        return TimeParam(req, name, bound, out, res, "journal export");
    }

    // A name for the file from the period as given, of letters, digits, '.' and '-' only.
    static std::string ExportFileName(const std::string& from, const std::string& to, ExportFormat format) {
        std::string name = "ecrlinkd-journal-" + from + "-to-" + to;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') ch = '-';
        }
        return name + (format == ExportFormat::Csv ? ".csv" : ".jsonl");
    }

    // The rows `ecrlinkd journal export` gives for the period, as a download.
    void JournalExport(const httplib::Request& req, httplib::Response& res) {
        double from = 0, to = 0;
        if (!ExportTime(req, "from", Bound::From, from, res) || !ExportTime(req, "to", Bound::To, to, res)) return;
        if (to <= from)
            return Fail(res, Problem::InvalidQuery, "journal export: to is not after from", {{"parameter", "to"}});
        const std::string word = req.has_param("format") ? req.get_param_value("format") : "jsonl";
        const std::optional<ExportFormat> format = ParseExportFormat(word);
        if (!format)
            return Fail(res, Problem::InvalidQuery, "journal export: format '" + word + "': jsonl or csv",
                        {{"parameter", "format"}});
        std::string rows;
        try {
            ExportJournal(config_.JournalPath, from, to, *format, RegisterProfile(),
                          [&rows](std::string_view text) { rows += text; });
        } catch (const std::exception& e) {
            return Fail(res, Problem::JournalUnavailable, "journal export: " + std::string(e.what()));
        }
        journal_.Flush();  // what it says is on disk
        const std::string file = ExportFileName(req.get_param_value("from"), req.get_param_value("to"), *format);
        res.set_header("Content-Disposition", "attachment; filename=\"" + file + "\"");
        res.status = 200;
        res.set_content(rows, *format == ExportFormat::Csv ? "text/csv; charset=utf-8" : "application/jsonl; charset=utf-8");
    }

    void Metrics(httplib::Response& res) {
        ServiceNumbers numbers{ECRLINK_VERSION, {}, journal_.Doubts().size(), requests_.Numbers(), std::nullopt};
        if (shipper_) {
            const UpstreamNumbers u = shipper_->Numbers();
            numbers.Upstream = UpstreamGauges{u.Up, u.PendingRows, u.LagSeconds};
        }
        for (auto& r : registers_) numbers.Registers.push_back(r->Numbers());
        res.set_content(MetricsText(numbers), "text/plain; version=0.0.4; charset=utf-8");
    }

    // ---- the journal's views -------------------------------------------------------

    std::optional<json> BatchView(const std::string& id) {
        std::optional<json> b = journal_.Batch(id);
        if (b) ShowBatch(id, *b);
        return b;
    }

    // A batch as the journal holds it, as the service shows it.
    void ShowBatch(const std::string& id, json& b) {
        b["stop_on_flags"] = FlagNamesOf(static_cast<std::uint32_t>(b["stop_on_flags_word"].get<std::int64_t>()));
        b.erase("stop_on_flags_word");
        // A queued batch behind a batch in doubt waits for its resolution.
        if (b["state"] == StateName(BatchState::Queued)) {
            Register* r = Find(b["register"]);
            const std::optional<std::string> held = r ? r->HeldBy() : std::nullopt;
            if (held && *held != id) b["held_by"] = *held;
        }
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
        const std::string state = req.get_param_value("state");
        if (!state.empty() && !ParseBatchState(state))
            return Fail(res, Problem::InvalidQuery, "batches: state must be queued, running, done, stopped or in-doubt",
                        {{"parameter", "state"}});
        std::int64_t limit = 100;
        if (!NumberParam(req, "limit", 100, 1, 1000, limit))
            return Fail(res, Problem::InvalidQuery, "batches: limit must be 1 to 1000", {{"parameter", "limit"}});
        json all = json::array();
        for (const std::string& id : journal_.BatchIds(state, req.get_param_value("register"), static_cast<int>(limit))) {
            if (std::optional<json> b = BatchView(id)) all.push_back(std::move(*b));
        }
        journal_.Flush();  // what it says is on disk
        Reply(res, 200, all);
    }

    // A time query parameter (ParseWhen's forms) into `out`, or false with the answer written.
    static bool TimeParam(const httplib::Request& req, const char* name, Bound bound, double& out,
                          httplib::Response& res, const std::string& route = "journal") {
        if (!req.has_param(name)) return true;
        const std::string text = req.get_param_value(name);
        const std::optional<double> when = ParseWhen(text, bound);
        if (!when) {
            Fail(res, Problem::InvalidQuery, route + ": " + std::string(name) + " '" + text + "' is not " + WhenForms,
                 {{"parameter", name}});
            return false;
        }
        out = *when;
        return true;
    }

    void JournalPage(const httplib::Request& req, httplib::Response& res) {
        std::int64_t since = 0, limit = 100;
        if (!NumberParam(req, "since", 0, 0, INT64_MAX, since))
            return Fail(res, Problem::InvalidQuery, "journal: since must be an entry number", {{"parameter", "since"}});
        if (!NumberParam(req, "limit", 100, 1, 10000, limit))
            return Fail(res, Problem::InvalidQuery, "journal: limit must be 1 to 10000", {{"parameter", "limit"}});
        EntryFilter filter{req.get_param_value("register"), since, static_cast<int>(limit)};
        if (!TimeParam(req, "from", Bound::From, filter.From, res) || !TimeParam(req, "to", Bound::To, filter.To, res))
            return;
        if (filter.To <= filter.From)
            return Fail(res, Problem::InvalidQuery, "journal: to is not after from", {{"parameter", "to"}});
        const json entries = journal_.Entries(filter);
        journal_.Flush();  // what it says is on disk
        Reply(res, 200, entries);
    }

    // The id a listener saw last, as it gave it: the Last-Event-ID header (what EventSource
    // sends when it reconnects), else the last_event_id parameter, for clients that cannot
    // set headers (the header wins, as EventSource keeps the URL it began with). Empty
    // when neither is given.
    static std::string SeenEventText(const httplib::Request& req) {
        const std::string header = req.get_header_value("Last-Event-ID");
        return header.empty() ? req.get_param_value("last_event_id") : header;
    }

    // An event id in decimal, nothing else; nullopt for anything else.
    static std::optional<std::uint64_t> EventId(const std::string& text) {
        std::uint64_t id = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return id;
    }

    static std::string EventText(const Event& e) {
        return "id: " + std::to_string(e.Id) + "\nevent: " + e.Type + "\ndata: " + e.Data + "\n\n";
    }

    // Told instead of the events a listener missed: it reloads what it shows and follows
    // on from this id.
    static std::string ResetText(Missed why, std::uint64_t from) {
        const json data = {{"type", "reset"}, {"reason", MissedName(why)},
                           {"detail", "events were missed; reload the registers, batches and journal, then follow "
                                      "the events from here"}};
        return "id: " + std::to_string(from) + "\nevent: reset\ndata: " + data.dump() + "\n\n";
    }

    // What a listener gets after `followed`, and where it is then.
    static std::string FollowedText(const Events::Followed& followed, std::uint64_t& position) {
        position = followed.Last;
        if (followed.Gap != Missed::None) return ResetText(followed.Gap, followed.Last);
        std::string text;
        for (const Event& e : followed.Events) text += EventText(e);
        return text;
    }

    void EventStream(const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<void> slot = server_.EventStreamSlot(res);
        if (!slot) return;
        res.set_header("Cache-Control", "no-cache");
        auto position = std::make_shared<std::uint64_t>(events_.Last());
        // A reconnecting EventSource waits this long. A new listener is given the id it is
        // at (a message with no data sets it and fires nothing), so that it can come back
        // from there even before an event; one that comes back gets what it missed first.
        auto opening = std::make_shared<std::string>("retry: 2000\n");
        const std::string seen = SeenEventText(req);
        if (seen.empty()) *opening += "id: " + std::to_string(*position) + "\n\n";
        else if (const std::optional<std::uint64_t> id = EventId(seen))
            *opening += "\n" + FollowedText(events_.After(*id, 0ms), *position);
        else *opening += "\n" + ResetText(Missed::Unreadable, *position);
        res.set_chunked_content_provider("text/event-stream", [this, position, opening, slot](std::size_t,
                                                                                           httplib::DataSink& sink) {
            if (!opening->empty()) {
                const std::string text = std::move(*opening);
                opening->clear();
                return sink.write(text.data(), text.size());
            }
            // Waits in short steps, so that a listener that left frees its place soon.
            Events::Followed followed;
            for (int second = 0; second < 10 && followed.Events.empty() && followed.Gap == Missed::None; ++second) {
                if (events_.Closed() || !sink.is_writable()) return false;
                followed = events_.After(*position, 1s);
            }
            if (events_.Closed()) return false;
            std::string text = FollowedText(followed, *position);
            if (text.empty()) text = ": keep-alive\n\n";
            return sink.write(text.data(), text.size());
        });
    }

    // ---- posting ---------------------------------------------------------------------

    struct Posted {
        std::optional<std::string> Key;
        bool RejectWhileRunning = false;  // ?conflict=reject: a retry while the first runs is 409
        json Body;
        KeptRequest Kept;  // what the journal keeps of it, with a key
    };

    // The body and the key; false (with the answer written) on a mistake.
    bool ReadPost(const httplib::Request& req, httplib::Response& res, const std::string& what, Posted& out) {
        if (const std::size_t given = req.get_header_value_count("Idempotency-Key"); given > 1) {
            Fail(res, Problem::InvalidIdempotencyKey, "Idempotency-Key: given " + std::to_string(given) + " times; a request has one key");
            return false;
        }
        if (req.has_header("Idempotency-Key")) {
            const ParsedKey parsed = ParseIdempotencyKey(req.get_header_value("Idempotency-Key"));
            if (parsed.Problem != KeyProblem::None) {
                Fail(res, Problem::InvalidIdempotencyKey, "Idempotency-Key " + std::string(KeyProblemText(parsed.Problem)) +
                                   ": 1 to 200 of the characters A-Z a-z 0-9 - _ . : ~, bare or as one quoted string");
                return false;
            }
            out.Key = parsed.Key;
        }
        const std::string conflict = req.has_param("conflict") ? req.get_param_value("conflict") : "wait";
        if (conflict != "wait" && conflict != "reject") {
            Fail(res, Problem::InvalidQuery, what + ": conflict must be wait or reject", {{"parameter", "conflict"}});
            return false;
        }
        out.RejectWhileRunning = conflict == "reject";
        try {
            out.Body = req.body.empty() ? json::object() : json::parse(req.body);
        } catch (const json::exception& e) {
            // The parser's own words say where: a syntax error, bytes that are not UTF-8, a
            // number too large to be finite.
            Fail(res, Problem::InvalidBody, what + ": the body is not valid JSON: " + e.what());
            return false;
        }
        if (!out.Body.is_object()) {
            Fail(res, Problem::InvalidBody, what + ": the body must be a JSON object");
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
            Fail(res, Problem::JournalUnavailable, *lost);
            return true;
        }
        if (!p.Key) return false;
        const auto dumped = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
        p.Kept = {journal_.Digest(req.path + "\n" + dumped(p.Body)), req.path + "\n" + dumped(Masked(req.path, p.Body))};
        const std::optional<Journal::StoredRequest> stored = journal_.FindRequest(*p.Key);
        if (!stored) return false;
        if (!SameText(stored->Digest, p.Kept.Digest)) {
            Fail(res, Problem::IdempotencyKeyReused, "Idempotency-Key " + *p.Key + " was used with another request");
            return true;
        }
        if (p.RejectWhileRunning && !Finished(journal_.BatchState(stored->Batch).value_or("done"))) {
            Fail(res, Problem::IdempotencyKeyInUse, "Idempotency-Key " + *p.Key + ": the first request with it is still running");
            return true;
        }
        answer(stored->Batch);
        // What a replay says is on disk: it cannot be taken back by a power loss.
        journal_.Flush();
        res.set_header("Idempotent-Replayed", "true");
        return true;
    }

    void WaitFor(const std::string& id, std::chrono::steady_clock::duration wait) {
        Completion::Wait w(completion_);
        w.Listen(id);
        w.Until(std::chrono::steady_clock::now() + wait, true, [&] { return BatchEnded(id); });
    }

    // Whether the journal says the batch has ended (or is gone).
    bool BatchEnded(const std::string& id) {
        const std::optional<std::string> state = journal_.BatchState(id);
        return !state || Finished(*state);
    }

    // A single call's end as its answer shows it: from the register's thread, or from the
    // journal for a replay.
    struct CallEnd {
        std::string Register, Batch, Name;
        StepState State = StepState::InDoubt;
        std::optional<AttemptOutcome> Outcome;
        std::int64_t Attempts = 0;
        json Record;
        std::uint32_t StopOnFlags = 0;
        json Resolved, Resolution;  // null unless it was resolved
    };

    static CallEnd CallEndOf(const std::string& id, BatchEnd&& end) {
        StepEnd& step = end.Last;
        return {std::move(end.Register), id, std::move(step.Name), step.State, step.Outcome, step.Attempts,
                std::move(step.Record), end.StopOnFlags, nullptr, nullptr};
    }

    static CallEnd CallEndOf(const std::string& id, const json& view) {
        const json& step = view["steps"][0];
        CallEnd out{view["register"].get<std::string>(), id, step["name"].get<std::string>(),
                    ParseStepState(step["state"].get<std::string>()).value_or(StepState::InDoubt),
                    step["outcome"].is_string() ? ParseOutcome(step["outcome"].get<std::string>()) : std::nullopt,
                    step["attempts"].get<std::int64_t>(), step["record"], StopFlagsOf(view), nullptr, nullptr};
        if (view.contains("resolved")) {
            out.Resolved = view["resolved"];
            out.Resolution = view["resolution"];
        }
        return out;
    }

    // A call that is waited for from its acceptance: answered from what the register's
    // thread knows at its end; from the journal only when the wait ended without it.
    void AnswerAcceptedCall(const std::string& id, Completion::Wait& wait, httplib::Response& res) {
        std::optional<BatchEnd> end =
            wait.Until(std::chrono::steady_clock::now() + CallWait, false, [&] { return BatchEnded(id); });
        if (end) return ReplyCall(CallEndOf(id, std::move(*end)), res);
        AnswerCallFromJournal(id, res);
    }

    void AnswerCall(const std::string& id, httplib::Response& res) {
        WaitFor(id, CallWait);
        AnswerCallFromJournal(id, res);
    }

    void AnswerCallFromJournal(const std::string& id, httplib::Response& res) {
        const std::optional<json> b = BatchView(id);
        if (!b) return UnknownBatch(res, id);
        if (!Finished((*b)["state"])) {
            // At shutdown, or still held behind a batch in doubt: the call stays queued.
            res.set_header("Location", "/v1/batches/" + id);
            return Reply(res, 202, *b);
        }
        ReplyCall(CallEndOf(id, *b), res);
    }

    void ReplyCall(CallEnd end, httplib::Response& res) {
        json body = end.Record.is_object() ? std::move(end.Record) : json::object();
        body["call"] = end.Name;
        body["register"] = end.Register;
        body["batch"] = end.Batch;
        body["attempts"] = end.Attempts;
        body["state"] = StateName(end.State);
        body["outcome"] = StateName(end.State);
        if (end.Outcome) body["outcome"] = OutcomeName(*end.Outcome);
        if (!end.Resolved.is_null()) {
            body["resolved"] = end.Resolved;
            body["resolution"] = end.Resolution;
        }
        const int status = StatusOfStep(end.State, end.Outcome);
        if (status != 200) {
            const std::uint32_t word = body.contains("status") ? body["status"].value("word", 0u) : 0u;
            const std::string flags = Joined(FlagNamesOf(word & end.StopOnFlags));
            const std::string message = OutcomeMessage(end.Name, end.State, end.Outcome, end.Attempts, flags,
                                                       body.value("error_word_name", std::string()));
            // A call's end keeps the shape of a call's answer, whose `status` is the
            // register's: the problem's members but that one.
            const json problem = ProblemMembers(*ProblemOfStep(end.State, end.Outcome), message);
            for (const auto& [member, value] : problem.items()) {
                if (member != "status") body[member] = value;
            }
            if (Register* r = status == 503 ? Find(end.Register) : nullptr) RetryWhenUp(res, *r);
        }
        Reply(res, status, body);
    }

    static std::string Joined(const std::vector<std::string>& words) {
        std::string out;
        for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
        return out;
    }

    static std::uint32_t StopFlagsOf(const json& view) { return FlagBits(view["stop_on_flags"]); }

    // A batch just accepted, waited for from its acceptance up to `wait`: answered with the
    // view the register's thread made at its end; from the journal when the wait ended
    // without it.
    void AnswerAcceptedBatch(const std::string& id, std::chrono::milliseconds wait, Completion::Wait& w,
                             httplib::Response& res) {
        std::optional<BatchEnd> end = w.Until(std::chrono::steady_clock::now() + wait, false, [&] { return BatchEnded(id); });
        if (!end || !end->View) return AnswerBatch(id, std::chrono::milliseconds(0), res);
        ShowBatch(id, *end->View);
        Reply(res, 200, *end->View);
    }

    void AnswerBatch(const std::string& id, std::chrono::milliseconds wait, httplib::Response& res) {
        if (wait.count() > 0) WaitFor(id, wait);
        const std::optional<json> b = BatchView(id);
        if (!b) return UnknownBatch(res, id);
        if (Finished((*b)["state"])) return Reply(res, 200, *b);
        res.set_header("Location", "/v1/batches/" + id);
        Reply(res, 202, *b);
    }

    enum class Accepted { Yes, KeyTaken, JournalFailed };

    // Journals the batch and queues it. KeyTaken when the key was taken meanwhile (the
    // caller answers as a replay); JournalFailed (503 written) when the journal could not
    // take it: nothing was queued and the register is free for the next call.
    // With `wait`, it listens for the batch's end before the batch is queued; with
    // `viewAtEnd` the register's thread makes the batch's view at its end (for the answer).
    Accepted Accept(Register& r, const Posted& p, const std::string& kind, const std::vector<PreparedCall>& calls,
                    std::uint32_t stopOn, bool aheadOfHold, std::string& id, httplib::Response& res,
                    Completion::Wait* wait = nullptr, bool viewAtEnd = false) {
        id = p.Key ? *p.Key : NewId();
        NewBatch batch{id, r.Config().Id, kind, stopOn, {}};
        Job job{id, stopOn, 0, {}, {}};
        job.AheadOfHold = aheadOfHold;
        if (viewAtEnd) job.ViewAtEnd = Job::Shown{kind, {}, 0};
        for (const PreparedCall& c : calls) {
            batch.Steps.push_back({c.Name, c.ShownArgs, c.Secret});
            job.Names.push_back(c.Name);
            job.LineArgs.push_back(c.LineArgs);
            if (viewAtEnd) job.ViewAtEnd->Args.push_back(c.ShownArgs);
        }
        Claim claim(r, aheadOfHold);
        job.FirstMarked = claim.Held();
        try {
            const std::optional<double> accepted = journal_.Accept(p.Key, p.Kept, batch, job.FirstMarked);
            if (!accepted) return Accepted::KeyTaken;
            if (viewAtEnd) job.ViewAtEnd->Accepted = *accepted;
        } catch (const std::exception& e) {
            Log(LogLevel::Error, LogEvent::JournalError,
                {{"register", r.Config().Id}, {"batch", id}, {"error", e.what()}, {"message", kind + " not accepted; nothing was sent"}});
            Fail(res, Problem::JournalUnavailable,
                 kind + " not accepted: the journal cannot take it (" + e.what() + "); nothing was sent",
                 {{"register", r.Config().Id}});
            return Accepted::JournalFailed;
        }
        claim.Passed();
        if (wait) wait->Listen(id);
        // A single call's request waits for its end anyway: on an idle register it runs it.
        if (job.FirstMarked && kind == "call") r.RunClaimed(std::move(job));
        else r.Enqueue(std::move(job));
        return Accepted::Yes;
    }

    // Whether the register can take `steps` more now; the answer is written when not.
    bool Admits(Register& r, std::size_t steps, bool whileHeld, httplib::Response& res) {
        if (const std::optional<std::string> held = r.HeldBy(); held && !whileHeld) {
            Fail(res, Problem::RegisterHeld,
                 "register " + r.Config().Id + " is held: batch " + *held + " is in doubt; resolve it first (POST /v1/batches/" +
                     *held + "/resolve)",
                 {{"register", r.Config().Id}, {"held_by", *held}});
            return false;
        }
        if (!r.Accepting()) {
            RetryWhenUp(res, r);
            const std::string state = r.State();
            Fail(res, Problem::RegisterUnavailable, "register " + r.Config().Id + " is " + state,
                 {{"register", r.Config().Id}, {"state", state}});
            return false;
        }
        if (!r.Room(steps)) {
            SetRetryAfter(res, RetryAfterFullQueue);
            Fail(res, Problem::QueueFull,
                 "register " + r.Config().Id + ": its queue is full (" + std::to_string(MaxQueuedSteps) +
                     " steps); try again later",
                 {{"register", r.Config().Id}});
            return false;
        }
        return true;
    }

    void PostCall(const httplib::Request& req, httplib::Response& res) {
        const std::string regId = req.matches[1], name = req.matches[2];
        Register* r = Find(regId);
        if (!r) return UnknownRegister(res, regId);
        const std::string whileHeldText = req.has_param("while_held") ? req.get_param_value("while_held") : "false";
        if (whileHeldText != "true" && whileHeldText != "false")
            return Fail(res, Problem::InvalidQuery, name + ": while_held must be true or false",
                        {{"call", name}, {"parameter", "while_held"}});
        const bool whileHeld = whileHeldText == "true";
        Posted p;
        if (!ReadPost(req, res, name, p)) return;
        for (const auto& [k, v] : p.Body.items()) {
            if (k != "args") return Fail(res, Problem::InvalidBody, name + ": unknown field " + k + " (only args)", {{"call", name}});
        }
        Checked checked = CheckCall(name, p.Body.contains("args") ? p.Body["args"] : json());
        if (checked.Status == 404) return Fail(res, Problem::UnknownCall, checked.Error, {{"call", name}});
        if (checked.Status != 200) return Fail(res, Problem::InvalidArguments, checked.Error, ArgumentsAtFault(name, checked));
        const auto replay = [&](const std::string& id) { AnswerCall(id, res); };
        if (Replayed(p, req, res, replay)) return;
        if (!Admits(*r, 1, whileHeld, res)) return;
        std::string id;
        // Ahead of the queue only while it is held: otherwise the call takes its turn.
        const bool ahead = whileHeld && r->HeldBy().has_value();
        Completion::Wait wait(completion_);
        switch (Accept(*r, p, "call", {checked.Call}, RefusalFlags(), ahead, id, res, &wait)) {
            case Accepted::JournalFailed:
                return;
            case Accepted::KeyTaken:
                if (!Replayed(p, req, res, replay))
                    Fail(res, Problem::IdempotencyKeyInUse, "Idempotency-Key " + *p.Key + " is in use");
                return;
            case Accepted::Yes:
                break;
        }
        AnswerAcceptedCall(id, wait, res);
    }

    // The call and the parameter at fault, where known.
    static json ArgumentsAtFault(const std::string& name, const Checked& checked) {
        json where = {{"call", name}};
        if (!checked.Parameter.empty()) where["parameter"] = checked.Parameter;
        return where;
    }

    void PostBatch(const httplib::Request& req, httplib::Response& res) {
        const std::string regId = req.matches[1];
        Register* r = Find(regId);
        if (!r) return UnknownRegister(res, regId);
        std::int64_t waitMs = 0;
        if (!NumberParam(req, "wait", 0, 0, 9999999, waitMs))
            return Fail(res, Problem::InvalidQuery, "batch: wait must be milliseconds, at most 9999999", {{"parameter", "wait"}});
        const std::chrono::milliseconds wait{waitMs};
        Posted p;
        if (!ReadPost(req, res, "batch", p)) return;
        const json& body = p.Body;
        for (const auto& [k, v] : body.items()) {
            if (k != "calls" && k != "stop_on_flags") return Fail(res, Problem::InvalidBody, "batch: unknown field " + k);
        }
        if (!body.contains("calls") || !body["calls"].is_array() || body["calls"].empty() ||
            body["calls"].size() > MaxCalls)
            return Fail(res, Problem::InvalidBody, "batch: calls must be a list of 1 to " + std::to_string(MaxCalls) + " calls");
        std::uint32_t stopOn = RefusalFlags();
        if (body.contains("stop_on_flags")) {
            if (!body["stop_on_flags"].is_array())
                return Fail(res, Problem::InvalidBody, "batch: stop_on_flags must be a list of flag names");
            for (const json& f : body["stop_on_flags"]) {
                if (!f.is_string() || !KnownFlag(f.get<std::string>()))
                    return Fail(res, Problem::InvalidBody,
                                "batch: stop_on_flags: " + JsonText(f) + " is not a device flag (S0.B0 ...)");
            }
            stopOn = FlagBits(body["stop_on_flags"]);
        }
        std::vector<PreparedCall> calls;
        for (std::size_t i = 0; i < body["calls"].size(); ++i) {
            const json& c = body["calls"][i];
            const std::string where = "batch: calls[" + std::to_string(i) + "]";
            if (!c.is_object() || !c.contains("name") || !c["name"].is_string())
                return Fail(res, Problem::InvalidBody, where + ": each call needs a name", {{"step", i}});
            for (const auto& [k, v] : c.items()) {
                if (k != "name" && k != "args") return Fail(res, Problem::InvalidBody, where + ": unknown field " + k, {{"step", i}});
            }
            Checked checked = CheckCall(c["name"], c.contains("args") ? c["args"] : json());
            if (checked.Status != 200) {
                // Within a batch an unknown call is a mistake of the body, not a missing resource.
                json at = ArgumentsAtFault(c["name"], checked);
                at["step"] = i;
                return Fail(res, checked.Status == 404 ? Problem::InvalidBody : Problem::InvalidArguments,
                            where + ": " + checked.Error, at);
            }
            calls.push_back(std::move(checked.Call));
        }
        const auto replay = [&](const std::string& id) { AnswerBatch(id, wait, res); };
        if (Replayed(p, req, res, replay)) return;
        if (!Admits(*r, calls.size(), false, res)) return;
        std::string id;
        Completion::Wait ending(completion_);
        const bool waits = wait.count() > 0;
        switch (Accept(*r, p, "batch", calls, stopOn, false, id, res, waits ? &ending : nullptr, waits)) {
            case Accepted::JournalFailed:
                return;
            case Accepted::KeyTaken:
                if (!Replayed(p, req, res, replay)) Fail(res, Problem::IdempotencyKeyInUse, "batch " + id + " exists", {{"batch", id}});
                return;
            case Accepted::Yes:
                break;
        }
        if (waits) return AnswerAcceptedBatch(id, wait, ending, res);
        AnswerBatch(id, wait, res);
    }

    // What a resolve body says: {"as": "done"|"stopped"} for the whole batch, or
    // {"ran_through": K, "then": "stop"|"continue"}, either with an optional "note".
    struct ResolveBody {
        std::optional<BatchState> As;
        std::size_t RanThrough = 0;
        Then After = Then::Stop;
        std::string Note;
    };

    static std::optional<std::string> ReadResolve(const json& body, ResolveBody& out) {
        const std::string forms = "resolve: the body is {\"ran_through\": K, \"then\": \"stop\" or \"continue\", "
                                  "\"note\": \"...\"} or {\"as\": \"done\" or \"stopped\"}";
        for (const auto& [k, v] : body.items()) {
            if (k != "as" && k != "ran_through" && k != "then" && k != "note") return forms + "; unknown field " + k;
        }
        if (body.contains("note")) {
            if (!body["note"].is_string()) return std::string("resolve: note must be a text");
            out.Note = body["note"].get<std::string>();
            if (out.Note.size() > MaxNote) return "resolve: note over " + std::to_string(MaxNote) + " bytes";
        }
        if (body.contains("as")) {
            const json& as = body["as"];
            if (body.contains("ran_through") || body.contains("then")) return forms;
            const std::optional<BatchState> state = as.is_string() ? ParseBatchState(as.get<std::string>()) : std::nullopt;
            if (state != BatchState::Done && state != BatchState::Stopped) return forms;
            out.As = state;
            return std::nullopt;
        }
        if (!body.contains("ran_through") || !body["ran_through"].is_number_integer() ||
            body["ran_through"].get<std::int64_t>() < 0)
            return forms + "; ran_through must be a step number (0 or more)";
        out.RanThrough = static_cast<std::size_t>(std::min<std::int64_t>(body["ran_through"].get<std::int64_t>(), 1 << 20));
        const std::optional<Then> then =
            body.contains("then") && body["then"].is_string() ? ParseThen(body["then"].get<std::string>()) : std::nullopt;
        if (!then) return forms + "; then must be \"stop\" or \"continue\"";
        out.After = *then;
        return std::nullopt;
    }

    // The word "resolved" shows: the whole-batch form's state, or what the per-step form did.
    static std::string ResolvedWord(const ResolveBody& body, const Resolved& result) {
        if (body.As) return std::string(StateName(*body.As));
        return result.State == BatchState::Running ? "continued" : std::string(StateName(result.State));
    }

    // Whether the batch was resolved just so already: saying it again changes nothing.
    static bool SameResolution(const json& view, const ResolveBody& body) {
        if (!view.contains("resolution")) return false;
        const json& r = view["resolution"];
        const std::string then = r.value("then", "");
        if (body.As) return view.value("resolved", "") == StateName(*body.As) && (then == "stop" || then.empty());
        return r["ran_through"].is_number() && r["ran_through"].get<std::size_t>() == body.RanThrough &&
               then == ThenName(body.After);
    }

    void Resolve(const httplib::Request& req, httplib::Response& res) {
        const std::string id = req.matches[1];
        Posted p;
        if (!ReadPost(req, res, "resolve", p)) return;
        const auto replay = [&](const std::string& batch) {
            const std::optional<json> b = BatchView(batch);
            if (b) Reply(res, 200, *b);
            else UnknownBatch(res, batch);
        };
        ResolveBody body;
        if (const std::optional<std::string> problem = ReadResolve(p.Body, body))
            return Fail(res, Problem::InvalidBody, *problem, {{"batch", id}});
        try {
            if (Replayed(p, req, res, replay)) return;
            const std::optional<json> view = BatchView(id);
            if (!view) return UnknownBatch(res, id);
            const std::string state = (*view)["state"];
            if (state != StateName(BatchState::InDoubt)) {
                if (SameResolution(*view, body)) return Reply(res, 200, *view);
                return Fail(res, Problem::BatchNotInDoubt, "resolve: batch " + id + " is " + state + ", not in doubt",
                            {{"batch", id}, {"state", state}});
            }
            const std::vector<StepState> steps = journal_.StepStates(id);
            Resolution said{body.RanThrough, body.After, body.As};
            if (body.As) {
                // The whole-batch form: done says the step in doubt ran, stopped that it did not.
                const auto doubt = std::find(steps.begin(), steps.end(), StepState::InDoubt);
                said.RanThrough = static_cast<std::size_t>(doubt - steps.begin()) + (*body.As == BatchState::Done ? 1 : 0);
            }
            const ResolveCheck check = ecrlinkd::Resolve(steps, said);
            if (!check.Result)
                return Fail(res, Problem::InvalidResolution, "resolve: batch " + id + ": " + check.Error, {{"batch", id}});
            const Resolved& result = *check.Result;
            Register* r = Find((*view)["register"]);
            std::optional<Job> goesOn;
            if (result.State == BatchState::Running) {
                goesOn = ContinuedJob(id, result.NextStep, r, res);
                if (!goesOn) return;
            }
            if (!journal_.Resolve(id, result, said, ResolvedWord(body, result), body.Note)) {
                return Fail(res, Problem::BatchNotInDoubt, "resolve: batch " + id + " is no longer in doubt", {{"batch", id}});
            }
            if (p.Key) journal_.RecordRequest(*p.Key, p.Kept, id, "resolve");
            if (r) {
                if (goesOn) r->Enqueue(std::move(*goesOn));
                r->Release(id);
            }
            events_.Publish("batch", {{"register", (*view)["register"]}, {"batch", id}, {"state", StateName(result.State)},
                                      {"resolved", true}});
            replay(id);
        } catch (const std::exception& e) {
            Log(LogLevel::Error, LogEvent::JournalError,
                {{"batch", id}, {"error", e.what()}, {"message", "a resolution was not recorded"}});
            Fail(res, Problem::JournalUnavailable, "resolve: the journal cannot record it (" + std::string(e.what()) + ")",
                 {{"batch", id}});
        }
    }

    // The rest of a resolved batch, to run ahead of the held queue; nullopt (answer
    // written) when it cannot go on.
    std::optional<Job> ContinuedJob(const std::string& id, std::size_t first, Register* r, httplib::Response& res) {
        const std::optional<Resumable> b = journal_.Loaded(id);
        if (!b || !r) {
            Fail(res, Problem::BatchCannotContinue, "resolve: batch " + id + " cannot go on: its register is not configured",
                 {{"batch", id}});
            return std::nullopt;
        }
        Job job{id, b->StopOnFlags, first, {}, {}};
        job.AheadOfHold = true;
        for (std::size_t i = 0; i < b->Steps.size(); ++i) {
            if (i >= first && b->Steps[i].Secret) {
                Fail(res, Problem::BatchCannotContinue,
                     "resolve: batch " + id + " cannot go on: step " + std::to_string(i) +
                         " carries passwords, which the journal keeps masked; resolve with \"then\": \"stop\" and send the "
                         "rest anew",
                     {{"batch", id}, {"step", i}});
                return std::nullopt;
            }
            job.Names.push_back(b->Steps[i].Name);
            job.LineArgs.push_back(b->Steps[i].ShownArgs);
        }
        return job;
    }

    const ServiceConfig& config_;
    // The catalogue as /v1/calls serves it, with the profile's members in the file's order.
    const ordered_json calls_ =
        config_.RegisterProfile ? WithProfile(Catalogue(), *config_.RegisterProfile) : ordered_json(Catalogue());
    const double startedAt_ =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::chrono::steady_clock::time_point startedSteady_ = std::chrono::steady_clock::now();
    std::string listen_;  // HOST:PORT as bound
    Journal journal_;
    Events events_;
    Completion completion_;
    Shared shared_;
    std::vector<std::unique_ptr<Register>> registers_;
    RequestCounter requests_;
    Http server_;
    std::unique_ptr<Shipper> shipper_;  // with --upstream
};

}  // namespace

int Serve(const ServiceConfig& config) {
    try {
        Service service(config);
        return service.Run();
    } catch (const std::exception& e) {
        Log(LogLevel::Error, LogEvent::ServiceFailed, {{"error", e.what()}});
        return 1;
    }
}

}  // namespace ecrlinkd
