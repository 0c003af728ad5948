"""The journal under commits that never pause: many registers calling at once while other
clients read what they write. A read that meets a commit retries after a pause of some
microseconds; an SQLite built without a sub-second sleep waits a whole second there,
and every register waits with it. The write-ahead log's pages go into the journal beside
the commits; it must still start again from its beginning, or it grows without end."""
import json
import threading
import time
from pathlib import Path

from conftest import concurrently

REGISTERS = 6
SECONDS = 4.0
# A stall of SQLite's is a whole second; a call or read here takes some milliseconds.
STALL = 0.5


def timed(work):
    began = time.monotonic()
    r = work()
    return time.monotonic() - began, r


def test_reads_racing_commits_never_stall_a_call_or_a_read(start_sim, start_daemon):
    sims = {f"r{i}": start_sim(f"r{i}") for i in range(REGISTERS)}
    daemon = start_daemon({n: s.link for n, s in sims.items()})
    last_batch: dict[str, str] = {}
    end = time.monotonic() + SECONDS
    lock = threading.Lock()

    def caller(i: int) -> list[tuple[float, str]]:
        # One keep-alive connection per client: the time is the journal's, not connecting's.
        conn, out = daemon.connection(timeout=30), []
        while time.monotonic() < end:
            def call():
                conn.request("POST", f"/v1/registers/r{i}/calls/GetDateTime", body=b'{"args": ["1"]}',
                             headers={"Content-Type": "application/json"})
                r = conn.getresponse()
                return r.status, r.read()
            took, (status, body) = timed(call)
            assert status == 200, body
            out.append((took, f"call on r{i}"))
            with lock:
                last_batch[f"r{i}"] = json.loads(body)["batch"]
        conn.close()
        return out

    def reader(i: int) -> list[tuple[float, str]]:
        conn, out = daemon.connection(timeout=30), []
        while time.monotonic() < end:
            with lock:
                batch = last_batch.get(f"r{i % REGISTERS}")
            path = f"/v1/batches/{batch}" if batch and i % 2 else "/v1/journal?limit=5"
            def read():
                conn.request("GET", path)
                r = conn.getresponse()
                return r.status, r.read()
            took, (status, body) = timed(read)
            assert status == 200, body
            out.append((took, f"GET {path}"))
        conn.close()
        return out

    results = concurrently(2 * REGISTERS, lambda i: caller(i) if i < REGISTERS else reader(i - REGISTERS))
    times = [t for each in results for t in each]
    calls = [t for t in times if t[1].startswith("call")]
    assert len(calls) > 10 * REGISTERS, f"only {len(calls)} calls in {SECONDS} s"
    slow = sorted(t for t in times if t[0] >= STALL)
    assert not slow, f"{len(slow)} of {len(times)} requests took {STALL} s or more: {slow[:5]}"
    assert all(s.process.poll() is None for s in sims.values())


# SQLite's pages are 4 KiB and it checkpoints past 1000 of them; the log may run some
# times past that while commits go on beside the checkpoint, never far.
WAL_BOUND = 8 * 1000 * 4096


def written_bytes(pid: int) -> int:
    fields = dict(line.split(": ") for line in Path(f"/proc/{pid}/io").read_text().splitlines())
    return int(fields["wchar"])


def test_the_write_ahead_log_starts_again_while_commits_never_pause(start_sim, start_daemon):
    sims = {f"r{i}": start_sim(f"r{i}") for i in range(REGISTERS)}
    daemon = start_daemon({n: s.link for n, s in sims.items()})
    wal = Path(f"{daemon.journal}-wal")
    before = written_bytes(daemon.process.pid)

    def caller(i: int) -> int:
        conn, calls = daemon.connection(timeout=30), 0
        # Until the service has written three times the bound; a minute at most.
        end = time.monotonic() + 60
        while time.monotonic() < end and written_bytes(daemon.process.pid) - before < 3 * WAL_BOUND:
            conn.request("POST", f"/v1/registers/r{i}/calls/GetDateTime", body=b'{"args": ["1"]}',
                         headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            assert r.status == 200, r.read()
            r.read()
            calls += 1
        conn.close()
        return calls

    calls = sum(concurrently(REGISTERS, caller))
    written = written_bytes(daemon.process.pid) - before
    assert written >= 3 * WAL_BOUND, f"{calls} calls wrote only {written} bytes"
    # The log's file keeps the size it reached: it never held more than the bound.
    assert wal.stat().st_size <= WAL_BOUND, f"{calls} calls, {written} bytes written, log {wal.stat().st_size} bytes"
