// The central database through libpq. Every value goes as a parameter ($1, $2): a
// shipment's rows as one JSON array each for batches and steps, taken apart by
// jsonb_to_recordset, so that a transaction of many rows is a few round trips.
#include "upstream_central.h"

#include <libpq-fe.h>

#include <cstdint>
#include <iterator>
#include <vector>

namespace ecrlinkd {
namespace {

// The schema, one step per version; each runs in the transaction that records it in
// ecrlink.migrations. Batches and steps are partitioned by the month (UTC) their batch
// was accepted in; the partitions are made ahead by init and as shipments need them.
struct CentralMigration {
    // Steps must stand in rising order of this number: Migrate runs them in array order and
    // CentralVersion is read from the last one.
    int To;
    const char* Sql;
};

// PostgreSQL wants the partition key in a partitioned table's primary key, so `accepted` is part
// of both keys, and a batch is the same row only while its acceptance time stays the same. Months
// are cut in UTC whatever the session's time zone: a batch accepted at 2024-05-31 23:30-02 is
// 01:30 on 1 June in UTC and goes to batches_2024_06. month_partitions looks once without the
// lock, the cheap path for a month already made, and again for each table under it, since another
// shipper may have made them while this one waited.
constexpr const char* FirstSchema = R"sql(
CREATE TABLE ecrlink.batches (
  site text NOT NULL, batch text NOT NULL, register text NOT NULL, kind text NOT NULL, state text NOT NULL,
  stop_on_flags bigint NOT NULL, idempotency_key text, resolved text, ran_through integer, resolved_then text,
  resolved_note text, resolved_at timestamptz, accepted timestamptz NOT NULL, ended timestamptz,
  changed timestamptz, revision bigint NOT NULL, shipped timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (site, batch, accepted)
) PARTITION BY RANGE (accepted);
CREATE TABLE ecrlink.steps (
  site text NOT NULL, batch text NOT NULL, accepted timestamptz NOT NULL, idx integer NOT NULL, name text NOT NULL,
  args jsonb NOT NULL, secret boolean NOT NULL, state text NOT NULL, attempts integer NOT NULL, outcome text,
  record jsonb, flags jsonb, fields jsonb, started timestamptz, ended timestamptz, revision bigint NOT NULL,
  shipped timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (site, batch, idx, accepted)
) PARTITION BY RANGE (accepted);
CREATE INDEX batches_site_day ON ecrlink.batches (site, accepted);
CREATE INDEX batches_doubt_now ON ecrlink.batches (site, register) WHERE state = 'in-doubt';
CREATE INDEX batches_idempotency_key ON ecrlink.batches (idempotency_key) WHERE idempotency_key IS NOT NULL;
CREATE INDEX steps_site_day ON ecrlink.steps (site, accepted);

-- The month's partitions of both tables, made when missing; a shipper's role needs no
-- right to create tables (SECURITY DEFINER, the owner's).
CREATE FUNCTION ecrlink.month_partitions(month timestamptz) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
  first timestamp := date_trunc('month', month AT TIME ZONE 'UTC');
  suffix text := to_char(first, 'YYYY_MM');
  tab text;
BEGIN
  IF to_regclass('ecrlink.batches_' || suffix) IS NOT NULL AND to_regclass('ecrlink.steps_' || suffix) IS NOT NULL THEN
    RETURN;
  END IF;
  -- Two shippers that meet a new month make its partitions once.
  PERFORM pg_advisory_xact_lock(hashtext('ecrlink.month_partitions'));
  FOREACH tab IN ARRAY ARRAY['batches', 'steps'] LOOP
    IF to_regclass('ecrlink.' || tab || '_' || suffix) IS NULL THEN
      EXECUTE format('CREATE TABLE ecrlink.%I PARTITION OF ecrlink.%I FOR VALUES FROM (%L) TO (%L)',
                     tab || '_' || suffix, tab, first AT TIME ZONE 'UTC',
                     (first + interval '1 month') AT TIME ZONE 'UTC');
    END IF;
  END LOOP;
END $$;

-- Batches (receipts and the like) and single calls per site, register and day (UTC).
CREATE VIEW ecrlink.receipts_per_site_and_day AS
SELECT site, register, (accepted AT TIME ZONE 'UTC')::date AS day,
  count(*) FILTER (WHERE kind = 'batch') AS batches, count(*) FILTER (WHERE kind = 'call') AS calls,
  count(*) FILTER (WHERE state = 'done') AS done, count(*) FILTER (WHERE state = 'stopped') AS stopped,
  count(*) FILTER (WHERE state = 'in-doubt') AS in_doubt, count(*) FILTER (WHERE resolved IS NOT NULL) AS resolved
FROM ecrlink.batches GROUP BY site, register, (accepted AT TIME ZONE 'UTC')::date;

-- What a person must look at across the fleet: every batch in doubt now, oldest first.
CREATE VIEW ecrlink.batches_in_doubt AS
SELECT site, register, batch, kind, idempotency_key, accepted, changed AS in_doubt_since, now() - changed AS in_doubt_for
FROM ecrlink.batches WHERE state = 'in-doubt' ORDER BY changed;
)sql";

// A schema change goes in as a new entry at the end; an entry that a database has already recorded
// is skipped there, so editing it would not reach that database.
constexpr CentralMigration CentralMigrations[] = {
    {1, FirstSchema},
};

// Serialises `ecrlinkd upstream init` runs against one database.
constexpr const char* InitLock = "SELECT pg_advisory_xact_lock(hashtext('ecrlink.migrations'))";

// $1 is the site, $2 the JSON array of batches; times come as Unix seconds, and a null one stays
// NULL through to_timestamp. The final WHERE makes shipping repeatable: with revision 5 stored, an
// incoming 5 or 4 leaves the row and its `shipped` time alone, while 6 replaces both. One array
// must not hold the same batch and acceptance time twice, because PostgreSQL refuses to let one ON
// CONFLICT statement touch a row a second time and the whole shipment would fail.
constexpr const char* BatchUpsert = R"sql(
INSERT INTO ecrlink.batches AS t (site, batch, register, kind, state, stop_on_flags, idempotency_key, resolved,
  ran_through, resolved_then, resolved_note, resolved_at, accepted, ended, changed, revision)
SELECT $1, r.batch, r.register, r.kind, r.state, r.stop_on_flags, r.idempotency_key, r.resolved, r.ran_through,
  r.resolved_then, r.resolved_note, to_timestamp(r.resolved_at), to_timestamp(r.accepted), to_timestamp(r.ended),
  to_timestamp(r.changed), r.revision
FROM jsonb_to_recordset($2::jsonb) AS r(batch text, register text, kind text, state text, stop_on_flags bigint,
  idempotency_key text, resolved text, ran_through integer, resolved_then text, resolved_note text,
  resolved_at float8, accepted float8, ended float8, changed float8, revision bigint)
ON CONFLICT (site, batch, accepted) DO UPDATE SET register = EXCLUDED.register, kind = EXCLUDED.kind,
  state = EXCLUDED.state, stop_on_flags = EXCLUDED.stop_on_flags, idempotency_key = EXCLUDED.idempotency_key,
  resolved = EXCLUDED.resolved, ran_through = EXCLUDED.ran_through, resolved_then = EXCLUDED.resolved_then,
  resolved_note = EXCLUDED.resolved_note, resolved_at = EXCLUDED.resolved_at, ended = EXCLUDED.ended,
  changed = EXCLUDED.changed, revision = EXCLUDED.revision, shipped = now()
WHERE t.revision < EXCLUDED.revision
)sql";

// Works as BatchUpsert does, with idx added to the key, and compares each step's own revision, so
// a step can be left alone while its batch is updated. `args` is NOT NULL in the table and a JSON
// null arrives as SQL NULL, so a step without arguments needs an empty array or object.
constexpr const char* StepUpsert = R"sql(
INSERT INTO ecrlink.steps AS t (site, batch, accepted, idx, name, args, secret, state, attempts, outcome, record,
  flags, fields, started, ended, revision)
SELECT $1, r.batch, to_timestamp(r.accepted), r.idx, r.name, r.args, r.secret, r.state, r.attempts, r.outcome,
  r.record, r.flags, r.fields, to_timestamp(r.started), to_timestamp(r.ended), r.revision
FROM jsonb_to_recordset($2::jsonb) AS r(batch text, accepted float8, idx integer, name text, args jsonb,
  secret boolean, state text, attempts integer, outcome text, record jsonb, flags jsonb, fields jsonb,
  started float8, ended float8, revision bigint)
ON CONFLICT (site, batch, idx, accepted) DO UPDATE SET name = EXCLUDED.name, args = EXCLUDED.args,
  secret = EXCLUDED.secret, state = EXCLUDED.state, attempts = EXCLUDED.attempts, outcome = EXCLUDED.outcome,
  record = EXCLUDED.record, flags = EXCLUDED.flags, fields = EXCLUDED.fields, started = EXCLUDED.started,
  ended = EXCLUDED.ended, revision = EXCLUDED.revision, shipped = now()
WHERE t.revision < EXCLUDED.revision
)sql";

// The months (UTC) of the batches' acceptance that the shipment needs partitions for.
constexpr const char* PartitionsFor = R"sql(
SELECT ecrlink.month_partitions(m) FROM (SELECT DISTINCT
  date_trunc('month', to_timestamp((x->>'accepted')::float8) AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' AS m
  FROM jsonb_array_elements($1::jsonb) AS x) AS months
)sql";

// This month's and the next two's, made by init.
constexpr const char* PartitionsAhead =
    "SELECT ecrlink.month_partitions(now() + n * interval '1 month') FROM generate_series(0, 2) AS n";

// libpq ends its messages with a newline, which would break the line of a log or of a longer
// message.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Owns one PGresult and clears it at the end of the scope; it cannot be copied, since two owners
// would clear the same result twice. A null result, which libpq gives when it runs out of memory
// or cannot send, is fine here: its status reads as a fatal error, its message as empty, and
// PQclear ignores it.
class Result {
public:
    explicit Result(PGresult* r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    // Both count as success because Run also executes SELECTs, such as the lock and the partition
    // calls, which answer with rows.
    bool Ok() const {
        const ExecStatusType s = PQresultStatus(r_);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }
    std::string Error() const { return Trimmed(PQresultErrorMessage(r_)); }
    // Still owned by this object: the pointer, and the values read through it, last only as long
    // as the Result does.
    PGresult* Raw() const { return r_; }

private:
    PGresult* r_;
};

// Owns the connection from construction on. Init and Ship each open and end their own transaction
// on it, so the two must not overlap on one object.
class PqCentral final : public Central {
public:
    explicit PqCentral(PGconn* c) : c_(c) {}
    ~PqCentral() override { PQfinish(c_); }

    // BEGIN comes before the lock because the lock lasts until its transaction ends: taken outside
    // one, it would be gone as soon as its statement finished. A second init waits there and then
    // reads the version the first one committed. `said` is filled before the partitions and the
    // COMMIT, so it holds only when the result is true.
    bool Init(std::string& said, std::string& error) override {
        if (!Run("BEGIN", error) || !Run(InitLock, error)) return false;
        const bool done = Migrate(said, error) && Run(PartitionsAhead, error) && Run("COMMIT", error);
        if (!done) Rollback();
        return done;
    }

    bool Ship(const std::string& site, const Shipment& shipment, std::string& error) override {
        // With the default handler dump throws on a string that is not valid UTF-8; `replace` puts
        // U+FFFD in its place, so one bad byte does not keep the shipment from going out.
        const std::string batches = shipment.Batches.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        const std::string steps = shipment.Steps.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Partitions come first, since PostgreSQL refuses a row that no partition covers. The
        // months are taken from the batches alone, and month_partitions makes the steps' partition
        // along with the batches' one, so a step must carry its batch's acceptance time. Batches
        // of 30 June and 1 July lead to two calls. The chain stops at the first failure, whose
        // reason stays in `error`.
        const bool done = Run("BEGIN", error) && Run(PartitionsFor, error, {batches}) &&
                          Run(BatchUpsert, error, {site, batches}) && Run(StepUpsert, error, {site, steps}) &&
                          Run("COMMIT", error);
        if (!done) Rollback();
        return done;
    }

private:
    // One statement with its values as text parameters.
    bool Run(const char* sql, std::string& error, const std::vector<std::string>& values = {}) {
        // These point into `values`, which outlives the call below.
        std::vector<const char*> params;
        for (const std::string& v : values) params.push_back(v.c_str());
        // The two calls are not interchangeable: PQexec accepts several statements in one string,
        // which FirstSchema needs, while PQexecParams takes a single one. So a migration step
        // cannot have parameters. No parameter types are given, so the server infers them from the
        // statement or its casts.
        Result r(values.empty() ? PQexec(c_, sql)
                                : PQexecParams(c_, sql, static_cast<int>(params.size()), nullptr, params.data(),
                                               nullptr, nullptr, 0));
        if (r.Ok()) return true;
        // A null result has no message of its own; the reason is then on the connection.
        error = r.Error().empty() ? Trimmed(PQerrorMessage(c_)) : r.Error();
        return false;
    }

    // A whole number the query answers in its first row (0 when none or NULL).
    std::optional<long long> Number(const char* sql, std::string& error) {
        Result r(PQexec(c_, sql));
        if (!r.Ok()) {
            error = r.Error();
            return std::nullopt;
        }
        // max() over an empty table still answers one row, holding NULL; it becomes 0, the version
        // of a database that has no schema yet.
        if (PQntuples(r.Raw()) == 0 || PQgetisnull(r.Raw(), 0, 0)) return 0;
        return std::stoll(PQgetvalue(r.Raw(), 0, 0));
    }

    // Must run inside Init's transaction and under its lock: otherwise two runs could read the
    // same version and both apply the same step.
    bool Migrate(std::string& said, std::string& error) {
        if (!Run("CREATE SCHEMA IF NOT EXISTS ecrlink", error) ||
            !Run("CREATE TABLE IF NOT EXISTS ecrlink.migrations (version integer PRIMARY KEY, "
                 "applied timestamptz NOT NULL DEFAULT now())",
                 error))
            return false;
        const std::optional<long long> from = Number("SELECT max(version) FROM ecrlink.migrations", error);
        if (!from) return false;
        // Stops before any step runs, so an older program leaves a newer schema as it is.
        if (*from > CentralVersion) {
            error = "the central schema is of version " + std::to_string(*from) +
                    ", made by a later ecrlinkd; this one knows versions up to " + std::to_string(CentralVersion);
            return false;
        }
        for (const CentralMigration& m : CentralMigrations) {
            if (m.To <= *from) continue;
            // The step and the row recording it commit or vanish together, so a failed init can
            // simply be run again. From version 0, step 1 runs and records 1; from version 1, the
            // loop skips it.
            if (!Run(m.Sql, error) ||
                !Run("INSERT INTO ecrlink.migrations (version) VALUES ($1::integer)", error, {std::to_string(m.To)}))
                return false;
        }
        said = *from == CentralVersion ? "central schema already at version " + std::to_string(CentralVersion)
               : *from == 0 ? "central schema made, version " + std::to_string(CentralVersion)
                            : "central schema version " + std::to_string(*from) + ", now " + std::to_string(CentralVersion);
        return true;
    }

    // On a broken connection there is nothing to send: the server drops an unfinished transaction
    // itself. The answer is discarded so that the first failure's reason stays in the caller's
    // `error`.
    void Rollback() {
        if (PQstatus(c_) == CONNECTION_OK) PQclear(PQexec(c_, "ROLLBACK"));
    }

    PGconn* c_;
};

}  // namespace

// Follows the table, so a new last step raises the version without an edit here; the table must
// not be empty.
const int CentralVersion = std::end(CentralMigrations)[-1].To;

std::optional<std::string> CentralUnavailable() { return std::nullopt; }

std::unique_ptr<Central> Central::Connect(const std::string& url, const std::string& password, std::string& error) {
    // The URL's own settings win over these defaults; the password file over the URL.
    std::vector<const char*> keys{"connect_timeout", "fallback_application_name", "dbname"};
    // In the same order as `keys`; libpq pairs the two by position.
    std::vector<const char*> values{"10", "ecrlinkd", url.c_str()};
    if (!password.empty()) {
        keys.push_back("password");
        values.push_back(password.c_str());
    }
    // libpq finds the end of the arrays by the null key.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 lets `dbname` hold a whole connection string or URI, which is expanded in its
    // place. Of a setting given twice the later one wins, hence the defaults before it and the
    // password after it.
    PGconn* c = PQconnectdbParams(keys.data(), values.data(), 1);
    if (c == nullptr) {
        error = "out of memory";
        return nullptr;
    }
    // A failed attempt still returns a connection object, which holds the reason and must be
    // finished; the message is copied out first.
    if (PQstatus(c) != CONNECTION_OK) {
        error = Trimmed(PQerrorMessage(c));
        PQfinish(c);
        return nullptr;
    }
    // Its notices (a schema already there, say) are not ours to print.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    // A central database that stops answering ends the shipment instead of holding it.
    PQclear(PQexec(c, "SET statement_timeout = '60s'"));
    return std::make_unique<PqCentral>(c);
}

}  // namespace ecrlinkd
