"""ecrlinkd cut at every journal write of a call and of a batch, then started again on its
journal: the register has printed each step at most once, and a replay of the request's
Idempotency-Key answers what the journal can know: done (printed), in doubt (may have
printed; the replay prints nothing) or, when the request never reached the journal, it
runs now. Never printed twice, never "failed" for what may have run.

The cuts are real: strace attaches to the running service and kills it on entry to its
N-th journal write of one thread (the HTTP thread that accepts, the register's thread
that journals each step, the journal's flusher), counted first in a clean run. A kill on
entry to a write leaves the files as they are; one on entry to a sync leaves the write
before it in the page cache, which a process crash keeps.

A power loss is the one thing a kill cannot show: it also takes what was written and not
synced. That case copies the journal as the disk has it after an answered call whose
outcome was not yet flushed: the write-ahead log cut where its last sync before the flush
left it, as a trace of every write and sync shows."""
from __future__ import annotations

import http.client
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import WINE_PREFIX, Daemon, Sim, program

STRACE = shutil.which("strace")
WRITES = "pwrite64,fdatasync,fsync"

pytestmark = pytest.mark.skipif(
    bool(WINE_PREFIX) or not STRACE,
    reason="strace cuts native processes at their system calls; under Wine the journal is written by "
    "Wine's own calls on behalf of the Windows build" if WINE_PREFIX else "strace is not installed")


# ---- the requests cut ------------------------------------------------------------------

@dataclass(frozen=True)
class Scenario:
    """A request with an Idempotency-Key and the tape's marks of its steps, in order."""
    name: str
    path: str
    body: dict
    marks: tuple[str, ...]  # a regular expression per step: what it prints on the tape

    def send(self, daemon: Daemon):
        return daemon.post(self.path, self.body, headers={"Idempotency-Key": f"cut-{self.name}"}, timeout=30)

    def printed(self, sim: Sim) -> list[int]:
        tape = sim.tape() if sim.tape_path.exists() else ""
        return [len(re.findall(mark, tape, re.M)) for mark in self.marks]


CALL = Scenario("call", "/v1/registers/till-1/calls/OpenDrawer", {"args": ["1"]}, (r"^\(cash drawer opened\)",))
BATCH = Scenario(
    "batch", "/v1/registers/till-1/batches?wait=20000",
    {"calls": [{"name": "OpenFiscalReceipt", "args": ["1", 1, 0, 0]},
               {"name": "SellItem", "args": {"s1": "1", "i1": 100, "s2": "1", "s3": "2.50"}},
               {"name": "SellItem", "args": {"s1": "1", "i1": 101, "s2": "1", "s3": "3.50"}}]},
    (r"^RECEIPT \d+", r"^ARTICLE 100$", r"^ARTICLE 101$"))


# ---- the service's threads and strace ------------------------------------------------------

def thread_of(daemon: Daemon, role: str) -> int:
    """A thread of an idle service with one register, by the order it starts them in: the
    main thread, the journal's checkpointer and its flusher, the register's thread, the
    HTTP listener, the housekeeping. The HTTP threads that accept come later, one a
    connection."""
    tids = sorted(int(t) for t in os.listdir(f"/proc/{daemon.process.pid}/task"))
    return tids[{"flusher": 2, "register": 3}[role]]


@dataclass(frozen=True)
class Point:
    """Where a cut falls: on entry to the `n`-th `syscall` of the journal by one thread.
    "accept" is the HTTP thread that accepts the request, the first to write after the
    trace begins; its writes are counted by tracing every thread."""
    role: str
    syscall: str
    n: int

    def __str__(self) -> str:
        return f"{self.role}-{self.syscall}-{self.n}"


class Strace:
    """strace attached to the service: every thread (role "accept") or one thread only."""

    def __init__(self, daemon: Daemon, role: str, log: Path | None = None, cut: Point | None = None):
        args = [STRACE, "-o", str(log) if log else os.devnull, "-e", f"trace={WRITES}"]
        for path in (daemon.journal, Path(f"{daemon.journal}-wal")):
            args += ["-P", str(path)]
        if cut:
            args += ["-e", f"inject={cut.syscall}:signal=KILL:when={cut.n}"]
        if role == "accept":
            args += ["-f", "-p", str(daemon.process.pid)]
        else:
            args += ["-p", str(thread_of(daemon, role))]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stderr.readline()
        assert "attached" in line, f"strace did not attach: {line!r}"

    def detach(self) -> None:
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=15)
        self.process.stderr.close()


def writes_in(log: Path) -> list[tuple[int, str]]:
    """The journal writes a trace of every thread shows: the thread and the system call."""
    found = []
    for line in log.read_text().splitlines():
        m = re.match(r"(\d+) +(\w+)\(", line)
        if m:
            found.append((int(m.group(1)), m.group(2)))
    return found


# ---- a register and its service, ready for a cut ------------------------------------------

def start_pair(folder: Path, journal: Path | None = None, sim: Sim | None = None):
    sim = sim or Sim(program("ECRSIM", "ecrsim"), folder, "till-1")
    daemon = Daemon(program("ECRLINKD", "ecrlinkd"), folder, {"till-1": sim.link}, journal=journal)
    daemon.wait_state("till-1", {"ready"})
    return sim, daemon


def settle(daemon: Daemon) -> None:
    """A call of its own first, which prints nothing: the journal's log is under way (no
    restart of it in the request cut), its housekeeping ten seconds off, and its flush
    done before the trace begins."""
    assert daemon.call("till-1", "GetDateTime", ["1"]).status == 200
    time.sleep(0.2)


def count_points(scenario: Scenario) -> list[Point]:
    """Every journal write the request makes, from a clean run with every thread traced."""
    with tempfile.TemporaryDirectory(prefix="ecrlinkd-points-") as path:
        folder = Path(path)
        sim, daemon = start_pair(folder)
        try:
            settle(daemon)
            idle = {int(t) for t in os.listdir(f"/proc/{daemon.process.pid}/task")}
            roles = {thread_of(daemon, "register"): "register", thread_of(daemon, "flusher"): "flusher"}
            log = folder / "clean.trace"
            tracer = Strace(daemon, "accept", log=log)
            r = scenario.send(daemon)
            assert r.status == 200, r
            time.sleep(0.2)  # the flush
            tracer.detach()
        finally:
            daemon.stop()
            sim.stop()
        counts: dict[tuple[str, str], int] = {}
        for tid, call in writes_in(log):
            role = roles.get(tid) or ("accept" if tid not in idle else None)
            assert role, f"a journal write by thread {tid}, which is not the request's"
            counts[role, call] = counts.get((role, call), 0) + 1
    return [Point(role, call, n) for (role, call), count in counts.items() for n in range(1, count + 1)]


CUT_TESTS = {"test_a_call_cut_at_each_journal_write": CALL, "test_a_batch_cut_at_each_journal_write": BATCH}


def pytest_generate_tests(metafunc):
    if "point" not in metafunc.fixturenames:
        return
    points: list[Point | None] = [None]
    if not WINE_PREFIX and STRACE:
        try:
            points = count_points(CUT_TESTS[metafunc.function.__name__])
        except pytest.skip.Exception:
            pass  # not built: the case says so
    metafunc.parametrize("point", points, ids=[str(p) if p else "none" for p in points])


# ---- the cut and what follows ------------------------------------------------------------

def cut(daemon: Daemon, scenario: Scenario, point: Point) -> None:
    tracer = Strace(daemon, point.role, cut=point)
    try:
        scenario.send(daemon)
    except (OSError, http.client.HTTPException):
        pass  # the service died under the request
    try:
        daemon.process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the service was not cut at {point}")
    finally:
        tracer.detach()
    assert daemon.process.returncode == -signal.SIGKILL
    # Its worker ends once the register has answered and it finds the service gone.
    deadline = time.monotonic() + 30
    while daemon.worker_pids() and time.monotonic() < deadline:
        time.sleep(0.05)


def assert_steps_match_tape(steps: list[str], printed: list[int], before: list[int]) -> None:
    """Each step printed at most once; answered ones once, never-sent ones not; a step in
    doubt printed nothing more for the replay; none failed that may have run."""
    for i, (state, count, was) in enumerate(zip(steps, printed, before)):
        assert count <= 1, f"step {i} printed {count} times"
        assert state != "failed" or count == 0, f"step {i} printed, yet failed"
        if state == "answered":
            assert count == 1, f"step {i} answered, not printed"
        if state in ("pending", "skipped"):
            assert count == 0, f"step {i} {state}, yet printed"
        if state == "in-doubt":
            assert count == was, f"step {i} in doubt, printed by the replay"


def test_a_call_cut_at_each_journal_write(folder, point):
    if point is None:
        pytest.skip("ecrlinkd or ecrsim is not built")
    sim, daemon = start_pair(folder)
    try:
        settle(daemon)
        cut(daemon, CALL, point)
        before = CALL.printed(sim)
        _, again = start_pair(folder, journal=daemon.journal, sim=sim)
        try:
            r = CALL.send(again)
            assert r.json and "state" in r.json, r
            assert_steps_match_tape([r.json["state"]], CALL.printed(sim), before)
            assert (r.status == 200) == (r.json["state"] == "answered"), r
            assert r.json["state"] in ("answered", "in-doubt"), r
        finally:
            again.stop()
    finally:
        daemon.stop()  # a service the cut missed
        sim.stop()


def test_a_batch_cut_at_each_journal_write(folder, point):
    if point is None:
        pytest.skip("ecrlinkd or ecrsim is not built")
    sim, daemon = start_pair(folder)
    try:
        settle(daemon)
        cut(daemon, BATCH, point)
        before = BATCH.printed(sim)
        _, again = start_pair(folder, journal=daemon.journal, sim=sim)
        try:
            r = BATCH.send(again)
            assert r.status == 200 and r.json["state"] in ("done", "in-doubt"), r
            steps = [s["state"] for s in r.json["steps"]]
            assert_steps_match_tape(steps, BATCH.printed(sim), before)
            if r.json["state"] == "in-doubt":
                assert BATCH.printed(sim) == before, "a batch in doubt went on by itself"
        finally:
            again.stop()
    finally:
        daemon.stop()  # a service the cut missed
        sim.stop()


def synced_before_the_last_sync(log: Path) -> int:
    """How much of the write-ahead log a trace of every thread shows synced just before its
    last sync: what a power loss at that moment leaves of it (none of what was written since
    the sync before, in the worst case)."""
    written = synced = before_last = 0
    for line in log.read_text().splitlines():
        if m := re.match(r"\d+ +pwrite64\(\d+, .*, (\d+), (\d+)(?:\)| <unfinished)", line):
            written = max(written, int(m.group(1)) + int(m.group(2)))
        elif re.match(r"\d+ +f(?:data)?sync\(", line):
            before_last, synced = synced, written
    return before_last


def test_a_power_loss_after_the_answer_leaves_the_call_in_doubt(folder):
    """The call is answered, then the power goes before the journal's flush. The disk has
    the journal as its last sync before that flush left it."""
    sim, daemon = start_pair(folder)
    try:
        settle(daemon)
        log = folder / "wal.trace"
        tracer = Strace(daemon, "accept", log=log)
        r = CALL.send(daemon)
        assert r.status == 200 and r.json["state"] == "answered", r
        time.sleep(0.2)  # the flush
        tracer.detach()
        assert CALL.printed(sim) == [1]
        lost = folder / "after-the-power-loss"
        lost.mkdir()
        copy = lost / daemon.journal.name
        shutil.copy(daemon.journal, copy)  # no checkpoint meanwhile: only the log changed
        with open(f"{daemon.journal}-wal", "rb") as wal:
            Path(f"{copy}-wal").write_bytes(wal.read(synced_before_the_last_sync(log)))
        daemon.stop()
        db = sqlite3.connect(copy)
        try:
            step = db.execute("SELECT state FROM steps WHERE batch = 'cut-call'").fetchone()
        finally:
            db.close()
        assert step == ("sending",), "the disk must keep the call as being sent"

        _, again = start_pair(lost, journal=copy, sim=sim)
        try:
            batch = again.get("/v1/batches/cut-call").json
            assert batch["state"] == "in-doubt" and batch["steps"][0]["state"] == "in-doubt"
            replay = CALL.send(again)
            assert replay.status != 200 and replay.json["state"] == "in-doubt", replay
            assert CALL.printed(sim) == [1]
        finally:
            again.stop()
    finally:
        daemon.stop()
        sim.stop()


# ---- the order of the log's sync and the line --------------------------------------------

def request_lines_after_syncs(log: Path, wal_fds: set[int]) -> list[bool]:
    """For each request line the trace shows going to the worker, in order: whether a sync
    of the write-ahead log that began after the log's last write before it had ended (on
    any thread; syncs may overlap, and one takes only what was written before it began)."""
    last_write = covered = -1  # lines of the trace: the last write, and the newest one synced
    began_after: dict[int, int] = {}  # a thread inside a sync of the log: the last write before it
    verdicts = []
    for i, line in enumerate(log.read_text().splitlines()):
        tid, _, rest = line.partition(" ")
        rest = rest.lstrip()
        if m := re.match(r"pwrite64\((\d+),", rest):
            if int(m.group(1)) in wal_fds:
                last_write = i
        elif m := re.match(r"f(?:data)?sync\((\d+)(\)| <unfinished)", rest):
            if int(m.group(1)) in wal_fds:
                if m.group(2) == ")":  # nothing else happened while it ran
                    covered = max(covered, last_write)
                else:
                    began_after[int(tid)] = last_write
        elif re.match(r"<\.\.\. f(?:data)?sync resumed>", rest):
            if int(tid) in began_after:
                covered = max(covered, began_after.pop(int(tid)))
        elif re.match(r'write\(\d+, "\{\\"args\\"', rest):
            verdicts.append(covered >= last_write)
    return verdicts


def test_a_step_reaches_its_worker_only_after_its_sending_is_synced(folder):
    """Whichever thread syncs the journal's log, a call goes to the worker only after a sync
    that began after the log's last write has ended: its "sending" is on the disk before any
    byte of it can reach the line."""
    sim, daemon = start_pair(folder)
    try:
        settle(daemon)
        wal = os.path.realpath(f"{daemon.journal}-wal")
        fds = Path(f"/proc/{daemon.process.pid}/fd")
        wal_fds = {int(fd.name) for fd in fds.iterdir() if os.path.realpath(fd) == wal}
        assert wal_fds, "the service has no write-ahead log open"
        log = folder / "order.trace"
        tracer = subprocess.Popen([STRACE, "-f", "-p", str(daemon.process.pid), "-o", str(log), "-s", "12",
                                   "-e", "trace=pwrite64,fdatasync,fsync,write", "-e", "signal=none"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            assert "attached" in tracer.stderr.readline()
            assert CALL.send(daemon).status == 200
            assert BATCH.send(daemon).status == 200
            time.sleep(0.2)
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=15)
            tracer.stderr.close()
        assert request_lines_after_syncs(log, wal_fds) == [True] * 4  # the call and the batch's three steps
    finally:
        daemon.stop()
        sim.stop()
