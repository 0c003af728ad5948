#include "journal.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#include "log.h"

namespace ecrlinkd {

// The statements of every call, prepared once for a connection and kept
// (SQLITE_PREPARE_PERSISTENT) instead of being prepared anew each time. Used only by
// whoever holds the connection: the writer's by the thread committing, the reader's
// under its lock.
class KeptStatements {
public:
    explicit KeptStatements(sqlite3* db) : db_(db) {}
    ~KeptStatements() {
        for (const auto& [sql, stmt] : kept_) sqlite3_finalize(stmt);
    }
    KeptStatements(const KeptStatements&) = delete;
    KeptStatements& operator=(const KeptStatements&) = delete;
    sqlite3* Db() const { return db_; }
    sqlite3_stmt* Get(const char* sql) {
        auto it = kept_.find(sql);
        if (it != kept_.end()) return it->second;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("journal: ") + sqlite3_errmsg(db_));
        kept_.emplace(sql, stmt);
        return stmt;
    }

private:
    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> kept_;
};

namespace {

// A request's body is kept with its secrets masked; `digest` is what a replay must match.
constexpr const char* Schema = R"sql(
CREATE TABLE IF NOT EXISTS requests (
  key TEXT PRIMARY KEY, body TEXT NOT NULL, batch TEXT NOT NULL, kind TEXT NOT NULL,
  created REAL NOT NULL, digest TEXT);
CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS batches (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, register TEXT NOT NULL,
  kind TEXT NOT NULL, state TEXT NOT NULL, stop_on_flags INTEGER NOT NULL,
  resolved TEXT, created REAL NOT NULL, ended REAL);
CREATE TABLE IF NOT EXISTS steps (
  seq INTEGER PRIMARY KEY AUTOINCREMENT, batch TEXT NOT NULL, idx INTEGER NOT NULL,
  name TEXT NOT NULL, args TEXT NOT NULL, secret INTEGER NOT NULL, state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, record TEXT, started REAL, ended REAL,
  UNIQUE (batch, idx));
)sql";

// One prepared statement, its values bound in order: made for this use, or a kept one,
// which is reset for its next use when this one ends (so that no read stays open).
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("journal: ") + sqlite3_errmsg(db));
    }
    Statement(KeptStatements& kept, const char* sql) : db_(kept.Db()), stmt_(kept.Get(sql)), kept_(true) {}
    ~Statement() {
        if (!kept_) {
            sqlite3_finalize(stmt_);
            return;
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    template <typename... T>
    Statement& Bind(const T&... values) {
        int i = 0;
        (BindOne(++i, values), ...);
        return *this;
    }
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw std::runtime_error(std::string("journal: ") + sqlite3_errmsg(db_));
    }
    // SQLITE_CONSTRAINT instead of an exception, for inserts that may meet a taken key.
    bool Insert() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE) return true;
        if ((rc & 0xFF) == SQLITE_CONSTRAINT) return false;
        throw std::runtime_error(std::string("journal: ") + sqlite3_errmsg(db_));
    }
    std::string Text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p) : std::string();
    }
    bool Null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    sqlite3_stmt* Raw() const { return stmt_; }
    Statement& BindBlob(int i, const std::string& bytes) {
        sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    double Real(int col) const { return sqlite3_column_double(stmt_, col); }

private:
    void BindOne(int i, const std::string& v) { sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void BindOne(int i, const char* v) { sqlite3_bind_text(stmt_, i, v, -1, SQLITE_TRANSIENT); }
    void BindOne(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
    void BindOne(int i, int v) { sqlite3_bind_int64(stmt_, i, v); }
    // One for every unsigned type: std::size_t is std::uint32_t on 32-bit targets.
    template <typename U>
        requires std::is_unsigned_v<U>
    void BindOne(int i, U v) { sqlite3_bind_int64(stmt_, i, static_cast<std::int64_t>(v)); }
    void BindOne(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
    void BindOne(int i, std::nullptr_t) { sqlite3_bind_null(stmt_, i); }
    void BindOne(int i, const std::optional<double>& v) { v ? BindOne(i, *v) : BindOne(i, nullptr); }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;
};

json OrNull(const Statement& s, int col) { return s.Null(col) ? json(nullptr) : json(s.Real(col)); }

std::string Word(StepState s) { return std::string(StateName(s)); }
std::string Word(BatchState s) { return std::string(StateName(s)); }

// Columns added after the first journals were written: a journal without them gets them.
constexpr std::pair<const char*, const char*> AddedColumns[] = {
    {"steps", "outcome TEXT"},          {"batches", "ran_through INTEGER"}, {"batches", "resolved_then TEXT"},
    {"batches", "resolved_note TEXT"}, {"batches", "resolved_at REAL"}, {"requests", "digest TEXT"},
};

bool HasColumn(sqlite3* db, const std::string& table, const std::string& column) {
    Statement s(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
    s.Bind(table, column);
    return s.Step();
}

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string why = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("journal: " + why);
    }
}

void AddMissingColumns(sqlite3* db) {
    for (const auto& [table, definition] : AddedColumns) {
        const std::string column(definition, std::string_view(definition).find(' '));
        if (HasColumn(db, table, column)) continue;
        Exec(db, (std::string("ALTER TABLE ") + table + " ADD COLUMN " + definition).c_str());
    }
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> StoredDigestKey(sqlite3* db) {
    Statement key(db, "SELECT value FROM settings WHERE name = 'digest-key'");
    if (!key.Step()) return std::nullopt;
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(key.Raw(), 0));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(key.Raw(), 0)));
}

// Version 1, the layout of the journals written before versions were kept (user_version
// 0), however old: the tables, the columns added since, and the digest key. A journal
// from before digests kept each request's whole body, secrets too: its rows get their
// digest from that body, which was the same canonical form, and keep only their path.
std::string TodaysLayout(sqlite3* db) {
    Exec(db, Schema);
    AddMissingColumns(db);
    std::optional<std::string> key = StoredDigestKey(db);
    if (!key) {
        key = RandomBytes(32);
        Statement add(db, "INSERT INTO settings (name, value) VALUES ('digest-key', ?)");
        add.BindBlob(1, *key).Step();
    }
    Statement old(db, "SELECT key, body FROM requests WHERE digest IS NULL");
    std::vector<std::pair<std::string, std::string>> rows;
    while (old.Step()) rows.emplace_back(old.Text(0), old.Text(1));
    for (const auto& [k, body] : rows) {
        Statement set(db, "UPDATE requests SET digest = ?, body = ? WHERE key = ?");
        set.Bind(Hex(HmacSha256(*key, body)), body.substr(0, body.find('\n')), k).Step();
    }
    return rows.empty() ? "" : std::to_string(rows.size()) + " requests now kept as digests";
}

// Version 2: what pruning and the listing by date look up.
std::string IndexesForRetention(sqlite3* db) {
    Exec(db, "CREATE INDEX IF NOT EXISTS batches_created ON batches (created);"
             "CREATE INDEX IF NOT EXISTS requests_batch ON requests (batch);");
    return "";
}

// Version 3: the order of changes, for shipping to a central database. Every change of a
// batch or of one of its steps gives the batch the next number of one counter (settings
// 'change') and the time (`changed`), by triggers, so that no write path has to know;
// 'shipped' is the last number the central database acknowledged. The batches already
// there are numbered in the order they were accepted, so that they ship too.
constexpr const char* ChangeOrderSql = R"sql(
ALTER TABLE batches ADD COLUMN change INTEGER NOT NULL DEFAULT 0;
ALTER TABLE batches ADD COLUMN changed REAL;
UPDATE batches SET change = seq, changed = coalesce(ended, created);
INSERT OR REPLACE INTO settings (name, value) VALUES ('change', (SELECT coalesce(max(seq), 0) FROM batches));
INSERT OR IGNORE INTO settings (name, value) VALUES ('shipped', 0);
CREATE INDEX batches_change ON batches (change);
)sql";

// The change order's triggers cost every write of a call some statements of its own, so
// they are there only while the journal ships (KeepChangeOrder).
constexpr const char* ChangeTriggersSql = R"sql(
CREATE TRIGGER IF NOT EXISTS batch_accepted AFTER INSERT ON batches BEGIN
  UPDATE settings SET value = value + 1 WHERE name = 'change';
  UPDATE batches SET change = (SELECT value FROM settings WHERE name = 'change'),
    changed = (julianday('now') - 2440587.5) * 86400.0 WHERE seq = NEW.seq;
END;
CREATE TRIGGER IF NOT EXISTS batch_changed AFTER UPDATE OF state, resolved, ended, ran_through, resolved_then, resolved_note,
  resolved_at ON batches BEGIN
  UPDATE settings SET value = value + 1 WHERE name = 'change';
  UPDATE batches SET change = (SELECT value FROM settings WHERE name = 'change'),
    changed = (julianday('now') - 2440587.5) * 86400.0 WHERE seq = NEW.seq;
END;
CREATE TRIGGER IF NOT EXISTS step_changed AFTER UPDATE ON steps BEGIN
  UPDATE settings SET value = value + 1 WHERE name = 'change';
  UPDATE batches SET change = (SELECT value FROM settings WHERE name = 'change'),
    changed = (julianday('now') - 2440587.5) * 86400.0 WHERE id = NEW.batch;
END;
)sql";
constexpr const char* DropChangeTriggersSql =
    "DROP TRIGGER IF EXISTS batch_accepted; DROP TRIGGER IF EXISTS batch_changed; DROP TRIGGER IF EXISTS step_changed;";
// Changes made while nothing numbered them are unknown: every batch gets a number above
// all before, in the order they were accepted, and so ships again (which changes nothing
// centrally where it was there already).
constexpr const char* RenumberSql = R"sql(
UPDATE batches SET change = seq + (SELECT value FROM settings WHERE name = 'change');
UPDATE settings SET value = max(value, (SELECT coalesce(max(change), 0) FROM batches)) WHERE name = 'change';
)sql";

std::string ChangeOrder(sqlite3* db) {
    Exec(db, ChangeOrderSql);
    Exec(db, ChangeTriggersSql);
    return "";
}

bool ChangeTriggersThere(sqlite3* db) {
    Statement s(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name = 'step_changed'");
    return s.Step() && s.Int(0) > 0;
}

// One step per version, in order: each brings a journal of the version before to its own,
// in one transaction with the new user_version. Text overwritten on the way is zeroed.
struct Migration {
    int To;
    std::string (*Run)(sqlite3* db);  // what to say on stderr, if anything
};
constexpr Migration Migrations[] = {
    {1, TodaysLayout},
    {2, IndexesForRetention},
    {3, ChangeOrder},
};

std::int64_t FreePages(sqlite3* db) {
    Statement s(db, "PRAGMA freelist_count");
    return s.Step() ? s.Int(0) : 0;
}

std::int64_t PageCount(sqlite3* db) {
    Statement s(db, "PRAGMA page_count");
    return s.Step() ? s.Int(0) : 0;
}

int UserVersion(sqlite3* db) {
    Statement s(db, "PRAGMA user_version");
    return s.Step() ? static_cast<int>(s.Int(0)) : 0;
}

}  // namespace

const int JournalVersion = std::end(Migrations)[-1].To;

namespace {

// Finished batches that may go: never one in doubt (nor queued or running, which are not
// finished).
constexpr BatchState Prunable[] = {BatchState::Done, BatchState::Stopped};
// At most this many batches (each with its steps and keys) a transaction, so that a call
// arriving meanwhile waits for one short commit at most.
constexpr int PruneBatches = 50;

}  // namespace

json BatchViewOf(const std::string& id, const std::string& registerId, const std::string& kind, const std::string& state,
                 std::int64_t stopOnFlags, double created, json ended) {
    return {{"id", id},       {"register", registerId},         {"kind", kind},     {"state", state},
            {"stop_on_flags_word", stopOnFlags}, {"created", created}, {"ended", std::move(ended)}};
}

json StepViewOf(std::int64_t index, const std::string& name, json args, const std::string& state, std::int64_t attempts,
                json record, json started, json ended, json outcome) {
    return {{"index", index},     {"name", name},     {"args", std::move(args)},
            {"state", state},     {"attempts", attempts}, {"record", std::move(record)},
            {"started", std::move(started)}, {"ended", std::move(ended)}, {"outcome", std::move(outcome)}};
}

bool Finished(const std::string& state) {
    const std::optional<BatchState> s = ParseBatchState(state);
    return s && Ended(*s);
}

double WallClock() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

namespace {

sqlite3* Open(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw std::runtime_error("journal " + path + ": " + why);
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// The lock is taken before anything else touches the journal's files: a second
// instance on the same journal stops here.
std::unique_ptr<FileLock> TakeLock(const std::string& path) {
    const std::string lockPath = path + "-lock";
    std::unique_ptr<FileLock> lock;
    try {
        lock = std::make_unique<FileLock>(lockPath);
    } catch (const FileLock::Held& held) {
        throw std::runtime_error("journal " + path + " is in use by process " + std::to_string(held.Holder));
    }
    // A journal of zero bytes is one whose content was lost: SQLite would take it for a
    // new one, and every Idempotency-Key it knew would run again.
    if (FileSize(path) == std::uint64_t{0})
        throw std::runtime_error(path + " is empty; remove it to start a new journal");
    // A journal made readable meanwhile is private again; SQLite makes new ones so, and
    // gives its -wal and -shm files the mode of the journal itself.
    for (const char* file : {"", "-wal", "-shm"}) {
        if (FileSize(path + file)) KeepPrivate(path + file);
    }
    return lock;
}

FileIdentity IdentityNow(const std::string& path) {
    const std::optional<FileIdentity> id = IdentityOf(path);
    if (!id) throw std::runtime_error("journal " + path + ": cannot be looked at");
    return *id;
}

// A journal of a later schema version than this build's is refused before anything is
// written to it.
int RefuseLater(sqlite3* db, const std::string& path) {
    const int version = UserVersion(db);
    if (version > JournalVersion)
        throw std::runtime_error("journal " + path + " is of schema version " + std::to_string(version) +
                                 ", written by a later ecrlinkd; this one knows versions up to " +
                                 std::to_string(JournalVersion) + ": run the later ecrlinkd, or give another --journal");
    return version;
}

// The WAL's pages go into the journal once it holds this many (SQLite's own default),
// on the checkpointer's thread; past BackstopPages, because the checkpointer could not
// catch up with the commits, the writer itself does it.
constexpr int CheckpointPages = 1000;
constexpr int BackstopPages = 4 * CheckpointPages;

// The writer's WAL file, open as long as its connection is (SQLite keeps it open in WAL
// mode); null before the connection first opened it.
sqlite3_file* WalFileOf(sqlite3* db) {
    sqlite3_file* wal = nullptr;
    const int found = sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal);
    return found == SQLITE_OK && wal && wal->pMethods ? wal : nullptr;
}

void MarkSending(KeptStatements& db, const std::string& id, std::size_t index, double at) {
    Statement batch(db, "UPDATE batches SET state = 'running' WHERE id = ? AND state <> 'running'");
    batch.Bind(id).Step();
    Statement s(db, "UPDATE steps SET state = 'sending', attempts = 1, started = ? WHERE batch = ? AND idx = ?");
    s.Bind(at, id, index).Step();
}

}  // namespace

Journal::Journal(const std::string& path, std::chrono::hours keep)
    : path_(path), lock_(TakeLock(path)), db_(Open(path)), keep_(keep) {
    try {
        identity_ = IdentityNow(path);
        lockIdentity_ = IdentityNow(lock_->Path());
        // Nothing is written to a journal of a later version: its layout is not ours.
        RefuseLater(db_, path);
        // A new file takes incremental vacuum before its first table; an existing one
        // needs a VACUUM to switch (AutoVacuum).
        const bool fresh = PageCount(db_) == 0;
        if (fresh) Exec(db_, "PRAGMA auto_vacuum=INCREMENTAL");
        Exec(db_, "PRAGMA journal_mode=WAL");
        Exec(db_, "PRAGMA synchronous=FULL");
        Migrate(fresh);
        AutoVacuum();
        // From here each write that must be on disk syncs the WAL itself (Durable). Its
        // first sync, of a file the open may just have made, also syncs its directory.
        Exec(db_, "PRAGMA synchronous=NORMAL");
        wal_ = WalFileOf(db_);
        SyncWal();
        const std::optional<std::string> key = StoredDigestKey(db_);
        if (!key) throw std::runtime_error("journal " + path + ": its digest key is missing");
        digestKey_ = *key;
        reader_ = Open(path);
        writerKept_ = std::make_unique<KeptStatements>(db_);
        readerKept_ = std::make_unique<KeptStatements>(reader_);
        checkpointer_ = Open(path);
        checkpointAt_ = CheckpointPages;
        checkpointThread_ = std::thread([this] { CheckpointLoop(); });
        sqlite3_wal_hook(db_, WalCommitted, this);
        flusher_ = std::thread([this] { FlushLoop(); });  // the last: nothing after it can fail
    } catch (...) {
        StopCheckpointer();
        readerKept_.reset();
        writerKept_.reset();
        sqlite3_close(checkpointer_);
        sqlite3_close(reader_);
        sqlite3_close(db_);
        throw;
    }
}

void Journal::Migrate(bool fresh) {
    const int from = UserVersion(db_);
    if (from >= JournalVersion) return;
    // What a step overwrites is zeroed, and the WAL that held it emptied after.
    Exec(db_, "PRAGMA secure_delete = ON");
    for (const Migration& m : Migrations) {
        if (m.To <= from) continue;
        Exec(db_, "BEGIN IMMEDIATE");
        std::string said;
        try {
            said = m.Run(db_);
            Exec(db_, ("PRAGMA user_version = " + std::to_string(m.To)).c_str());
            Exec(db_, "COMMIT");
        } catch (...) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        if (!said.empty()) Log(LogLevel::Info, LogEvent::JournalUpgraded, {{"journal", path_}, {"message", said}});
    }
    Exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
    Exec(db_, "PRAGMA secure_delete = OFF");
    if (!fresh)
        Log(LogLevel::Info, LogEvent::JournalUpgraded,
            {{"journal", path_},
             {"message", "schema version " + std::to_string(from) + ", now " + std::to_string(JournalVersion)}});
}

// A journal made before incremental vacuum is rewritten once (VACUUM, which needs free
// space of the file's size); one that cannot be is kept as it is, only not shrinking, and
// tried again at the next start.
void Journal::AutoVacuum() {
    {
        Statement mode(db_, "PRAGMA auto_vacuum");
        if (!mode.Step() || mode.Int(0) == 2) return;
    }
    try {
        Exec(db_, "PRAGMA auto_vacuum=INCREMENTAL");
        Exec(db_, "VACUUM");
        Exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
        Log(LogLevel::Info, LogEvent::JournalUpgraded,
            {{"journal", path_}, {"message", "rewritten once, so that it shrinks when pruned"}});
    } catch (const std::exception& e) {
        Log(LogLevel::Warning, LogEvent::JournalError,
            {{"journal", path_},
             {"error", std::string("cannot be rewritten to shrink when pruned (") + e.what() + "); it is used as it is"}});
    }
}

KeptStatements& Journal::Kept(sqlite3* db) { return db == db_ ? *writerKept_ : *readerKept_; }

std::string Journal::Digest(const std::string& canonical) const { return Hex(HmacSha256(digestKey_, canonical)); }

void Journal::CheckFile() {
    std::optional<std::string> why;
    if (IdentityOf(path_) != identity_)
        why = "journal " + path_ + " was deleted or replaced while in use; nothing is accepted until it is back "
              "or ecrlinkd is restarted";
    else if (IdentityOf(lock_->Path()) != lockIdentity_)
        why = "the journal's lock file " + lock_->Path() + " was deleted or replaced while in use; nothing is "
              "accepted until ecrlinkd is restarted";
    std::lock_guard<std::mutex> g(fileLock_);
    if (why != lost_) {
        if (why) Log(LogLevel::Error, LogEvent::JournalError, {{"journal", path_}, {"error", *why}});
        else Log(LogLevel::Info, LogEvent::JournalBack, {{"journal", path_}, {"message", "accepting again"}});
    }
    lost_ = why;
}

std::optional<std::string> Journal::Lost() {
    std::lock_guard<std::mutex> g(fileLock_);
    return lost_;
}

Journal::~Journal() {
    {
        std::lock_guard<std::mutex> g(queueLock_);
        closing_ = true;
    }
    committed_.notify_all();
    flushWake_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    StopCheckpointer();
    Flush();
    // The kept statements go before their connections can close.
    readerKept_.reset();
    writerKept_.reset();
    sqlite3_close(shipReader_);
    sqlite3_close(checkpointer_);
    sqlite3_close(reader_);
    sqlite3_close(db_);
}

// Every write waits for its commit. A writer that finds no commit under way makes one,
// for its own write and every one queued meanwhile, on its own thread; the writes queued
// during that commit wait for the next, made by one of their own writers. So a writer
// alone commits at once, and under load the registers share commits instead of queueing
// behind each other's, and none commits for the others for longer than one round.
//
// The commit itself does not sync (synchronous=NORMAL): a write that must be on disk when
// it returns (Sync::Now) then waits for a sync of the WAL that began after its commit,
// made outside the writer (Durable), so the next group commits while the disk syncs this
// one, and one sync takes every commit before it began. A Sync::Soon write returns at its
// commit; the flusher syncs it within FlushAfter.
bool Journal::Write(std::function<bool(sqlite3*)> op, Sync when) {
    Pending self;
    self.Op = std::move(op);
    self.When = when;
    std::unique_lock<std::mutex> g(queueLock_);
    pending_.push_back(&self);
    while (!self.Finished) {
        if (committing_) {
            committed_.wait(g);
            continue;
        }
        committing_ = true;
        std::vector<Pending*> group;
        group.swap(pending_);
        g.unlock();
        const bool wrote = CommitGroup(group);
        if (!wal_) wal_ = WalFileOf(db_);  // a journal that had not opened it before
        g.lock();
        committing_ = false;
        lastWrite_ = std::chrono::steady_clock::now();
        // A write kept that must be on disk syncs for the whole group; else the flusher.
        const bool syncs = std::any_of(group.begin(), group.end(), [](const Pending* p) { return p->When == Sync::Now && p->Kept; });
        if (wrote) Committed(!syncs);
        for (Pending* p : group) {
            p->Commit = commits_;
            p->Finished = true;
        }
        committed_.notify_all();
    }
    if (self.Error) std::rethrow_exception(self.Error);
    if (when == Sync::Now && self.Kept) Durable(g, self.Commit);
    return self.Kept;
}

void Journal::Committed(bool forFlusher) {
    if (syncedThrough_ == commits_) unsyncedSince_ = lastWrite_;
    ++commits_;
    if (forFlusher && flusherIdle_) flushWake_.notify_one();
}

// Until every commit up to `commit` is on disk: a sync that began after it is waited for;
// when none has, this thread makes one at once, for every commit so far, beside any
// under way (the disk takes syncs of one file side by side, more of them a second than
// one after the other).
void Journal::Durable(std::unique_lock<std::mutex>& g, std::uint64_t commit) {
    while (syncedThrough_ < commit) {
        if (syncStartedThrough_ >= commit) {
            synced_.wait(g);
            continue;
        }
        const std::uint64_t upTo = commits_;  // each of them wrote all its frames before
        syncStartedThrough_ = upTo;
        g.unlock();
        SyncWal();
        g.lock();
        syncedThrough_ = std::max(syncedThrough_, upTo);
        synced_.notify_all();
    }
}

bool Journal::CommitGroup(const std::vector<Pending*>& group) {
    walWritten_ = false;
    try {
        KeptStatements& db = Kept(db_);
        Statement(db, "BEGIN IMMEDIATE").Step();
        for (Pending* p : group) {
            // Each write is a savepoint of its own: one that fails or declines leaves
            // the others of the group intact.
            Statement(db, "SAVEPOINT w").Step();
            try {
                p->Kept = p->Op(db_);
            } catch (...) {
                p->Kept = false;
                p->Error = std::current_exception();
            }
            if (!p->Kept) Statement(db, "ROLLBACK TO w").Step();
            Statement(db, "RELEASE w").Step();
        }
        Statement(db, "COMMIT").Step();
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        for (Pending* p : group) {
            p->Kept = false;
            p->Error = std::current_exception();
        }
    }
    return walWritten_;
}

// The WAL file's own sync, on whichever thread: the VFS's sync of a file reads only its
// handle (the directory's sync of a new file, the one change it makes, was made at open),
// so it runs beside the writer's writes and takes every frame written before it began.
void Journal::SyncWal() {
    sqlite3_file* wal = wal_.load();
    const int synced = wal ? wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL) : SQLITE_OK;
    if (synced == SQLITE_OK) return;
    // What was answered may not be on disk, and the file system may no longer say which:
    // the service stops, and the next start finds the steps since the last sync in doubt
    // or done, whichever reached the disk.
    Log(LogLevel::Error, LogEvent::JournalError,
        {{"journal", path_}, {"error", "its write-ahead log cannot be synced (SQLite error " + std::to_string(synced) + ")"},
         {"message", "the service stops"}});
    std::_Exit(1);
}

void Journal::Flush() {
    std::unique_lock<std::mutex> g(queueLock_);
    Durable(g, commits_);
}

// Called by SQLite on the committing thread after every commit that wrote to the WAL,
// with the pages the WAL holds now.
int Journal::WalCommitted(void* self, sqlite3* db, const char* name, int pages) {
    Journal& journal = *static_cast<Journal*>(self);
    journal.walWritten_ = true;
    if (pages < journal.walPages_) journal.checkpointAt_ = CheckpointPages;  // the WAL began again
    journal.walPages_ = pages;
    if (pages >= BackstopPages) {
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= journal.checkpointAt_) {
        journal.checkpointAt_ = pages + CheckpointPages;
        {
            std::lock_guard<std::mutex> g(journal.checkpointLock_);
            journal.checkpointDue_ = true;
        }
        journal.checkpointWake_.notify_one();
    }
    return SQLITE_OK;
}

void Journal::StopCheckpointer() {
    {
        std::lock_guard<std::mutex> g(checkpointLock_);
        checkpointClosing_ = true;
    }
    checkpointWake_.notify_all();
    if (checkpointThread_.joinable()) checkpointThread_.join();
}

// A checkpoint copies the WAL's pages into the journal between two syncs, one of each
// file: done here, beside the writer, no commit waits for it. Once it has caught up
// with the commits, the next commit writes the WAL from its beginning again, where a
// sync costs less than one of a file that grows.
void Journal::CheckpointLoop() {
    std::unique_lock<std::mutex> g(checkpointLock_);
    while (true) {
        checkpointWake_.wait(g, [&] { return checkpointDue_ || checkpointClosing_; });
        if (checkpointClosing_) return;
        checkpointDue_ = false;
        g.unlock();
        sqlite3_wal_checkpoint_v2(checkpointer_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        g.lock();
    }
}

namespace {

// A commit without a sync is on disk this long after it at the latest (plus the sync's own
// time), unless a commit that syncs comes first.
constexpr auto FlushAfter = std::chrono::milliseconds(4);

}  // namespace

void Journal::FlushLoop() {
    std::unique_lock<std::mutex> g(queueLock_);
    while (!closing_) {
        if (syncedThrough_ == commits_) {
            flusherIdle_ = true;
            flushWake_.wait(g);
            flusherIdle_ = false;
            continue;
        }
        // A commit that syncs meanwhile takes this one with it: then there is nothing to
        // do when it is due. One under way at that time is waited for by Flush.
        const auto due = unsyncedSince_ + FlushAfter;
        if (std::chrono::steady_clock::now() < due) {
            flushWake_.wait_until(g, due);
            continue;
        }
        g.unlock();
        Flush();
        g.lock();
    }
}

std::optional<Journal::StoredRequest> Journal::FindRequest(const std::string& key) {
    std::lock_guard<std::mutex> g(readLock_);
    Statement s(*readerKept_, "SELECT digest, batch, kind FROM requests WHERE key = ?");
    s.Bind(key);
    if (!s.Step()) return std::nullopt;
    return StoredRequest{s.Text(0), s.Text(1), s.Text(2)};
}

std::optional<double> Journal::Accept(const std::optional<std::string>& key, const KeptRequest& request,
                                      const NewBatch& b, bool firstSending) {
    double now = 0;
    const bool kept = Write([&](sqlite3* db) {
        now = WallClock();
        if (key) {
            Statement r(Kept(db), "INSERT INTO requests (key, body, digest, batch, kind, created) VALUES (?, ?, ?, ?, ?, ?)");
            if (!r.Bind(*key, request.Shown, request.Digest, b.Id, b.Kind, now).Insert()) return false;
        }
        // With firstSending, written as MarkSending leaves them: running, the first step going out.
        const ecrlinkd::BatchState state = firstSending ? ecrlinkd::BatchState::Running : ecrlinkd::BatchState::Queued;
        Statement batch(Kept(db), "INSERT INTO batches (id, register, kind, state, stop_on_flags, created) "
                            "VALUES (?, ?, ?, ?, ?, ?)");
        if (!batch.Bind(b.Id, b.Register, b.Kind, Word(state), b.StopOnFlags, now).Insert()) return false;
        for (std::size_t i = 0; i < b.Steps.size(); ++i) {
            Statement step(Kept(db), "INSERT INTO steps (batch, idx, name, args, secret, state, attempts, started) "
                                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
            const bool sending = firstSending && i == 0;
            step.Bind(b.Id, i, b.Steps[i].Name, b.Steps[i].ShownArgs.dump(), b.Steps[i].Secret ? 1 : 0,
                      Word(sending ? StepState::Sending : StepState::Pending), sending ? 1 : 0,
                      sending ? std::optional<double>(now) : std::nullopt)
                .Step();
        }
        return true;
    });
    return kept ? std::optional<double>(now) : std::nullopt;
}

std::uint64_t Journal::NextStart() {
    std::int64_t count = 0;
    Write([&](sqlite3* db) {
        Statement was(db, "SELECT value FROM settings WHERE name = 'starts'");
        count = (was.Step() ? was.Int(0) : 0) + 1;
        Statement now(db, "INSERT OR REPLACE INTO settings (name, value) VALUES ('starts', ?)");
        now.Bind(count).Step();
        return true;
    });
    return static_cast<std::uint64_t>(count);
}

bool Journal::RecordRequest(const std::string& key, const KeptRequest& request, const std::string& batch,
                            const std::string& kind) {
    return Write([&](sqlite3* db) {
        Statement r(Kept(db), "INSERT INTO requests (key, body, digest, batch, kind, created) VALUES (?, ?, ?, ?, ?, ?)");
        return r.Bind(key, request.Shown, request.Digest, batch, kind, WallClock()).Insert();
    });
}

void Journal::SetBatchState(const std::string& id, ecrlinkd::BatchState state) {
    Write([&](sqlite3* db) {
        Statement s(Kept(db), "UPDATE batches SET state = ?, ended = ? WHERE id = ?");
        if (Ended(state)) s.Bind(Word(state), WallClock(), id);
        else s.Bind(Word(state), nullptr, id);
        s.Step();
        return true;
    });
}

double Journal::StepSending(const std::string& id, std::size_t index) {
    double now = 0;
    Write([&](sqlite3* db) {
        now = WallClock();
        MarkSending(Kept(db), id, index, now);
        return true;
    });
    return now;
}

void Journal::StepUnsent(const std::string& id, std::size_t index) {
    Write([&](sqlite3* db) {
        Statement s(Kept(db), "UPDATE steps SET state = 'pending', attempts = 0, started = NULL "
                        "WHERE batch = ? AND idx = ? AND state = 'sending'");
        s.Bind(id, index).Step();
        if (index == 0) {
            Statement b(Kept(db), "UPDATE batches SET state = 'queued' WHERE id = ? AND state = 'running'");
            b.Bind(id).Step();
        }
        return true;
    });
}

void Journal::StepAttempt(const std::string& id, std::size_t index, int attempts, const json& record,
                          AttemptOutcome outcome) {
    // Still being sent: the repeat goes out next, and its outcome is what counts.
    Write([&](sqlite3* db) {
        Statement s(Kept(db), "UPDATE steps SET attempts = ?, record = ?, outcome = ? WHERE batch = ? AND idx = ?");
        s.Bind(attempts + 1, record.dump(), std::string(OutcomeName(outcome)), id, index).Step();
        return true;
    });
}

double Journal::StepFinished(const std::string& id, std::size_t index, int attempts, const json& record,
                             StepState state, AttemptOutcome outcome, std::optional<ecrlinkd::BatchState> batchEnd,
                             bool nextSending) {
    double now = 0;
    Write([&](sqlite3* db) {
        now = WallClock();
        Statement s(Kept(db), "UPDATE steps SET state = ?, outcome = ?, attempts = ?, record = ?, ended = ? "
                        "WHERE batch = ? AND idx = ?");
        s.Bind(Word(state), std::string(OutcomeName(outcome)), attempts, record.dump(), now, id, index).Step();
        if (batchEnd) {
            Statement rest(Kept(db), "UPDATE steps SET state = 'skipped' WHERE batch = ? AND idx > ? AND state = 'pending'");
            rest.Bind(id, index).Step();
            Statement b(Kept(db), "UPDATE batches SET state = ?, ended = ? WHERE id = ?");
            b.Bind(Word(*batchEnd), now, id).Step();
        } else if (nextSending) {
            MarkSending(Kept(db), id, index + 1, now);
        }
        return true;
    }, nextSending ? Sync::Now : Sync::Soon);
    return now;
}

void Journal::SkipRest(const std::string& id, std::size_t first) {
    Write([&](sqlite3* db) {
        Statement s(Kept(db), "UPDATE steps SET state = 'skipped' WHERE batch = ? AND idx >= ? AND state = 'pending'");
        s.Bind(id, first).Step();
        return true;
    });
}

std::vector<StepState> Journal::StepStates(const std::string& id) {
    std::lock_guard<std::mutex> g(readLock_);
    Statement s(*readerKept_, "SELECT state FROM steps WHERE batch = ? ORDER BY idx");
    s.Bind(id);
    std::vector<StepState> out;
    while (s.Step()) out.push_back(ParseStepState(s.Text(0)).value_or(StepState::Pending));
    return out;
}

bool Journal::Resolve(const std::string& id, const Resolved& result, const Resolution& said, const std::string& word,
                      const std::string& note) {
    return Write([&](sqlite3* db) {
        const double now = WallClock();
        Statement s(db, "UPDATE batches SET state = ?, resolved = ?, ran_through = ?, resolved_then = ?, "
                        "resolved_note = ?, resolved_at = ? WHERE id = ? AND state = 'in-doubt'");
        s.Bind(Word(result.State), word, said.RanThrough, std::string(ThenName(said.After)), note, now, id).Step();
        if (sqlite3_changes(db) == 0) return false;
        // A batch that goes on has not ended; one that ends, ends now.
        Statement ended(db, "UPDATE batches SET ended = ? WHERE id = ?");
        if (Ended(result.State)) ended.Bind(now, id);
        else ended.Bind(nullptr, id);
        ended.Step();
        for (std::size_t i = 0; i < result.Steps.size(); ++i) {
            Statement step(db, "UPDATE steps SET state = ? WHERE batch = ? AND idx = ? AND state <> ?");
            step.Bind(Word(result.Steps[i]), id, i, Word(result.Steps[i])).Step();
        }
        return true;
    });
}

std::vector<std::pair<std::string, std::string>> Journal::Doubts() {
    std::lock_guard<std::mutex> g(readLock_);
    Statement s(reader_, "SELECT id, register FROM batches WHERE state = 'in-doubt' ORDER BY seq");
    std::vector<std::pair<std::string, std::string>> out;
    while (s.Step()) out.emplace_back(s.Text(0), s.Text(1));
    return out;
}

std::optional<std::string> Journal::BatchState(const std::string& id) {
    std::lock_guard<std::mutex> g(readLock_);
    Statement s(*readerKept_, "SELECT state FROM batches WHERE id = ?");
    s.Bind(id);
    if (!s.Step()) return std::nullopt;
    return s.Text(0);
}

std::optional<json> Journal::Batch(const std::string& id) {
    std::lock_guard<std::mutex> g(readLock_);
    Statement b(*readerKept_, "SELECT register, kind, state, stop_on_flags, resolved, created, ended, ran_through, "
                     "resolved_then, resolved_note, resolved_at FROM batches WHERE id = ?");
    b.Bind(id);
    if (!b.Step()) return std::nullopt;
    json out = BatchViewOf(id, b.Text(0), b.Text(1), b.Text(2), b.Int(3), b.Real(5), OrNull(b, 6));
    if (!b.Null(4)) {
        out["resolved"] = b.Text(4);
        json resolution = {{"then", b.Text(8)}, {"note", b.Text(9)}, {"at", OrNull(b, 10)}};
        // A journal resolved before the per-step form kept only the word.
        resolution["ran_through"] = b.Null(7) ? json(nullptr) : json(b.Int(7));
        out["resolution"] = resolution;
    }
    json steps = json::array();
    Statement s(*readerKept_, "SELECT idx, name, args, state, attempts, record, started, ended, outcome FROM steps "
                     "WHERE batch = ? ORDER BY idx");
    s.Bind(id);
    while (s.Step()) {
        steps.push_back(StepViewOf(s.Int(0), s.Text(1), json::parse(s.Text(2)), s.Text(3), s.Int(4),
                                   s.Null(5) ? json(nullptr) : json::parse(s.Text(5)), OrNull(s, 6), OrNull(s, 7),
                                   s.Null(8) ? json(nullptr) : json(s.Text(8))));
    }
    out["steps"] = steps;
    return out;
}

std::vector<std::string> Journal::BatchIds(const std::string& state, const std::string& registerId, int limit) {
    std::lock_guard<std::mutex> g(readLock_);
    Statement s(reader_, "SELECT id FROM (SELECT id, seq FROM batches WHERE (?1 = '' OR state = ?1) "
                     "AND (?2 = '' OR register = ?2) ORDER BY seq DESC LIMIT ?3) ORDER BY seq");
    s.Bind(state, registerId, limit);
    std::vector<std::string> ids;
    while (s.Step()) ids.push_back(s.Text(0));
    return ids;
}

namespace {

// The columns of an entry, from steps s and batches b.
constexpr const char* EntryColumns =
    "SELECT s.seq, b.register, s.batch, b.kind, s.idx, s.name, s.args, s.state, s.attempts, s.record, s.started, "
    "s.ended, s.outcome, b.resolved, b.created";

json EntryOf(const Statement& s) {
    return {{"seq", s.Int(0)}, {"register", s.Text(1)}, {"batch", s.Text(2)}, {"kind", s.Text(3)},
            {"accepted", s.Real(14)}, {"index", s.Int(4)}, {"name", s.Text(5)}, {"args", json::parse(s.Text(6))},
            {"state", s.Text(7)}, {"attempts", s.Int(8)},
            {"record", s.Null(9) ? json(nullptr) : json::parse(s.Text(9))},
            {"started", OrNull(s, 10)}, {"ended", OrNull(s, 11)},
            {"outcome", s.Null(12) ? json(nullptr) : json(s.Text(12))},
            {"resolved", s.Null(13) ? json(nullptr) : json(s.Text(13))}};
}

bool WholeTime(const EntryFilter& f) { return f.From <= 0 && f.To >= 1e18; }

// The listing's statement: fixed text for each case, so that SQLite walks the steps in
// order when all times are asked for, and the batches of the days asked for otherwise.
std::string EntriesSql(const EntryFilter& f) {
    const bool newest = f.Since == 0 && f.Limit >= 0;
    std::string sql = EntryColumns;
    sql += WholeTime(f) ? " FROM steps s JOIN batches b ON b.id = s.batch"
                        : " FROM batches b CROSS JOIN steps s ON s.batch = b.id";
    sql += " WHERE s.seq > ?1 AND (?2 = '' OR b.register = ?2) AND b.created >= ?3 AND b.created < ?4";
    sql += newest ? " ORDER BY s.seq DESC LIMIT ?5" : " ORDER BY s.seq LIMIT ?5";
    return newest ? "SELECT * FROM (" + sql + ") ORDER BY seq" : sql;
}

}  // namespace

json Journal::Entries(const EntryFilter& filter) {
    std::lock_guard<std::mutex> g(readLock_);
    Statement s(reader_, EntriesSql(filter).c_str());
    s.Bind(filter.Since, filter.Register, filter.From, filter.To, filter.Limit);
    json out = json::array();
    while (s.Step()) out.push_back(EntryOf(s));
    return out;
}

JournalFile::JournalFile(const std::string& path) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("journal " + path + ": " + why);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
        version_ = RefuseLater(db_, path);
    } catch (const std::exception& e) {
        sqlite3_close(db_);
        const std::string why = e.what();
        throw std::runtime_error(why.rfind("journal ", 0) == 0 ? why : "journal " + path + ": " + why);
    }
}

JournalFile::~JournalFile() { sqlite3_close(db_); }

void JournalFile::Steps(double from, double to, const EachEntry& each) {
    try {
        Statement s(db_, (std::string(EntryColumns) +
                          " FROM batches b CROSS JOIN steps s ON s.batch = b.id WHERE b.created >= ?1 AND "
                          "b.created < ?2 ORDER BY b.created, b.seq, s.idx")
                             .c_str());
        s.Bind(from, to);
        while (s.Step()) each(EntryOf(s));
    } catch (const std::runtime_error& e) {
        // An earlier journal is brought up to date by the service's next start only.
        if (version_ >= JournalVersion) throw;
        throw std::runtime_error(std::string(e.what()) + " (journal " + path_ + " is of schema version " +
                                 std::to_string(version_) + "; ecrlinkd brings it up to date when it starts)");
    }
}

std::optional<Resumable> Journal::Loaded(const std::string& id) {
    std::lock_guard<std::mutex> g(readLock_);
    Statement b(reader_, "SELECT register, stop_on_flags FROM batches WHERE id = ?");
    b.Bind(id);
    if (!b.Step()) return std::nullopt;
    Resumable r{id, b.Text(0), static_cast<std::uint32_t>(b.Int(1)), 0, {}};
    Statement s(reader_, "SELECT name, args, secret, state FROM steps WHERE batch = ? ORDER BY idx");
    s.Bind(id);
    bool pendingSeen = false;
    while (s.Step()) {
        r.Steps.push_back({s.Text(0), json::parse(s.Text(1)), s.Int(2) != 0});
        if (!pendingSeen && s.Text(3) != "pending") ++r.FirstStep;
        else pendingSeen = true;
    }
    return r;
}

std::vector<Resumable> Journal::Recover() {
    Write([](sqlite3* db) {
        const double now = WallClock();
        Statement doubt(db, "UPDATE batches SET state = 'in-doubt', ended = ? WHERE id IN "
                            "(SELECT batch FROM steps WHERE state = 'sending')");
        doubt.Bind(now).Step();
        Statement steps(db, "UPDATE steps SET state = 'in-doubt', ended = ? WHERE state = 'sending'");
        steps.Bind(now).Step();
        return true;
    });
    std::lock_guard<std::mutex> g(readLock_);
    std::vector<Resumable> out;
    Statement b(reader_, "SELECT id, register, stop_on_flags FROM batches WHERE state IN ('queued', 'running') ORDER BY seq");
    while (b.Step()) {
        Resumable r{b.Text(0), b.Text(1), static_cast<std::uint32_t>(b.Int(2)), 0, {}};
        Statement s(reader_, "SELECT name, args, secret, state FROM steps WHERE batch = ? ORDER BY idx");
        s.Bind(r.Id);
        bool pendingSeen = false;
        while (s.Step()) {
            r.Steps.push_back({s.Text(0), json::parse(s.Text(1)), s.Int(2) != 0});
            if (!pendingSeen && s.Text(3) != "pending") ++r.FirstStep;
            else pendingSeen = true;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// ---- housekeeping ---------------------------------------------------------------

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Nothing has been written for this long: the service is idle.
constexpr auto IdleAfter = 200ms;
// What one call of Tidy may take at most, while idle.
constexpr auto TidyBudget = 250ms;
// A pass that found nothing more to prune looks again after this.
constexpr auto PruneEvery = 60s;
// The WAL is emptied when idle and this large, or after this long without a write.
constexpr std::uint64_t WalLimit = 1 << 20;
constexpr auto QuietWal = 10s;
constexpr int VacuumPages = 256;

}  // namespace

bool Journal::Alone(const std::function<void(sqlite3*)>& work) {
    std::unique_lock<std::mutex> g(queueLock_);
    if (committing_ || !pending_.empty()) return false;
    committing_ = true;
    g.unlock();
    walWritten_ = false;
    std::exception_ptr error;
    try {
        work(db_);
    } catch (...) {
        error = std::current_exception();
    }
    g.lock();
    committing_ = false;
    const bool wrote = walWritten_;
    if (wrote) {
        lastWrite_ = std::chrono::steady_clock::now();
        Committed(false);
    }
    committed_.notify_all();
    if (wrote) Durable(g, commits_);  // on disk before it returns, as every write's
    if (error) std::rethrow_exception(error);
    return true;
}

bool Journal::Idle() {
    std::lock_guard<std::mutex> g(queueLock_);
    return !committing_ && pending_.empty() && Steady::now() - lastWrite_ >= IdleAfter;
}

std::optional<std::size_t> Journal::PruneSome(double before) {
    std::size_t pruned = 0;
    const bool ran = Alone([&](sqlite3* db) {
        Exec(db, "BEGIN IMMEDIATE");
        try {
            // The same batches for each statement: the oldest accepted that ended before.
            // While shipping, a batch goes only once its last change was acknowledged.
            const std::string doomed = "SELECT id FROM batches WHERE created < ?1 AND ended < ?1 AND state IN (?2, ?3) "
                                       "AND (?5 = 0 OR change <= (SELECT value FROM settings WHERE name = 'shipped')) "
                                       "ORDER BY created LIMIT ?4";
            const int holdUnshipped = holdUnshipped_.load() ? 1 : 0;
            for (const char* table : {"steps", "requests"}) {
                Statement s(db, (std::string("DELETE FROM ") + table + " WHERE batch IN (" + doomed + ")").c_str());
                s.Bind(before, Word(Prunable[0]), Word(Prunable[1]), PruneBatches, holdUnshipped).Step();
            }
            Statement b(db, ("DELETE FROM batches WHERE id IN (" + doomed + ")").c_str());
            b.Bind(before, Word(Prunable[0]), Word(Prunable[1]), PruneBatches, holdUnshipped).Step();
            pruned = static_cast<std::size_t>(sqlite3_changes(db));
            Exec(db, "COMMIT");
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    });
    if (!ran) return std::nullopt;
    return pruned;
}

// The free pages go back to the file system a few at a time (incremental vacuum).
bool Journal::GiveBackPages(Steady::time_point until) {
    bool more = true;
    while (more && Steady::now() < until && Idle()) {
        Alone([&](sqlite3* db) {
            more = FreePages(db) > 0;
            if (more) Exec(db, ("PRAGMA incremental_vacuum(" + std::to_string(VacuumPages) + ")").c_str());
        });
    }
    return !more;
}

// The WAL's pages into the journal and the WAL cut to nothing, unless a reader (another
// process exporting, say) still needs it: then it waits for the next time, without
// holding up the writers.
bool Journal::Checkpoint() {
    bool done = false;
    Alone([&](sqlite3* db) {
        sqlite3_busy_timeout(db, 0);
        done = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
        sqlite3_busy_timeout(db, 5000);
    });
    return done;
}

void Journal::TidyFailed(const std::string& why) {
    if (why != tidyError_) Log(LogLevel::Warning, LogEvent::JournalError, {{"journal", path_}, {"error", "housekeeping: " + why}});
    tidyError_ = why;
}

void Journal::Tidy() {
    Flush();
    if (Lost()) return;
    const Steady::time_point start = Steady::now(), until = start + TidyBudget;
    bool changed = false;
    try {
        if (keep_.count() > 0 && start >= nextPrune_) {
            const double before = WallClock() - static_cast<double>(std::chrono::seconds(keep_).count());
            while (Steady::now() < until && Idle()) {
                const std::optional<std::size_t> pruned = PruneSome(before);
                if (!pruned) break;  // a write came: the next round goes on
                changed = changed || *pruned > 0;
                if (*pruned < static_cast<std::size_t>(PruneBatches)) {
                    nextPrune_ = start + PruneEvery;
                    break;
                }
            }
        }
        pagesToGive_ = pagesToGive_ || changed;
        if (pagesToGive_) {
            pagesToGive_ = !GiveBackPages(until);
            changed = true;
        }
        const std::uint64_t wal = FileSize(path_ + "-wal").value_or(0);
        bool quiet = false;
        {
            std::lock_guard<std::mutex> g(queueLock_);
            quiet = Steady::now() - lastWrite_ >= QuietWal;
        }
        if (wal > 0 && (changed || wal >= WalLimit || quiet) && Idle()) Checkpoint();
        tidyError_.clear();
    } catch (const std::exception& e) {
        nextPrune_ = start + PruneEvery;
        TidyFailed(e.what());
    }
}

// ---- shipping ---------------------------------------------------------------------

namespace {

std::int64_t ShippedChange(sqlite3* db) {
    Statement s(db, "SELECT value FROM settings WHERE name = 'shipped'");
    return s.Step() ? s.Int(0) : 0;
}

json TextOrNull(const Statement& s, int col) { return s.Null(col) ? json(nullptr) : json(s.Text(col)); }
json IntOrNull(const Statement& s, int col) { return s.Null(col) ? json(nullptr) : json(s.Int(col)); }

// The flags and fields of a step's last answer, as the export gives them.
void AnswerParts(const json& record, json& flags, json& fields) {
    flags = json(nullptr);
    fields = json(nullptr);
    if (!record.is_object()) return;
    if (record.contains("status") && record["status"].is_object() && record["status"].contains("flags"))
        flags = record["status"]["flags"];
    if (record.contains("fields") && record["fields"].is_array()) fields = record["fields"];
}

// A batch's row with its idempotency key (of the request that made it, not of a
// resolution), and its steps' rows.
void AddBatch(sqlite3* db, const Statement& b, std::int64_t revision, Shipment& out) {
    const std::string id = b.Text(0);
    json row = {{"batch", id}, {"register", b.Text(1)}, {"kind", b.Text(2)}, {"state", b.Text(3)},
                {"stop_on_flags", b.Int(4)}, {"resolved", TextOrNull(b, 5)}, {"ran_through", IntOrNull(b, 6)},
                {"resolved_then", TextOrNull(b, 7)}, {"resolved_note", TextOrNull(b, 8)},
                {"resolved_at", OrNull(b, 9)}, {"accepted", b.Real(10)}, {"ended", OrNull(b, 11)},
                {"changed", OrNull(b, 12)}, {"revision", revision}, {"idempotency_key", nullptr}};
    Statement key(db, "SELECT key FROM requests WHERE batch = ? AND kind = ? ORDER BY created LIMIT 1");
    key.Bind(id, b.Text(2));
    if (key.Step()) row["idempotency_key"] = key.Text(0);
    out.Batches.push_back(std::move(row));
    Statement s(db, "SELECT idx, name, args, secret, state, attempts, outcome, record, started, ended FROM steps "
                    "WHERE batch = ? ORDER BY idx");
    s.Bind(id);
    while (s.Step()) {
        const json record = s.Null(7) ? json(nullptr) : json::parse(s.Text(7));
        json flags, fields;
        AnswerParts(record, flags, fields);
        out.Steps.push_back({{"batch", id}, {"accepted", b.Real(10)}, {"idx", s.Int(0)}, {"name", s.Text(1)},
                             {"args", json::parse(s.Text(2))}, {"secret", s.Int(3) != 0}, {"state", s.Text(4)},
                             {"attempts", s.Int(5)}, {"outcome", TextOrNull(s, 6)}, {"record", record},
                             {"flags", flags}, {"fields", fields}, {"started", OrNull(s, 8)},
                             {"ended", OrNull(s, 9)}, {"revision", revision}});
    }
}

// A read of one snapshot on the shipper's connection.
template <typename F>
auto InOneRead(sqlite3* db, F read) {
    Exec(db, "BEGIN");
    try {
        auto result = read();
        Exec(db, "COMMIT");
        return result;
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace

void Journal::Acknowledged(std::int64_t change) {
    std::int64_t was = acknowledged_.load();
    while (was < change && !acknowledged_.compare_exchange_weak(was, change)) {
    }
}

void Journal::KeepChangeOrder(bool keep) {
    Write([keep](sqlite3* db) {
        const bool there = ChangeTriggersThere(db);
        if (keep && !there) {
            Exec(db, RenumberSql);
            Exec(db, ChangeTriggersSql);
        } else if (!keep && there) {
            Exec(db, DropChangeTriggersSql);
        }
        return true;
    });
}

Shipment Journal::Unshipped(int limit) {
    std::lock_guard<std::mutex> g(shipLock_);
    if (shipReader_ == nullptr) shipReader_ = Open(path_);
    Shipment read = InOneRead(shipReader_, [&] {
        Shipment out;
        Statement b(shipReader_, "SELECT id, register, kind, state, stop_on_flags, resolved, ran_through, "
                                 "resolved_then, resolved_note, resolved_at, created, ended, changed, change "
                                 "FROM batches WHERE change > ? ORDER BY change LIMIT ?");
        b.Bind(std::max(ShippedChange(shipReader_), acknowledged_.load()), limit);
        while (b.Step()) {
            // Every row of a shipment carries its newest change: a later shipment of the
            // same batch has a higher one.
            out.Last = b.Int(13);
            AddBatch(shipReader_, b, b.Int(13), out);
        }
        return out;
    });
    // What goes to the central database is on disk first: an outcome a power loss could
    // still take back is never known centrally while the till reads it in doubt.
    Flush();
    return read;
}

void Journal::Shipped(std::int64_t change) {
    Acknowledged(change);
    Write([&](sqlite3* db) {
        Statement s(db, "UPDATE settings SET value = ? WHERE name = 'shipped' AND value < ?");
        s.Bind(change, change).Step();
        return true;
    });
}

ShipBacklog Journal::Backlog() {
    std::lock_guard<std::mutex> g(shipLock_);
    if (shipReader_ == nullptr) shipReader_ = Open(path_);
    return InOneRead(shipReader_, [&] {
        const std::int64_t shipped = std::max(ShippedChange(shipReader_), acknowledged_.load());
        Statement b(shipReader_, "SELECT count(*), min(changed) FROM batches WHERE change > ?");
        b.Bind(shipped);
        ShipBacklog out;
        if (b.Step()) {
            out.Rows = b.Int(0);
            out.Oldest = b.Null(1) ? 0 : b.Real(1);
        }
        Statement s(shipReader_, "SELECT count(*) FROM steps WHERE batch IN (SELECT id FROM batches WHERE change > ?)");
        s.Bind(shipped);
        if (s.Step()) out.Rows += s.Int(0);
        return out;
    });
}

}  // namespace ecrlinkd
