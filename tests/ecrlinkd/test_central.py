"""The chain's central journal: `ecrlinkd upstream init` makes the central schema in a real
PostgreSQL 15, and ecrlinkd with --upstream ships every change of its journal there
exactly once, through outages of the central database, kills of ecrlinkd and a central
database killed mid-transaction. The password comes from a file and shows nowhere."""
import json
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from conftest import WINE_PREFIX, receipt, run_ecrlinkd

SITES = ("store-1", "store-2")
# Faults on the line that the service repeats past; the drawer (only the batch in doubt
# opens it) is slow, so that ecrlinkd can be killed while it is on the line.
FAULTS = "every 7: nak\nevery 11: wrong-checksum\ncode 0x83: delay 3s\n"


def init(pg, *extra: str) -> subprocess.CompletedProcess:
    return run_ecrlinkd(["upstream", "init", *extra],
                        capture_output=True, text=True, timeout=60)


def upstream_options(pg, site: str) -> list[str]:
    return ["--upstream", pg.url, "--upstream-password-file", str(pg.password_file), "--site", site]


def shipping(daemon) -> dict:
    return daemon.get("/v1/service").json["upstream"]


def wait_shipped(daemon, timeout: float = 90.0) -> dict:
    """Until the central database has acknowledged every change (the back-off after an
    outage is at most about 37 s)."""
    deadline = time.monotonic() + timeout
    state = shipping(daemon)
    while not (state["up"] and state["pending_rows"] == 0):
        assert time.monotonic() < deadline, state
        time.sleep(0.1)
        state = shipping(daemon)
    return state


def wait_down(daemon, timeout: float = 30.0) -> dict:
    deadline = time.monotonic() + timeout
    state = shipping(daemon)
    while state["up"]:
        assert time.monotonic() < deadline, state
        time.sleep(0.1)
        state = shipping(daemon)
    return state


def sell(daemon, count: int) -> None:
    for _ in range(count):
        r = daemon.post("/v1/registers/till-1/batches?wait=30000", {"calls": receipt()})
        assert r.status in (200, 202), r


def micros(seconds) -> int | None:
    return None if seconds is None else round(float(seconds) * 1e6)


def local_rows(journal: Path, site: str) -> tuple[dict, dict]:
    """The journal's batches and steps as the central tables should hold them."""
    db = sqlite3.connect(f"file:{journal}?mode=ro", uri=True)
    try:
        batches = {}
        for row in db.execute("SELECT b.id, b.register, b.kind, b.state, b.stop_on_flags, b.resolved, b.ran_through, "
                              "b.resolved_then, b.resolved_note, b.resolved_at, b.created, b.ended, b.change, "
                              "(SELECT key FROM requests r WHERE r.batch = b.id AND r.kind = b.kind) FROM batches b"):
            batches[(site, row[0])] = (*row[1:9], micros(row[9]), micros(row[10]), micros(row[11]), row[12], row[13])
        steps = {}
        for row in db.execute("SELECT s.batch, s.idx, s.name, s.args, s.secret, s.state, s.attempts, s.outcome, "
                              "s.record, s.started, s.ended, b.change FROM steps s JOIN batches b ON b.id = s.batch"):
            steps[(site, row[0], row[1])] = (row[2], json.loads(row[3]), bool(row[4]), row[5], row[6], row[7],
                                             None if row[8] is None else json.loads(row[8]), micros(row[9]),
                                             micros(row[10]), row[11])
        return batches, steps
    finally:
        db.close()


def central_rows(pg) -> tuple[dict, dict, int, int]:
    """The central tables as the journal's rows, and how many rows each table holds."""
    batches = {(r["site"], r["batch"]): (r["register"], r["kind"], r["state"], r["stop_on_flags"], r["resolved"],
                                         r["ran_through"], r["resolved_then"], r["resolved_note"],
                                         micros(r["resolved_at"]), micros(r["accepted"]), micros(r["ended"]),
                                         r["revision"], r["idempotency_key"])
               for r in pg.rows("SELECT *, extract(epoch FROM resolved_at) AS resolved_at, "
                                "extract(epoch FROM accepted) AS accepted, extract(epoch FROM ended) AS ended "
                                "FROM ecrlink.batches")}
    steps = {(r["site"], r["batch"], r["idx"]): (r["name"], r["args"], r["secret"], r["state"], r["attempts"],
                                                 r["outcome"], r["record"], micros(r["started"]), micros(r["ended"]),
                                                 r["revision"])
             for r in pg.rows("SELECT *, extract(epoch FROM started) AS started, extract(epoch FROM ended) AS ended "
                              "FROM ecrlink.steps")}
    counts = pg.rows("SELECT (SELECT count(*) FROM ecrlink.batches) AS b, (SELECT count(*) FROM ecrlink.steps) AS s")[0]
    return batches, steps, counts["b"], counts["s"]


def assert_central_is_the_union(pg, journals: dict[str, Path]) -> None:
    batches, steps = {}, {}
    for site, journal in journals.items():
        b, s = local_rows(journal, site)
        batches.update(b)
        steps.update(s)
    central_batches, central_steps, batch_count, step_count = central_rows(pg)
    assert (batch_count, step_count) == (len(batches), len(steps))  # none twice
    missing = batches.keys() - central_batches.keys()
    assert not missing, missing
    assert central_batches == batches
    assert central_steps == steps


def lock_batches(pg) -> subprocess.Popen:
    """A session holding a lock that every shipment's insert waits for."""
    session = pg.session()
    session.stdin.write("BEGIN;\nLOCK TABLE ecrlink.batches IN SHARE ROW EXCLUSIVE MODE;\nSELECT 'locked';\n")
    session.stdin.flush()
    assert session.stdout.readline().strip() == "locked"
    return session


def wait_blocked_shipment(pg, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while not pg.rows("SELECT pid FROM pg_stat_activity WHERE application_name = 'ecrlinkd' "
                      "AND wait_event_type = 'Lock'"):
        assert time.monotonic() < deadline, "no shipment waited for the lock"
        time.sleep(0.05)


URL = "postgresql://ecrlink@127.0.0.1:1/journal"
NO_LIBPQ = "has no PostgreSQL client library (libpq)"
# Each row: the settings (a command line, or a config file's object), the words of the
# refusal natively, and whether the Windows build (no libpq) refuses it for that first.
REFUSED = [
    (["--upstream-password-file", "{folder}/password"], "--upstream-password-file goes with --upstream", False),
    (["--upstream", "postgresql://ecrlink:pg-Secret@central/journal"],
     "postgresql://ecrlink:***@central/journal: the URL carries a password", False),
    (["--upstream", "host=central password=pg-Secret"], "the URL carries a password", False),
    ({"upstream": 5}, '"upstream" must be a string', False),
    (["--upstream", URL, "--site", "store 1"], "--site 'store 1': 1 to 64", True),
    (["--upstream", URL, "--site", "s" * 65], "1 to 64", True),
    (["--upstream", URL, "--upstream-password-file", "{folder}/missing"], "cannot be read", True),
    (["--upstream", URL, "--upstream-password-file", "{folder}/empty"], "is empty", True),
    (["--upstream", URL, "--upstream-password-file", "{folder}/shared"], "readable by group or others", True),
]


def test_refused_upstream_settings_stop_it_with_status_2_and_show_no_password(folder):
    for name, text, mode in [("password", "pg-Secret\n", 0o600), ("empty", "", 0o600), ("shared", "pg-Secret", 0o644)]:
        (folder / name).write_text(text)
        (folder / name).chmod(mode)
    for given, words, no_libpq_first in REFUSED:
        if isinstance(given, dict):
            (folder / "config.json").write_text(json.dumps({"registers": [{"id": "till-1", "port": "/dev/x"}], **given}))
            args = ["--config", str(folder / "config.json")]
        else:
            args = ["--register", "till-1=/dev/x", *[a.format(folder=folder) for a in given]]
        r = run_ecrlinkd(["--journal", str(folder / "j.db"), *args],
                         capture_output=True, text=True, timeout=30, cwd=folder)
        expected = NO_LIBPQ if WINE_PREFIX and no_libpq_first else words
        assert (r.returncode, r.stdout) == (2, "") and expected in r.stderr, (given, r.stderr)
        assert "pg-Secret" not in r.stderr and not (folder / "j.db").exists(), given


def test_the_windows_build_refuses_the_central_database_naming_why(folder):
    if not WINE_PREFIX:
        pytest.skip("a build with libpq ships (the other tests here)")
    for args in (["--register", "till-1=/dev/x", "--upstream", URL], ["upstream", "init", URL]):
        r = run_ecrlinkd([*args], capture_output=True, text=True, timeout=30,
                         cwd=folder)
        assert r.returncode == 2 and NO_LIBPQ in r.stderr, (args, r.stderr)


def test_init_makes_the_schema_once_and_a_second_run_changes_nothing(postgres):
    first = init(postgres, postgres.url, "--upstream-password-file", str(postgres.password_file))
    assert first.returncode == 0 and "made, version 1" in first.stdout, first
    layout = ("SELECT c.relname, c.relkind, coalesce(pg_get_indexdef(c.oid), '') AS def FROM pg_class c "
              "WHERE c.relnamespace = 'ecrlink'::regnamespace ORDER BY 1")
    before = postgres.rows(layout)
    names = {r["relname"] for r in before}
    assert {"batches", "steps", "migrations", "receipts_per_site_and_day", "batches_in_doubt", "batches_site_day",
            "batches_doubt_now", "batches_idempotency_key", "steps_site_day"} <= names
    # This month's partitions and the next two's, of both tables.
    tables = [r["relname"] for r in before if r["relkind"] == "r"]
    assert len([n for n in tables if n.startswith("batches_20")]) == 3
    assert len([n for n in tables if n.startswith("steps_20")]) == 3
    assert "WHERE (state = 'in-doubt'::text)" in next(r["def"] for r in before if r["relname"] == "batches_doubt_now")

    second = init(postgres, postgres.url, "--upstream-password-file", str(postgres.password_file))
    assert second.returncode == 0 and "already at version 1" in second.stdout, second
    assert second.stderr == ""
    assert postgres.rows(layout) == before
    assert postgres.rows("SELECT version FROM ecrlink.migrations") == [{"version": 1}]


@pytest.mark.parametrize("how, status, said", [
    ("wrong password", 1, "password authentication failed"),
    ("password in the URL", 2, "carries a password"),
    ("no password file", 2, "cannot be read"),
    ("later schema", 1, "made by a later ecrlinkd"),
])
def test_init_refuses_with_a_reason_and_never_shows_the_password(postgres, folder, how, status, said):
    password_file = postgres.password_file
    url = postgres.url
    if how == "wrong password":
        password_file = folder / "wrong"
        password_file.write_text("not-the-password\n")
        password_file.chmod(0o600)
    elif how == "password in the URL":
        url = url.replace(f"{postgres.role}@", f"{postgres.role}:{postgres.password}@")
    elif how == "no password file":
        password_file = folder / "missing"
    else:
        assert init(postgres, url, "--upstream-password-file", str(password_file)).returncode == 0
        postgres.psql("INSERT INTO ecrlink.migrations (version) VALUES (99)")
    r = init(postgres, url, "--upstream-password-file", str(password_file))
    assert r.returncode == status and said in r.stderr, r
    assert postgres.password not in r.stdout + r.stderr and "not-the-password" not in r.stderr


def test_two_tills_ship_every_change_exactly_once_through_outages_and_kills(postgres, folder, start_sim, start_daemon):
    assert init(postgres, postgres.url, "--upstream-password-file", str(postgres.password_file)).returncode == 0
    sims = {site: start_sim(site, script=FAULTS) for site in SITES}
    journals = {site: folder / f"{site}.db" for site in SITES}

    def start(site):
        return start_daemon({"till-1": sims[site].link}, extra=upstream_options(postgres, site), journal=journals[site])

    daemons = {site: start(site) for site in SITES}
    for d in daemons.values():
        sell(d, 3)
    for d in daemons.values():
        wait_shipped(d)
    assert_central_is_the_union(postgres, journals)

    # The central database goes away: the tills sell on, store-1 is killed with a payment
    # on the line (a batch in doubt, resolved while the database is still away), store-2
    # is killed between receipts.
    postgres.stop()
    r = daemons["store-1"].post("/v1/registers/till-1/batches",
                                {"calls": [{"name": "OpenDrawer", "args": ["1"]}, *receipt()]},
                                headers={"Idempotency-Key": "drawer-then-receipt"})
    assert r.status == 202, r
    where = r.headers["location"]
    deadline = time.monotonic() + 10
    while daemons["store-1"].get(where).json["steps"][0]["state"] != "sending":
        assert time.monotonic() < deadline
        time.sleep(0.02)
    daemons["store-1"].kill_mid_call()
    sell(daemons["store-2"], 2)
    daemons["store-2"].kill_mid_call()
    daemons = {site: start(site) for site in SITES}
    assert daemons["store-1"].get(where).json["state"] == "in-doubt"
    resolved = daemons["store-1"].post(where + "/resolve", {"ran_through": 0, "then": "continue", "note": "paid"})
    assert resolved.status == 200, resolved
    for d in daemons.values():
        sell(d, 2)
    down = wait_down(daemons["store-2"])
    assert down["pending_rows"] > 0 and down["last_error"], down
    metrics = daemons["store-2"].get("/metrics").raw.decode()
    assert "\necrlinkd_upstream_up 0\n" in metrics
    time.sleep(1.0)
    assert float(metrics.split("\necrlinkd_upstream_lag_seconds ")[1].split()[0]) > 0

    postgres.start()
    for d in daemons.values():
        wait_shipped(d)
    assert_central_is_the_union(postgres, journals)
    doubted = postgres.rows("SELECT state, resolved, resolved_note FROM ecrlink.batches "
                            "WHERE site = 'store-1' AND idempotency_key = 'drawer-then-receipt'")
    assert doubted == [{"state": "done", "resolved": "continued", "resolved_note": "paid"}]

    # Killed mid-transaction: a shipment waits inside its transaction for a lock the test
    # holds, and the central database is stopped at once (every backend killed).
    session = lock_batches(postgres)
    sell(daemons["store-1"], 1)
    wait_blocked_shipment(postgres)
    postgres.stop("immediate")
    session.kill()
    session.wait()
    sell(daemons["store-2"], 1)
    postgres.start()
    for d in daemons.values():
        wait_shipped(d)
    assert_central_is_the_union(postgres, journals)

    for site, d in daemons.items():
        service = d.get("/v1/service").raw.decode()
        assert postgres.password not in service
        assert json.loads(service)["upstream"]["site"] == site
        cmdline = Path(f"/proc/{d.process.pid}/cmdline").read_bytes().decode(errors="replace")
        assert postgres.password not in cmdline and "--upstream-password-file" in cmdline
        assert postgres.password not in d.stderr()
        assert "event=upstream_down" in d.stderr()


def test_the_same_rows_shipped_again_change_nothing_and_an_older_revision_loses(postgres, folder, start_sim,
                                                                                start_daemon):
    assert init(postgres, postgres.url, "--upstream-password-file", str(postgres.password_file)).returncode == 0
    sim = start_sim("till-1")
    journal = folder / "journal.db"
    daemon = start_daemon({"till-1": sim.link}, extra=upstream_options(postgres, "store-1"))
    sell(daemon, 3)
    wait_shipped(daemon)
    daemon.stop()
    # One batch is newer centrally (as if another shipment had overtaken this one).
    overtaken = postgres.rows("SELECT batch FROM ecrlink.batches ORDER BY accepted LIMIT 1")[0]["batch"]
    postgres.psql(f"UPDATE ecrlink.batches SET revision = revision + 1000, state = 'stopped' WHERE batch = '{overtaken}'")
    snapshot = "SELECT * FROM ecrlink.batches ORDER BY batch"
    steps_snapshot = "SELECT * FROM ecrlink.steps ORDER BY batch, idx"
    before, steps_before = postgres.rows(snapshot), postgres.rows(steps_snapshot)
    # The journal forgets the acknowledgement: everything ships again.
    with sqlite3.connect(journal) as db:
        db.execute("UPDATE settings SET value = 0 WHERE name = 'shipped'")
    daemon = start_daemon({"till-1": sim.link}, extra=upstream_options(postgres, "store-1"))
    wait_shipped(daemon)
    # Unchanged, to the time each row was last written.
    assert postgres.rows(snapshot) == before
    assert postgres.rows(steps_snapshot) == steps_before


def test_a_stopped_service_has_recorded_the_last_acknowledgement(postgres, folder, start_sim, start_daemon):
    """The journal's file takes the acknowledgement only every few seconds while shipping,
    and the last one when the service stops: started again, it ships nothing twice."""
    assert init(postgres, postgres.url, "--upstream-password-file", str(postgres.password_file)).returncode == 0
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, extra=upstream_options(postgres, "store-1"))
    for _ in range(2):  # two shipments a moment apart: the second is not in the file yet
        sell(daemon, 1)
        wait_shipped(daemon)
    assert daemon.stop() == 0
    with sqlite3.connect(folder / "journal.db") as db:
        values = dict(db.execute("SELECT name, value FROM settings WHERE name IN ('change', 'shipped')"))
    assert values["shipped"] == values["change"], values


def test_a_password_in_the_config_files_url_is_masked_where_it_is_shown(postgres, folder, start_sim, start_daemon):
    assert init(postgres, postgres.url, "--upstream-password-file", str(postgres.password_file)).returncode == 0
    config = folder / "ecrlinkd.json"
    config.write_text(json.dumps({
        "upstream": postgres.url.replace(f"{postgres.role}@", f"{postgres.role}:{postgres.password}@"),
        "site": "store-9"}))
    config.chmod(0o600)
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, extra=["--config", str(config)])
    sell(daemon, 1)
    state = wait_shipped(daemon)
    assert state["url"] == postgres.url.replace(f"{postgres.role}@", f"{postgres.role}:***@")
    assert postgres.rows("SELECT DISTINCT site FROM ecrlink.batches") == [{"site": "store-9"}]
    assert postgres.password not in daemon.get("/v1/service").raw.decode() + daemon.stderr()


def test_while_shipping_retention_keeps_what_is_not_shipped(postgres, folder, start_sim, start_daemon):
    """Batches past --keep-days go only once the central database has them."""
    sim = start_sim("till-1")
    journal = folder / "journal.db"
    # No central schema yet: every shipment is refused.
    daemon = start_daemon({"till-1": sim.link}, extra=upstream_options(postgres, "store-1") + ["--keep-days", "1"])
    sell(daemon, 2)
    daemon.stop()
    with sqlite3.connect(journal) as db:
        db.execute("UPDATE batches SET created = created - 3 * 86400, ended = ended - 3 * 86400")
    daemon = start_daemon({"till-1": sim.link}, extra=upstream_options(postgres, "store-1") + ["--keep-days", "1"])
    assert wait_down(daemon)["pending_rows"] > 0
    time.sleep(3)  # housekeeping runs every second while idle
    assert len(daemon.get("/v1/batches").json) == 2
    daemon.stop()
    # The same journal without --upstream prunes them: they were old enough.
    daemon = start_daemon({"till-1": sim.link}, extra=["--keep-days", "1"])
    deadline = time.monotonic() + 15
    while daemon.get("/v1/batches").json:
        assert time.monotonic() < deadline
        time.sleep(0.2)


def test_a_journal_from_before_shipping_ships_the_batches_it_already_had(postgres, folder, start_sim, start_daemon):
    """Its batches from 400 days ago also need the partitions of their month, which init
    did not make."""
    journal = folder / "journal.db"
    db = sqlite3.connect(journal)
    db.executescript((Path(__file__).resolve().parent / "fixtures" / "journal_unversioned.sql").read_text())
    db.execute("UPDATE batches SET created = created - 400 * 86400, ended = ended - 400 * 86400")
    db.commit()
    (accepted,) = db.execute("SELECT min(created) FROM batches").fetchone()
    db.close()
    month = time.strftime("%Y_%m", time.gmtime(accepted))
    assert init(postgres, postgres.url, "--upstream-password-file", str(postgres.password_file)).returncode == 0
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, extra=upstream_options(postgres, "store-1") + ["--keep-days", "0"])
    wait_shipped(daemon)
    assert_central_is_the_union(postgres, {"store-1": journal})
    assert len(postgres.rows("SELECT batch FROM ecrlink.batches")) == 4
    assert postgres.rows(f"SELECT to_regclass('ecrlink.batches_{month}') IS NOT NULL AND "
                         f"to_regclass('ecrlink.steps_{month}') IS NOT NULL AS made") == [{"made": True}]


def test_what_changed_while_shipping_was_off_ships_when_it_is_on_again(postgres, folder, start_sim, start_daemon):
    """Without --upstream nothing numbers the changes (it would cost every call): turned on
    again, the journal ships every batch, the ones sold meanwhile with their ends."""
    assert init(postgres, postgres.url, "--upstream-password-file", str(postgres.password_file)).returncode == 0
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, extra=upstream_options(postgres, "store-1"))
    sell(daemon, 1)
    wait_shipped(daemon)
    journal = daemon.journal
    daemon.stop()
    daemon = start_daemon({"till-1": sim.link}, journal=journal)
    sell(daemon, 2)
    daemon.stop()
    db = sqlite3.connect(journal)
    assert db.execute("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'").fetchone() == (0,)
    db.close()
    daemon = start_daemon({"till-1": sim.link}, journal=journal, extra=upstream_options(postgres, "store-1"))
    wait_shipped(daemon)
    assert_central_is_the_union(postgres, {"store-1": journal})
    assert len(postgres.rows("SELECT batch FROM ecrlink.batches")) == 3
