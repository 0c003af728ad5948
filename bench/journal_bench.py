#!/usr/bin/env python3
"""make bench-journal: how large ecrlinkd's journal grows, and that retention keeps it so.

  journal_bench.py --bin build/native/bin [--calls N] [--out docs/benchmarks.md]

- N single calls (GetDateTime, the call a till polls with) against ecrsim, one after the
  other over one keep-alive connection: the journal's bytes per call once the service
  stopped (its WAL checkpointed into it), the largest WAL seen while it ran, and each
  call's time at the start and at the end;
- then the first half of those batches made 91 days old (their times moved back, the
  service stopped) and the service started again with the default retention of 90 days:
  the time until they are pruned and the file's size after, against the size before;
- the steady size for one call a second with 90 days kept, from the bytes per call.

The figures replace the section "ecrlinkd's journal" of the report (appended when missing)."""
from __future__ import annotations

import argparse
import http.client
import json
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "ecrlinkd"))
from conftest import Daemon, Sim  # noqa: E402
from service_bench import replace_section  # noqa: E402  (bench/ is the script's own folder)

MARK_BEGIN, MARK_END = "<!-- ecrlinkd-journal -->", "<!-- /ecrlinkd-journal -->"
DAY = 86400
STEADY_CALLS = 90 * DAY  # one call a second for 90 days


def start(bin_dir: Path, folder: Path, sim: Sim) -> Daemon:
    d = Daemon([str(bin_dir / "ecrlinkd")], folder, {"till": sim.link})
    d.wait_state("till", {"ready"}, timeout=30)
    return d


def size(path: Path) -> int:
    return path.stat().st_size if path.exists() else 0


def make_calls(d: Daemon, count: int, wal: Path) -> tuple[list[float], int]:
    conn = http.client.HTTPConnection(d.host, d.port, timeout=30)
    body = json.dumps({"args": ["1"]})
    times, wal_max = [], 0
    for n in range(count):
        t = time.perf_counter()
        conn.request("POST", "/v1/registers/till/calls/GetDateTime", body=body,
                     headers={"Content-Type": "application/json", "Idempotency-Key": f"poll-{n}"})
        r = conn.getresponse()
        r.read()
        times.append((time.perf_counter() - t) * 1e3)
        assert r.status == 200, r.status
        if n % 500 == 0:
            wal_max = max(wal_max, size(wal))
    conn.close()
    return times, max(wal_max, size(wal))


def measure(bin_dir: Path, folder: Path, calls: int) -> dict:
    sim = Sim([str(bin_dir / "ecrsim")], folder, "till")
    journal = folder / "journal.db"
    wal = Path(str(journal) + "-wal")
    try:
        d = start(bin_dir, folder, sim)
        d.stop()
        empty = size(journal)
        d = start(bin_dir, folder, sim)
        times, wal_max = make_calls(d, calls, wal)
        d.stop()
        full = size(journal)
        # Half the batches 91 days old, as if the service had run that long.
        db = sqlite3.connect(journal)
        (middle,) = db.execute("SELECT seq FROM batches ORDER BY seq LIMIT 1 OFFSET ?", (calls // 2,)).fetchone()
        old = [(b,) for (b,) in db.execute("SELECT id FROM batches WHERE seq < ?", (middle,))]
        shift = 91 * DAY
        db.execute("UPDATE batches SET created = created - ?, ended = ended - ? WHERE seq < ?", (shift, shift, middle))
        db.executemany("UPDATE steps SET started = started - 91 * 86400, ended = ended - 91 * 86400 WHERE batch = ?",
                       old)
        db.executemany("UPDATE requests SET created = created - 91 * 86400 WHERE batch = ?", old)
        db.commit()
        db.close()
        began = time.monotonic()
        d = start(bin_dir, folder, sim)
        while d.get(f"/v1/batches/{old[-1][0]}").status != 404:
            assert time.monotonic() - began < 600, "not pruned"
            time.sleep(0.2)
        pruned_s = time.monotonic() - began
        # The pages freed go back and the WAL is emptied while idle.
        deadline = time.monotonic() + 30
        while size(wal) > 0 and time.monotonic() < deadline:
            time.sleep(0.2)
        wal_after = size(wal)
        d.stop()
        halved = size(journal)
    finally:
        sim.stop()
    per_call = (full - empty) / calls
    return {
        "calls": calls, "empty_bytes": empty, "full_bytes": full, "bytes_per_call": per_call,
        "wal_max_bytes": wal_max, "first_ms": statistics.median(times[:500]), "last_ms": statistics.median(times[-500:]),
        "pruned": len(old), "pruned_s": pruned_s, "after_prune_bytes": halved, "wal_after_prune_bytes": wal_after,
        "steady_bytes": per_call * STEADY_CALLS,
    }


def report(m: dict) -> str:
    mb = 1e6
    return f"""{MARK_BEGIN}
## ecrlinkd's journal

`make bench-journal` (bench/journal_bench.py): {m['calls']:,} single `GetDateTime` calls against
ecrsim, each with an Idempotency-Key, one after the other.

| | |
|---|---|
| journal after the calls (service stopped, WAL checkpointed) | {m['full_bytes'] / mb:.1f} MB ({m['empty_bytes'] / 1e3:.0f} kB empty) |
| bytes per call (batch, step with its answer, key, indexes) | {m['bytes_per_call']:.0f} |
| largest WAL seen while calling | {m['wal_max_bytes'] / mb:.1f} MB |
| median call, first 500 / last 500 | {m['first_ms']:.2f} ms / {m['last_ms']:.2f} ms |
| {m['pruned']:,} batches made 91 days old: pruned within | {m['pruned_s']:.1f} s of the start |
| journal after pruning (WAL {m['wal_after_prune_bytes']} bytes when idle) | {m['after_prune_bytes'] / mb:.1f} MB |
| steady size for 1 call/s kept 90 days (7,776,000 calls) | {m['steady_bytes'] / 1e9:.1f} GB |
{MARK_END}
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(ROOT / "build" / "native" / "bin"))
    ap.add_argument("--calls", type=int, default=20000)
    ap.add_argument("--out", default=str(ROOT / "docs" / "benchmarks.md"))
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="ecrlinkd-bench-") as tmp:
        m = measure(Path(args.bin).resolve(), Path(tmp), args.calls)
    print(m, flush=True)
    section = report(m)
    replace_section(Path(args.out), MARK_BEGIN, MARK_END, section)
    print(section)


if __name__ == "__main__":
    main()
