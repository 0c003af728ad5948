"""A journal that lasts: its schema version and the steps that bring an earlier journal up
to date, the retention that prunes finished batches (never one in doubt or held), and the
export of a period's call steps, on the command line and over HTTP."""
import csv
import hashlib
import io
import json
import re
import sqlite3
import subprocess
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

from conftest import receipt, run_ecrlinkd

FIXTURE = Path(__file__).resolve().parent / "fixtures" / "journal_unversioned.sql"
# The schema version this build writes.
VERSION = 3
DAY = 86400
FIXTURE_PASSWORDS = ["1", "PSW-1111", "PSW-2222", "PSW-3333"]
ISO = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


def ecrlinkd(folder, *args: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """The program run to its end (under Wine through the suite's launcher)."""
    return run_ecrlinkd([*args], cwd=folder, stdin=subprocess.DEVNULL,
                        capture_output=True, timeout=timeout)


def export(folder, journal: Path, since: str, until: str, *more: str) -> subprocess.CompletedProcess:
    return ecrlinkd(folder, "journal", "export", "--journal", str(journal), "--from", since, "--to", until, *more)


def load_fixture(journal: Path) -> None:
    db = sqlite3.connect(journal)
    db.executescript(FIXTURE.read_text(encoding="utf-8"))
    db.close()


def digest(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def iso(seconds: float) -> str:
    return datetime.fromtimestamp(seconds, timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"


def today() -> str:
    return datetime.now(timezone.utc).strftime("%Y-%m-%d")


def test_a_journal_of_todays_layout_is_brought_up_to_date_and_keeps_its_batches_and_keys(folder, start_sim,
                                                                                          start_daemon):
    journal = folder / "journal.db"
    load_fixture(journal)
    sim = start_sim()
    # Kept for ever: the fixture's batches are as old as the fixture.
    daemon = start_daemon({"till-1": sim.link}, ["--keep-days", "0"])
    assert f"schema version 0, now {VERSION}" in daemon.stderr()
    receipt_batch = daemon.get("/v1/batches/fixture-receipt").json
    assert receipt_batch["state"] == "done" and [s["name"] for s in receipt_batch["steps"]] == [
        "OpenFiscalReceipt", "SellItem", "Total", "CloseFiscalReceipt"]
    for path, body, key in [
        ("/v1/registers/till-1/calls/GetDateTime", {"args": ["1"]}, "fixture-call"),
        ("/v1/registers/till-1/calls/SetModePsw", {"args": FIXTURE_PASSWORDS}, "fixture-psw"),
        ("/v1/registers/till-1/batches", {"calls": [
            {"name": "OpenFiscalReceipt", "args": ["1", 1, 0, 0]},
            {"name": "SellItem", "args": {"s1": "1", "i1": 100, "s2": "1", "s3": "2.50"}},
            {"name": "Total", "args": ["1", 0, 0]}, {"name": "CloseFiscalReceipt", "args": ["1", 0]}]},
         "fixture-receipt"),
    ]:
        r = daemon.post(path, body, headers={"Idempotency-Key": key})
        assert r.status == 200 and r.headers.get("idempotent-replayed") == "true", (key, r)
        assert (r.json["batch"] if "/calls/" in path else r.json["id"]) == key, r
    other = daemon.post("/v1/registers/till-1/calls/SetModePsw", {"args": ["1", "a", "b", "c"]},
                        headers={"Idempotency-Key": "fixture-psw"})
    assert other.status == 422, other
    assert sim.tape() == ""  # nothing ran again
    daemon.stop()
    db = sqlite3.connect(journal)
    assert db.execute("PRAGMA user_version").fetchone() == (VERSION,)
    assert db.execute("PRAGMA auto_vacuum").fetchone() == (2,)  # incremental: the file shrinks when pruned
    assert db.execute("SELECT count(*) FROM batches").fetchone() == (4,)
    assert db.execute("SELECT count(*) FROM steps").fetchone() == (7,)
    db.close()
    # Once brought up to date, a start finds nothing to do.
    again = start_daemon({"till-1": sim.link}, ["--keep-days", "0"])
    assert "schema version" not in again.stderr() and "rewritten" not in again.stderr()


def test_a_journal_of_a_later_version_is_refused_and_left_as_it_is(folder):
    journal = folder / "journal.db"
    load_fixture(journal)
    db = sqlite3.connect(journal)
    db.execute(f"PRAGMA user_version = {VERSION + 1}")
    db.close()
    before = digest(journal)
    r = ecrlinkd(folder, "--listen", "127.0.0.1:0", "--journal", str(journal), "--register", "till-1=none")
    stderr = r.stderr.decode()
    assert r.returncode == 1 and b"listening" not in r.stdout, stderr
    assert (f"journal {journal} is of schema version {VERSION + 1}, written by a later ecrlinkd; "
            f"this one knows versions up to {VERSION}") in stderr and "event=service_failed" in stderr, stderr
    assert digest(journal) == before
    exported = export(folder, journal, "2026-01-01", "2100-01-01")
    assert exported.returncode == 1 and b"written by a later ecrlinkd" in exported.stderr, exported
    assert exported.stdout == b"" and digest(journal) == before


def age(journal: Path, batches: list[str], days: int) -> None:
    """Moves the batches' times (and their steps' and keys') `days` into the past."""
    shift = days * DAY
    db = sqlite3.connect(journal)
    for b in batches:
        db.execute("UPDATE batches SET created = created - ?, ended = ended - ? WHERE id = ?", (shift, shift, b))
        db.execute("UPDATE steps SET started = started - ?, ended = ended - ? WHERE batch = ?", (shift, shift, b))
        db.execute("UPDATE requests SET created = created - ? WHERE batch = ?", (shift, b))
    db.commit()
    db.close()


def rows(journal: Path, sql: str, *args) -> list:
    db = sqlite3.connect(journal)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def test_finished_batches_past_the_retention_go_with_their_steps_and_keys_and_doubts_stay(start_sim, start_daemon):
    # The receipt's payment takes 3 s: ecrlinkd is killed under it, so the receipt is in
    # doubt and the batch queued behind it stays queued, held.
    sim = start_sim(script="code 0x67: delay 3s\n")
    daemon = start_daemon({"till-1": sim.link})
    journal = daemon.journal
    assert daemon.call("till-1", "PrintText", ["1", "OLD DONE"], headers={"Idempotency-Key": "old-done"}).status == 200
    assert daemon.call("till-1", "PrintText", ["1", "RECENT"], headers={"Idempotency-Key": "recent"}).status == 200
    r = daemon.post("/v1/registers/till-1/batches", {"calls": receipt()}, headers={"Idempotency-Key": "old-doubt"})
    assert r.status == 202, r
    deadline = time.monotonic() + 10
    while daemon.get("/v1/batches/old-doubt").json["steps"][2]["state"] != "sending":
        assert time.monotonic() < deadline
        time.sleep(0.02)
    queued = daemon.post("/v1/registers/till-1/batches", {"calls": [{"name": "PrintText", "args": ["1", "HELD"]}]},
                         headers={"Idempotency-Key": "old-queued"})
    assert queued.status == 202, queued
    daemon.kill_mid_call()
    # A start finds the receipt in doubt (and ends it so); then all but "recent" are made old.
    start_daemon({"till-1": sim.link}).stop()
    assert rows(journal, "SELECT state FROM batches WHERE id = 'old-doubt'") == [("in-doubt",)]
    age(journal, ["old-done", "old-doubt", "old-queued"], 91)

    daemon = start_daemon({"till-1": sim.link})
    deadline = time.monotonic() + 20
    while daemon.get("/v1/batches/old-done").status != 404:
        assert time.monotonic() < deadline, "the old batch was not pruned"
        time.sleep(0.1)
    assert daemon.get("/v1/batches/old-doubt").json["state"] == "in-doubt"
    assert daemon.get("/v1/batches/old-queued").json["state"] == "queued"
    assert daemon.get("/v1/batches/recent").json["state"] == "done"
    assert daemon.get("/v1/registers/till-1").json["held_by"] == "old-doubt"
    # The WAL is emptied once the service is idle.
    wal = Path(str(journal) + "-wal")
    deadline = time.monotonic() + 20
    while wal.exists() and wal.stat().st_size > 0:
        assert time.monotonic() < deadline, wal.stat().st_size
        time.sleep(0.2)
    # Its key went with it: the same request now runs again.
    again = daemon.post("/v1/registers/till-1/calls/PrintText?while_held=true", {"args": ["1", "OLD DONE"]},
                        headers={"Idempotency-Key": "old-done"})
    assert again.status == 200 and "idempotent-replayed" not in again.headers, again
    assert sim.tape().count("OLD DONE") == 2
    recent = daemon.post("/v1/registers/till-1/calls/PrintText", {"args": ["1", "RECENT"]},
                         headers={"Idempotency-Key": "recent"})
    assert recent.status == 200 and recent.headers.get("idempotent-replayed") == "true", recent
    daemon.stop()

    kept = {b for (b,) in rows(journal, "SELECT batch FROM steps")}
    assert {"old-doubt", "old-queued", "recent", "old-done"} == kept  # old-done: the new run
    old_done_steps = rows(journal, "SELECT started FROM steps WHERE batch = 'old-done'")
    assert len(old_done_steps) == 1 and old_done_steps[0][0] > time.time() - DAY
    assert {k for (k,) in rows(journal, "SELECT key FROM requests")} == {"old-doubt", "old-queued", "recent",
                                                                          "old-done"}
    assert len(rows(journal, "SELECT 1 FROM steps WHERE batch = 'old-doubt'")) == len(receipt())
    assert rows(journal, "PRAGMA freelist_count") == [(0,)]
    # A new journal is incremental from its first table: nothing to rewrite.
    assert rows(journal, "PRAGMA auto_vacuum") == [(2,)] and rows(journal, "PRAGMA user_version") == [(VERSION,)]
    assert "rewritten" not in daemon.stderr()


def test_a_zero_retention_keeps_every_batch(start_sim, start_daemon):
    sim = start_sim()
    daemon = start_daemon({"till-1": sim.link}, ["--keep-days", "0"])
    assert daemon.call("till-1", "GetDateTime", ["1"], headers={"Idempotency-Key": "ancient"}).status == 200
    daemon.stop()
    age(daemon.journal, ["ancient"], 3650)
    daemon = start_daemon({"till-1": sim.link}, ["--keep-days", "0"])
    time.sleep(3)  # a few of the service's housekeeping rounds
    assert daemon.get("/v1/batches/ancient").json["state"] == "done"


def exported_rows(folder, journal, since, until):
    """The rows of both formats, CSV read back by Python's RFC 4180 reader."""
    jsonl = export(folder, journal, since, until)
    assert jsonl.returncode == 0, jsonl.stderr
    assert jsonl.stdout == b"" or jsonl.stdout.endswith(b"\n") and b"\r" not in jsonl.stdout
    as_json = [json.loads(line) for line in jsonl.stdout.decode().splitlines()]
    as_csv = export(folder, journal, since, until, "--format", "csv")
    assert as_csv.returncode == 0, as_csv.stderr
    assert as_csv.stdout.endswith(b"\r\n") and all(line.endswith(b"\r") for line in as_csv.stdout.split(b"\n")[:-1])
    table = list(csv.DictReader(io.StringIO(as_csv.stdout.decode(), newline="")))
    return as_json, table


def cell(value) -> str:
    """A JSON row's value as the CSV gives it."""
    if value is None:
        return ""
    if isinstance(value, str):
        return value
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def test_export_lists_a_periods_steps_as_json_lines_and_csv_while_the_service_runs(folder, one_register):
    sim, daemon = one_register
    assert daemon.post("/v1/registers/till-1/batches?wait=10000", {"calls": receipt()},
                       headers={"Idempotency-Key": "receipt-1"}).json["state"] == "done"
    assert daemon.call("till-1", "SetModePsw", ["1", "PSW-1111", "PSW-2222", "PSW-3333"]).status == 200
    said = 'He said "hi", twice'
    assert daemon.call("till-1", "PrintText", ["1", said]).status == 200
    entries = daemon.get("/v1/journal").json
    assert len(entries) == len(receipt()) + 2

    as_json, table = exported_rows(folder, daemon.journal, today(), today())
    assert [r["seq"] for r in as_json] == [e["seq"] for e in entries]
    assert b"PSW-" not in json.dumps(as_json).encode()
    first = as_json[0]
    assert list(first) == ["seq", "accepted", "started", "ended", "register", "batch", "kind", "index", "call",
                           "args", "state", "outcome", "attempts", "flags", "fields", "resolved"]
    assert first["batch"] == "receipt-1" and first["call"] == "OpenFiscalReceipt" and first["register"] == "till-1"
    assert all(ISO.fullmatch(r[t]) for r in as_json for t in ("accepted", "started", "ended")), as_json
    assert first["accepted"] == iso(entries[0]["accepted"]) and first["started"] == iso(entries[0]["started"])
    by_call = {r["call"]: r for r in as_json}
    assert by_call["SellItem"]["args"] == {"s1": "1", "i1": 100, "s2": "1", "s3": "2.50"}
    assert by_call["SetModePsw"]["args"] == {"s1": "1", "s2": "***", "s3": "***", "s4": "***"}
    assert by_call["PrintText"]["args"] == {"s1": "1", "s2": said}
    assert by_call["OpenFiscalReceipt"]["flags"] and by_call["Total"]["fields"]
    assert all(r["outcome"] == "answered" and r["state"] == "answered" for r in as_json)

    assert len(table) == len(as_json)
    for row, line in zip(as_json, table):
        for column, value in row.items():
            expected = " ".join(value) if column == "flags" else cell(value)
            assert line[column] == expected, (column, line[column], value)

    # A period is of the batches accepted in it: from a time within, or days before.
    cut = iso(entries[len(receipt())]["accepted"])
    later, _ = exported_rows(folder, daemon.journal, cut, "2100-01-01")
    assert [r["call"] for r in later] == ["SetModePsw", "PrintText"]
    yesterday = (datetime.now(timezone.utc) - timedelta(days=1)).strftime("%Y-%m-%d")
    assert exported_rows(folder, daemon.journal, "2020-01-01", yesterday) == ([], [])

    # The same filter over HTTP, with the listing's other parameters.
    assert [e["seq"] for e in daemon.get(f"/v1/journal?from={today()}&to={today()}").json] == [
        e["seq"] for e in entries]
    assert [e["name"] for e in daemon.get(f"/v1/journal?from={cut}").json] == ["SetModePsw", "PrintText"]
    assert [e["name"] for e in daemon.get(f"/v1/journal?from={cut}&limit=1").json] == ["PrintText"]
    assert [e["name"] for e in daemon.get(f"/v1/journal?from={cut}&since={entries[0]['seq']}&limit=1").json] == [
        "SetModePsw"]
    assert daemon.get(f"/v1/journal?to={yesterday}").json == []
    assert daemon.get(f"/v1/journal?from={today()}&register=other").json == []
    offset = datetime.now(timezone(timedelta(hours=3))).strftime("%Y-%m-%dT00:00+03:00").replace("+", "%2B")
    assert len(daemon.get(f"/v1/journal?from={offset}").json) >= 1
    for bad in ["from=2026-02-30", "to=19.12.2026", f"from={today()}T10:00", "from=tomorrow"]:
        r = daemon.get("/v1/journal?" + bad)
        assert r.status == 400 and bad.split("=")[1] in r.json["error"], (bad, r)
    assert daemon.get(f"/v1/journal?from={today()}&to={yesterday}").status == 400


def test_export_mistakes_stop_it_with_status_2_naming_the_value(folder):
    journal = folder / "journal.db"
    load_fixture(journal)
    before = digest(journal)
    good = export(folder, journal, "2026-12-19", "2026-12-19")
    assert good.returncode == 0 and len(good.stdout.splitlines()) == 7, good.stderr
    assert digest(journal) == before  # read-only
    for given, words in [
        (["--from", "2026-02-30", "--to", "2026-03-01"], "--from '2026-02-30' is not a date"),
        (["--from", "19.12.2026", "--to", "2026-12-19"], "--from '19.12.2026' is not a date"),
        (["--from", "2026-12-19T10:00", "--to", "2026-12-19"], "--from '2026-12-19T10:00' is not"),
        (["--from", "2026-12-19", "--to", "2026-12-19T25:00Z"], "--to '2026-12-19T25:00Z' is not"),
        (["--from", "2026-12-19", "--to", "2026-12-18"], "--to 2026-12-18 is not after --from 2026-12-19"),
        (["--from", "2026-12-19", "--to", "2026-12-19", "--format", "xml"], "--format 'xml': jsonl or csv"),
        (["--to", "2026-12-19"], "--from is required"),
    ]:
        r = ecrlinkd(folder, "journal", "export", "--journal", str(journal), *given)
        assert (r.returncode, r.stdout) == (2, b""), (given, r.stderr)
        assert words in r.stderr.decode(), (given, r.stderr)
    missing = export(folder, folder / "none.db", "2026-12-19", "2026-12-19")
    assert missing.returncode == 1 and b"none.db" in missing.stderr, missing
    assert not (folder / "none.db").exists()
    # The config's journal, when --journal is not given.
    config = folder / "config.json"
    config.write_text(json.dumps({"journal": str(journal), "keep_days": 30, "registers": []}))
    r = ecrlinkd(folder, "journal", "export", "--config", str(config), "--from", "2026-12-19", "--to", "2026-12-19")
    assert r.returncode == 0 and r.stdout == good.stdout, r.stderr
    config.write_text(json.dumps({"journal": str(journal), "keep_days": -1}))
    r = ecrlinkd(folder, "journal", "export", "--config", str(config), "--from", "2026-12-19", "--to", "2026-12-19")
    assert r.returncode == 2 and b'"keep_days": 0 to 36500' in r.stderr, r.stderr
