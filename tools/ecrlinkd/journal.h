// The write-ahead journal: every accepted request, batch and call step, in one SQLite
// file (WAL). A step is recorded as being sent before it goes to the register and its
// outcome after, so a restart knows what may have run. What is sent, and every request
// and key, is on disk when its write returns: its commit is followed by a sync of the WAL
// (the fdatasync synchronous=FULL makes inside the commit, made here outside the writer,
// so that other registers' commits go on meanwhile). A step's outcome that ends its batch
// returns at its commit, and is on disk with the next sync or the journal's own flush
// within a few milliseconds: until then a power loss takes the step back to "sending",
// which the next start finds in doubt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_rules.h"
#include "platform.h"

struct sqlite3;
struct sqlite3_file;

namespace ecrlinkd {

class KeptStatements;

using nlohmann::json;

// Whether a batch state read from the journal is an end (unknown words are not).
bool Finished(const std::string& batchState);

// Seconds since 1970, as the journal writes times.
double WallClock();

// A batch and one of its steps as Journal::Batch shows them (times in seconds since 1970,
// null when not yet; the arguments with secrets masked): one shape, whether read back
// from the journal or made by the register's thread as the batch ends.
json BatchViewOf(const std::string& id, const std::string& registerId, const std::string& kind, const std::string& state,
                 std::int64_t stopOnFlags, double created, json ended);
json StepViewOf(std::int64_t index, const std::string& name, json args, const std::string& state, std::int64_t attempts,
                json record, json started, json ended, json outcome);

struct NewStep {
    std::string Name;
    json ShownArgs;
    bool Secret = false;
};

struct NewBatch {
    std::string Id;
    std::string Register;
    std::string Kind;  // "call" or "batch"
    std::uint32_t StopOnFlags = 0;
    std::vector<NewStep> Steps;
};

// A batch that was accepted and had nothing in flight when the service stopped.
struct Resumable {
    std::string Id;
    std::string Register;
    std::uint32_t StopOnFlags = 0;
    std::size_t FirstStep = 0;
    std::vector<NewStep> Steps;  // all of them; secrets masked
};

// What the journal keeps of a request with an Idempotency-Key: the keyed digest of its
// whole canonical form, which a replay must match, and that form with secrets masked.
struct KeptRequest {
    std::string Digest;
    std::string Shown;
};

// The schema version this build writes (PRAGMA user_version); a journal of a later one is
// refused, an earlier one brought up to it step by step.
extern const int JournalVersion;

// The batches changed since the central database's last acknowledgement, each as it is
// now, oldest change first: rows for the central tables (times in seconds since 1970,
// arguments with secrets masked as the journal keeps them). `Last` is the newest change
// among them, the revision every row carries.
struct Shipment {
    json Batches = json::array();
    json Steps = json::array();
    std::int64_t Last = 0;
};

// What is not yet acknowledged: rows (batches and their steps) and the time of the oldest
// change among them (0 when there is none).
struct ShipBacklog {
    std::int64_t Rows = 0;
    double Oldest = 0;
};

// Which call steps a listing takes: of a register (all when empty), after the entry
// `Since`, of the batches accepted from `From` (included) to `To` (not included), seconds
// since 1970. Without `Since` a limited listing takes the newest `Limit`; oldest first
// either way.
struct EntryFilter {
    std::string Register;
    std::int64_t Since = 0;
    int Limit = -1;  // -1: no limit
    double From = 0;
    double To = 1e18;
};

// One entry as GET /v1/journal shows it: seq, register, batch, kind, accepted (the
// batch's), index, name, args (secrets masked), state, attempts, record, started, ended,
// outcome, resolved.
using EachEntry = std::function<void(json entry)>;

// A journal read by another process while the service runs: opened read-only, without the
// journal's lock (WAL lets it read alongside the writer). Throws std::runtime_error when
// it cannot be opened or is of a later version.
class JournalFile {
public:
    explicit JournalFile(const std::string& path);
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;
    // Every step of the batches accepted from `from` to `to`, by batch in the order they
    // were accepted, each batch's steps in order.
    void Steps(double from, double to, const EachEntry& each);

private:
    std::string path_;
    sqlite3* db_ = nullptr;
    int version_ = 0;
};

class Journal {
public:
    // Takes the journal's lock (J-lock) first, and refuses a journal of zero bytes or of a
    // later version; throws std::runtime_error saying which. An earlier journal is brought
    // up to this version. `keep` is how long a finished batch stays (0: for ever).
    explicit Journal(const std::string& path, std::chrono::hours keep = std::chrono::hours(0));
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The keyed digest (HMAC-SHA256, hex) of a request's canonical form, with the key this
    // journal made when it was new.
    std::string Digest(const std::string& canonical) const;
    // Whether the journal's path still names the file open (and its lock file the one
    // locked): looked at by CheckFile, which says on stderr when that changes; Lost gives
    // the reason while it does not.
    void CheckFile();
    std::optional<std::string> Lost();

    struct StoredRequest {
        std::string Digest;
        std::string Batch;
        std::string Kind;
    };
    std::optional<StoredRequest> FindRequest(const std::string& key);
    // Records the request (when it has a key) and its batch with every step pending, in
    // one transaction; with firstSending the first step is recorded as going out in the
    // same commit (the register is idle and takes it at once). False when the key was
    // taken meanwhile, else the time it was accepted (the batch's "created", and the first
    // step's "started" with firstSending).
    std::optional<double> Accept(const std::optional<std::string>& key, const KeptRequest& request,
                                 const NewBatch& batch, bool firstSending = false);
    // A request that refers to an existing batch (resolve). False when the key is taken.
    bool RecordRequest(const std::string& key, const KeptRequest& request, const std::string& batch,
                       const std::string& kind);

    void SetBatchState(const std::string& id, ecrlinkd::BatchState state);
    // The batch is running and this step is going out, in one commit; the step's "started".
    double StepSending(const std::string& id, std::size_t index);
    // A step recorded as going out that never reached the worker is pending again.
    void StepUnsent(const std::string& id, std::size_t index);
    void StepAttempt(const std::string& id, std::size_t index, int attempts, const json& record,
                     AttemptOutcome outcome);
    // The step's end (its state, the last attempt's outcome and record) and, when it ends
    // the batch, the batch's state (and the steps left out), or else with nextSending the
    // next step going out: one commit. Synced at once only with nextSending; otherwise on
    // disk within a few milliseconds, and a power loss before takes the step back to
    // "sending" (in doubt at the next start), never to pending. Returns the step's "ended"
    // (the batch's too when it ends, and the next step's "started" with nextSending).
    double StepFinished(const std::string& id, std::size_t index, int attempts, const json& record,
                      StepState state, AttemptOutcome outcome, std::optional<ecrlinkd::BatchState> batchEnd = std::nullopt,
                      bool nextSending = false);
    void SkipRest(const std::string& id, std::size_t firstSkipped);
    // The steps' states of a batch, in order (empty when there is no such batch).
    std::vector<StepState> StepStates(const std::string& id);
    // Records a resolution of a batch in doubt: the steps' new states, the batch's, and
    // what was said (K, then, note) with the time. `word` is what "resolved" shows.
    // False when the batch is no longer in doubt.
    bool Resolve(const std::string& id, const Resolved& result, const Resolution& said, const std::string& word,
                 const std::string& note);
    // A batch as a resolution lets it go on: its steps (secrets masked) and the first
    // one pending.
    std::optional<Resumable> Loaded(const std::string& id);
    // The batches in doubt, oldest first, with their registers: each holds its register.
    std::vector<std::pair<std::string, std::string>> Doubts();

    std::optional<std::string> BatchState(const std::string& id);
    std::optional<json> Batch(const std::string& id);
    json Entries(const EntryFilter& filter);
    // The newest `limit` batches in that state (any state when empty), oldest first.
    std::vector<std::string> BatchIds(const std::string& state, const std::string& registerId, int limit);

    // Counts this start in the journal and returns the count (1 for a new journal): the
    // event feed numbers its events above every number of the starts before.
    std::uint64_t NextStart();

    // At start: steps sent without an outcome and their batches become in doubt; the
    // batches that can go on are returned in the order they were accepted.
    std::vector<Resumable> Recover();

    // Makes every commit so far durable now (the step outcomes committed without a sync).
    void Flush();

    // Housekeeping, called about once a second: flushes first, then does something only
    // while nothing is being written: prunes the finished batches past the retention with their steps and keys
    // (never one in doubt, queued or running), a few dozen batches a transaction, gives
    // their pages back to the file system and empties the WAL.
    void Tidy();

    // Shipping to a central database, on the shipper's own connection: at most `limit`
    // batches changed after the last acknowledged change; the acknowledgement of
    // everything up to `change`, held in memory only (Acknowledged) or also recorded in
    // the file (Shipped); what is left. An acknowledgement not recorded is shipped again
    // after a restart, which changes nothing centrally. While HoldUnshipped is set, Tidy
    // prunes no batch whose last change is not recorded as acknowledged.
    // Whether every change is numbered for shipping (the triggers of the change order):
    // only while the journal ships, since they cost each write. Turned on again, every
    // batch is numbered anew and ships again.
    void KeepChangeOrder(bool keep);
    Shipment Unshipped(int limit);
    void Acknowledged(std::int64_t change);
    void Shipped(std::int64_t change);
    ShipBacklog Backlog();
    void HoldUnshipped(bool hold) { holdUnshipped_ = hold; }

private:
    // How soon a write is on disk: when its commit returns, or with the next commit that
    // syncs or the flush after FlushAfter (a step's outcome that sends nothing after it).
    enum class Sync { Now, Soon };
    struct Pending {
        std::function<bool(sqlite3*)> Op;  // false: undo it
        Sync When = Sync::Now;
        bool Kept = false;
        std::uint64_t Commit = 0;  // the number of the commit that took it
        std::exception_ptr Error;
        bool Finished = false;  // under queueLock_
    };
    bool Write(std::function<bool(sqlite3*)> op, Sync when = Sync::Now);
    // Whether the commit wrote to the WAL (a group whose writes all declined writes nothing).
    bool CommitGroup(const std::vector<Pending*>& group);
    // Under queueLock_: a commit that wrote was made (the flusher to sync it, unless its
    // writer does); and the wait until every commit up to `commit` is on disk.
    void Committed(bool forFlusher);
    void Durable(std::unique_lock<std::mutex>& g, std::uint64_t commit);
    // The WAL's own sync: every frame written before it began is on disk.
    void SyncWal();
    void FlushLoop();
    static int WalCommitted(void* self, sqlite3* db, const char* name, int pages);
    void CheckpointLoop();
    void StopCheckpointer();  // the checkpointer's thread ends, if it runs
    void Migrate(bool fresh);
    void AutoVacuum();
    // Runs `work` with the writer's connection while no write is under way or waiting;
    // false (nothing run) when one is.
    bool Alone(const std::function<void(sqlite3*)>& work);
    bool Idle();
    // The batches pruned; nullopt when a write came first and nothing was done.
    std::optional<std::size_t> PruneSome(double before);
    // Whether every free page went back.
    bool GiveBackPages(std::chrono::steady_clock::time_point until);
    bool Checkpoint();
    void TidyFailed(const std::string& why);
    // The kept statements of the writer's connection or of the reader's.
    KeptStatements& Kept(sqlite3* db);

    std::string path_;
    std::unique_ptr<FileLock> lock_;
    FileIdentity identity_;      // of the file opened, and of the lock file
    FileIdentity lockIdentity_;
    std::string digestKey_;
    std::mutex fileLock_;        // guards lost_
    std::optional<std::string> lost_;
    sqlite3* db_ = nullptr;      // written by whoever is committing
    sqlite3* reader_ = nullptr;  // everyone's reads, under readLock_
    std::mutex readLock_;
    std::unique_ptr<KeptStatements> writerKept_, readerKept_;
    std::mutex queueLock_;       // guards what follows
    std::condition_variable committed_;
    std::vector<Pending*> pending_;
    bool committing_ = false;
    std::chrono::steady_clock::time_point lastWrite_ = std::chrono::steady_clock::now();
    // The commits that wrote, how many of them a sync under way or ended takes (a sync
    // takes every one before it began), and how many are surely on disk; the oldest not
    // yet on disk since `unsyncedSince_`. The end of each sync synced_ tells.
    std::uint64_t commits_ = 0, syncStartedThrough_ = 0, syncedThrough_ = 0;
    std::chrono::steady_clock::time_point unsyncedSince_;
    std::condition_variable synced_;
    bool closing_ = false;  // the flusher ends
    // The flusher's own wake-up, so that a commit that leaves nothing to sync does not wake
    // it: given when a commit without a sync finds it waiting with nothing to do, or at the end.
    std::condition_variable flushWake_;
    bool flusherIdle_ = false;
    bool walWritten_ = false;      // by the committer: the commit under way wrote frames
    std::atomic<sqlite3_file*> wal_{nullptr};  // the writer's WAL file, from the end of the open
    std::thread flusher_;
    // The checkpointer: its own connection and thread, woken by the committer each time
    // the WAL has grown by CheckpointPages since the last checkpoint was asked for.
    sqlite3* checkpointer_ = nullptr;
    int walPages_ = 0, checkpointAt_ = 0;  // the committer's: the WAL's pages, and when to ask next
    std::mutex checkpointLock_;            // guards what follows
    std::condition_variable checkpointWake_;
    bool checkpointDue_ = false;
    bool checkpointClosing_ = false;
    std::thread checkpointThread_;
    // Tidy's own, on the one thread that calls it:
    std::chrono::hours keep_;
    std::chrono::steady_clock::time_point nextPrune_ = std::chrono::steady_clock::now();
    bool pagesToGive_ = false;  // pruned, and not every free page given back yet
    std::string tidyError_;     // the last one said on stderr
    std::atomic<bool> holdUnshipped_{false};
    std::atomic<std::int64_t> acknowledged_{0};  // the newest change the central database has
    std::mutex shipLock_;         // guards shipReader_
    sqlite3* shipReader_ = nullptr;  // the shipper's reads, opened at its first
};

}  // namespace ecrlinkd
