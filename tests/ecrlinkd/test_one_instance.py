"""One instance per port and per journal, and a journal that stays the file it opened."""
import json
import os
import shutil
import stat
import subprocess
import time

import pytest

from conftest import WINE_PREFIX, port_of, run_ecrlinkd


def refused_start(folder, args: list[str]) -> subprocess.CompletedProcess:
    """ecrlinkd started where it must not run: it exits by itself."""
    return run_ecrlinkd([*args, "--log-format", "json"], cwd=folder,
                        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def failure(r: subprocess.CompletedProcess) -> str:
    """Why the start failed: the error of its last line."""
    last = json.loads(r.stderr.strip().splitlines()[-1])
    assert last["event"] == "service_failed" and last["level"] == "error", last
    return last["error"]


def test_a_second_instance_on_the_same_port_exits_and_the_first_serves_every_call(folder, one_register):
    sim, daemon = one_register
    second = refused_start(folder, ["--listen", f"127.0.0.1:{daemon.port}", "--journal", str(folder / "other.db"),
                                    "--register", f"till-1={port_of(sim.link)}"])
    assert second.returncode == 1, second
    assert failure(second) == f"127.0.0.1:{daemon.port} is in use"
    assert "listening" not in second.stdout
    # A second listener on the port would take some of these.
    for n in range(10):
        assert daemon.call("till-1", "PrintText", ["1", f"line {n}"]).status == 200
    assert all(f"line {n}" in sim.tape() for n in range(10))


def test_a_second_instance_on_the_same_journal_exits_before_it_runs_anything(folder, start_sim, start_daemon):
    sim = start_sim(script="code 0x61: delay 300ms\n")
    daemon = start_daemon({"till-1": sim.link})
    queued = daemon.post("/v1/registers/till-1/batches",
                         {"calls": [{"name": "PrintText", "args": ["1", f"queued {n}"]} for n in range(3)]})
    assert queued.status == 202
    second = refused_start(folder, ["--listen", "127.0.0.1:0", "--journal", str(daemon.journal),
                                    "--register", f"till-1={port_of(sim.link)}"])
    assert second.returncode == 1, second
    last = failure(second)
    assert last.startswith(f"journal {daemon.journal} is in use by process "), last
    if not WINE_PREFIX:  # a Windows process id is Wine's own, not the Unix one
        assert last.endswith(f" {daemon.process.pid}"), last
    deadline = time.monotonic() + 20
    while daemon.get(queued.headers["location"]).json["state"] != "done":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert all(sim.tape().count(f"queued {n}") == 1 for n in range(3))


def test_a_missing_journal_folder_is_made_and_one_that_cannot_be_is_refused(folder, start_sim, start_daemon):
    sim = start_sim()
    journal = folder / "made" / "for" / "it.db"
    daemon = start_daemon({"till-1": sim.link}, journal=journal)
    assert daemon.call("till-1", "PrintText", ["1", "x"]).status == 200
    assert journal.is_file()
    if not WINE_PREFIX:  # Wine gives a folder no Unix mode of its own
        assert [stat.S_IMODE(f.stat().st_mode) for f in (folder / "made", journal.parent)] == [0o700, 0o700]

    (folder / "plain").write_text("a file where a folder must be")
    refused = folder / "plain" / "sub" / "it.db"
    r = refused_start(folder, ["--listen", "127.0.0.1:0", "--journal", str(refused),
                               "--register", f"till-1={port_of(sim.link)}"])
    assert r.returncode == 1, r
    last = failure(r)
    assert last.startswith(f"journal {refused}: folder {refused.parent} cannot be made: "), last
    if not WINE_PREFIX:
        assert last.endswith(": Not a directory"), last
    assert "listening" not in r.stdout


def test_an_empty_journal_is_refused_at_start(folder, start_sim):
    sim = start_sim()
    journal = folder / "journal.db"
    journal.write_bytes(b"")
    r = refused_start(folder, ["--listen", "127.0.0.1:0", "--journal", str(journal),
                               "--register", f"till-1={port_of(sim.link)}"])
    assert r.returncode == 1, r
    assert failure(r) == f"{journal} is empty; remove it to start a new journal"
    assert journal.stat().st_size == 0


def _delete(path):
    path.unlink()


def _replace(path):
    copy = path.with_name(path.name + ".copy")
    shutil.copyfile(path, copy)
    os.replace(copy, path)


@pytest.mark.parametrize("what, change, reason", [
    ("journal.db", _delete, "was deleted or replaced"),
    ("journal.db", _replace, "was deleted or replaced"),
    ("journal.db-lock", _delete, "lock file"),
], ids=["journal deleted", "journal replaced", "lock file deleted"])
def test_a_journal_path_that_no_longer_names_the_open_file_stops_accepting(one_register, what, change, reason):
    sim, daemon = one_register
    key = {"Idempotency-Key": "before"}
    assert daemon.call("till-1", "PrintText", ["1", "before"], headers=key).status == 200
    change(daemon.folder / what)
    deadline = time.monotonic() + 5  # it is looked at once a second
    while reason not in daemon.stderr():
        assert time.monotonic() < deadline, daemon.stderr()
        time.sleep(0.05)
    printed = sim.tape()
    r = daemon.call("till-1", "PrintText", ["1", "after"])
    assert r.status == 503 and reason in r.json["error"], r
    batch = daemon.post("/v1/registers/till-1/batches", {"calls": [{"name": "PrintText", "args": ["1", "after"]}]})
    assert batch.status == 503 and reason in batch.json["error"]
    assert daemon.call("till-1", "PrintText", ["1", "before"], headers=key).status == 503
    assert daemon.get("/healthz").status == 200  # reading goes on
    assert sim.tape() == printed
    assert daemon.stderr().count(reason) == 1, daemon.stderr()


@pytest.mark.skipif(bool(WINE_PREFIX), reason="a Windows file takes its folder's access list; "
                    "Wine gives it no Unix mode of its own")
def test_journal_files_are_readable_by_their_owner_only(folder, one_register, start_daemon):
    sim, daemon = one_register
    assert daemon.call("till-1", "PrintText", ["1", "x"], headers={"Idempotency-Key": "k"}).status == 200
    files = [daemon.journal.with_name(daemon.journal.name + s) for s in ("", "-wal", "-shm", "-lock")]
    for f in files:
        assert stat.S_IMODE(f.stat().st_mode) == 0o600, f
    # A journal made readable meanwhile is private again at the next start.
    assert daemon.stop() == 0
    for f in files:
        if f.exists():
            f.chmod(0o644)
    daemon = start_daemon({"till-1": sim.link})
    for f in files:
        if f.exists():
            assert stat.S_IMODE(f.stat().st_mode) == 0o600, f
