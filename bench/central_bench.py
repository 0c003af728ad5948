#!/usr/bin/env python3
"""make bench-central: the chain's central journal in PostgreSQL 15, measured on this
machine; a benchmark, not a test.

  central_bench.py --bin build/native/bin [--out docs/benchmarks.md] [--only rate|call|lag]

It starts a PostgreSQL 15 cluster of its own (initdb and pg_ctl as the `postgres` user in
a temporary folder, on a Unix socket, fsync on as in production; stopped at the end) and
measures:
- rows per second one PostgreSQL takes from 1, 10 and 100 shippers at once: real ecrlinkd
  processes, each shipping its own journal (a journal of real receipts made through ecrsim,
  its batches copied in SQLite to the size wanted) under its own --site. The shippers are
  started while a session holds a lock every shipment waits for; the time runs from its
  release until the last row is in;
- the central tables' bytes per batch and per step row (pg_total_relation_size of their
  partitions with their indexes) after the 100 shippers;
- the time of one call through ecrlinkd (bench/service_floor client against echo_device)
  with shipping off and on, in interleaved rounds, with the spread of the rounds' medians
  as the call's own noise;
- the lag from a receipt's end (its `ended`) to its row's shipment (the central `shipped`,
  the start of the transaction that brought it; the commit follows within milliseconds),
  over receipts sold at random moments.
The section "The central journal" of the report is replaced."""
from __future__ import annotations

import argparse
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "tests" / "ecrlinkd"))
from conftest import POSTGRES_BIN, Daemon, Postgres, Sim, receipt  # noqa: E402
from service_bench import Echo, file_system_type, percentile, replace_section  # noqa: E402
from service_floors import CALL_BODY, CALL_PATH, run, times_of  # noqa: E402

MARK_BEGIN, MARK_END = "<!-- ecrlinkd-central -->", "<!-- /ecrlinkd-central -->"
SHIPPER_COUNTS = (1, 10, 100)
ROWS_PER_RUN = 200_000  # about this many rows a run, spread over its shippers
MIN_RECEIPTS = 500       # per shipper
TEMPLATE_RECEIPTS = 50
ITEMS = 7                # a receipt of 10 steps: open, 7 sales, total, close
CALLS = 5_000
ROUNDS = 5
LAG_RECEIPTS = 200
NOWHERE = "/nonexistent/ecrlink-bench-port"  # a register that stays offline: the shippers only ship


class BenchPostgres(Postgres):
    """The tests' cluster, with fsync on and room for every shipper's connection."""

    def start(self) -> None:
        self._pg("pg_ctl", "-D", str(self.data), "-l", str(self.log), "-w", "-o",
                 f"-k {self.socket} -p {self.port} -c listen_addresses='' -c max_connections=200", "start")

    def rows_in(self) -> int:
        return int(self.psql("SELECT (SELECT count(*) FROM ecrlink.batches) + (SELECT count(*) FROM ecrlink.steps)"))


def upstream(pg: Postgres, site: str) -> list[str]:
    return ["--upstream", pg.url, "--upstream-password-file", str(pg.password_file), "--site", site]


def template_journal(bin_dir: Path, folder: Path) -> Path:
    """A journal of TEMPLATE_RECEIPTS real receipts, made through ecrsim."""
    sim = Sim([str(bin_dir / "ecrsim")], folder, "template")
    try:
        d = Daemon([str(bin_dir / "ecrlinkd")], folder, {"till-1": sim.link}, journal=folder / "template.db")
        try:
            d.wait_state("till-1", {"ready"}, timeout=30)
            for _ in range(TEMPLATE_RECEIPTS):
                r = d.post("/v1/registers/till-1/batches?wait=30000", {"calls": receipt(ITEMS)})
                assert r.status == 200 and r.json["state"] == "done", r
        finally:
            d.stop()
    finally:
        sim.stop()
    return folder / "template.db"


def grown(template: Path, out: Path, receipts: int) -> Path:
    """A copy of the template with its batches copied under new ids up to `receipts`; the
    journal's own triggers give each copy its place in the order of changes."""
    shutil.copy(template, out)
    db = sqlite3.connect(out)
    try:
        batch_cols = [c[1] for c in db.execute("PRAGMA table_info(batches)") if c[1] not in ("seq", "change", "changed")]
        step_cols = [c[1] for c in db.execute("PRAGMA table_info(steps)") if c[1] != "seq"]
        db.execute("CREATE TEMP TABLE originals AS SELECT id FROM batches ORDER BY seq")
        have, copy = TEMPLATE_RECEIPTS, 0
        while have < receipts:
            copy += 1
            n = min(TEMPLATE_RECEIPTS, receipts - have)
            chosen = f"(SELECT id FROM originals LIMIT {n})"
            db.execute(f"INSERT INTO batches ({', '.join(batch_cols)}) SELECT "
                       + ", ".join(f"id || '-{copy}'" if c == "id" else c for c in batch_cols)
                       + f" FROM batches WHERE id IN {chosen} ORDER BY seq")
            db.execute(f"INSERT INTO steps ({', '.join(step_cols)}) SELECT "
                       + ", ".join(f"batch || '-{copy}'" if c == "batch" else c for c in step_cols)
                       + f" FROM steps WHERE batch IN {chosen}")
            have += n
        db.commit()
    finally:
        db.close()
    return out


def journal_rows(journal: Path) -> int:
    db = sqlite3.connect(journal)
    try:
        return db.execute("SELECT (SELECT count(*) FROM batches) + (SELECT count(*) FROM steps)").fetchone()[0]
    finally:
        db.close()


def waiting_shippers(pg: Postgres) -> int:
    return int(pg.psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'ecrlinkd' "
                       "AND wait_event_type = 'Lock'"))


def insert_rate(bin_dir: Path, pg: BenchPostgres, template: Path, folder: Path, shippers: int) -> dict:
    pg.psql("TRUNCATE ecrlink.batches, ecrlink.steps")
    receipts = max(MIN_RECEIPTS, ROWS_PER_RUN // (shippers * (ITEMS + 4)))
    one = grown(template, folder / f"rate-{shippers}.db", receipts)
    expected = journal_rows(one) * shippers
    lock = pg.session()
    lock.stdin.write("BEGIN;\nLOCK TABLE ecrlink.batches IN SHARE ROW EXCLUSIVE MODE;\nSELECT 'locked';\n")
    lock.stdin.flush()
    assert lock.stdout.readline().strip() == "locked"
    daemons = []
    try:
        for i in range(shippers):
            home = folder / f"rate-{shippers}-{i}"
            home.mkdir()
            journal = home / "journal.db"
            shutil.copy(one, journal)
            daemons.append(Daemon([str(bin_dir / "ecrlinkd")], home, {"till-1": NOWHERE},
                                  extra=upstream(pg, f"store-{i // 20}-till-{i % 20}"), journal=journal))
        deadline = time.monotonic() + 40  # well before the shippers' statement timeout
        while waiting_shippers(pg) < shippers:
            assert time.monotonic() < deadline, f"{waiting_shippers(pg)} of {shippers} shippers waited for the lock"
            time.sleep(0.1)
        began = time.perf_counter()
        lock.stdin.write("COMMIT;\n")
        lock.stdin.close()
        lock.wait(timeout=30)
        while pg.rows_in() < expected:
            time.sleep(0.2)
        seconds = time.perf_counter() - began
        assert pg.rows_in() == expected  # none twice
    finally:
        if lock.poll() is None:
            lock.kill()
            lock.wait()
        for d in daemons:
            d.stop()
        for i in range(shippers):
            shutil.rmtree(folder / f"rate-{shippers}-{i}", ignore_errors=True)
        one.unlink()
    return {"shippers": shippers, "rows": expected, "seconds": seconds, "rows_per_s": expected / seconds}


def central_sizes(pg: Postgres) -> dict:
    sizes = {}
    for table in ("batches", "steps"):
        r = pg.rows(f"SELECT (SELECT count(*) FROM ecrlink.{table}) AS n, "
                    f"(SELECT sum(pg_total_relation_size(inhrelid)) FROM pg_inherits "
                    f"WHERE inhparent = 'ecrlink.{table}'::regclass) AS bytes")[0]
        sizes[table] = {"rows": r["n"], "bytes": int(r["bytes"]), "per_row": int(r["bytes"]) / r["n"]}
    return sizes


def call_times(bin_dir: Path, folder: Path, extra: list[str]) -> list[float]:
    echo = Echo(bin_dir)
    try:
        d = Daemon([str(bin_dir / "ecrlinkd")], folder, {"echo": echo.path}, extra=extra)
        try:
            d.wait_state("echo", {"ready"}, timeout=30)
            return times_of(run([bin_dir / "service_floor", "client", d.port, CALL_PATH.format("echo"),
                                 CALL_BODY, CALLS]))
        finally:
            d.stop()
    finally:
        echo.stop()


def call_cost(bin_dir: Path, pg: Postgres, folder: Path) -> dict:
    """A call's time with shipping off and on, the modes taking turns round by round, each
    on a journal of its own."""
    out = {"off": [], "on": []}
    for n in range(ROUNDS):
        for mode in ("off", "on") if n % 2 == 0 else ("on", "off"):
            home = folder / f"call-{mode}-{n}"
            home.mkdir()
            us = call_times(bin_dir, home, upstream(pg, "call-bench") if mode == "on" else [])
            out[mode].append({"median": statistics.median(us), "p99": percentile(us, 99)})
            print(f"call {mode} round {n}: {out[mode][-1]}", flush=True)
            shutil.rmtree(home, ignore_errors=True)
    return out


def lag(bin_dir: Path, pg: Postgres, folder: Path) -> dict:
    home = folder / "lag"
    home.mkdir()
    sim = Sim([str(bin_dir / "ecrsim")], home, "till-1")
    try:
        d = Daemon([str(bin_dir / "ecrlinkd")], home, {"till-1": sim.link}, extra=upstream(pg, "lag-bench"))
        try:
            d.wait_state("till-1", {"ready"}, timeout=30)
            rng = random.Random(25)
            for _ in range(LAG_RECEIPTS):
                r = d.post("/v1/registers/till-1/batches?wait=30000", {"calls": receipt(ITEMS)})
                assert r.status == 200 and r.json["state"] == "done", r
                time.sleep(rng.uniform(0, 0.5))
            deadline = time.monotonic() + 60
            while d.get("/v1/service").json["upstream"]["pending_rows"]:
                assert time.monotonic() < deadline, "the receipts were not all shipped"
                time.sleep(0.1)
        finally:
            d.stop()
    finally:
        sim.stop()
    ms = [float(v) for v in pg.psql("SELECT 1000 * extract(epoch FROM shipped - ended) FROM ecrlink.batches "
                                    "WHERE site = 'lag-bench' AND state = 'done'").split()]
    assert len(ms) == LAG_RECEIPTS, len(ms)
    return {"median_ms": statistics.median(ms), "p99_ms": percentile(ms, 99), "max_ms": max(ms)}


def per_day(sizes: dict) -> dict:
    """The fleet of the sizing: 5,000 tills × 400 receipts × 10 steps a day."""
    batches = 5_000 * 400
    steps = batches * 10
    return {"batches": batches, "steps": steps,
            "bytes": batches * sizes["batches"]["per_row"] + steps * sizes["steps"]["per_row"]}


def report(rates: list[dict], sizes: dict, cost: dict, lagged: dict, fs: str) -> str:
    def med(rounds, key):
        values = [r[key] for r in rounds]
        return f"{statistics.median(values):.0f} ({min(values):.0f}–{max(values):.0f})"

    day = per_day(sizes)
    off_medians = [r["median"] for r in cost["off"]]
    on_medians = [r["median"] for r in cost["on"]]
    lines = [MARK_BEGIN, "## The central journal", "",
             "Measured by `make bench-central` (bench/central_bench.py); a benchmark, not a test. "
             "PostgreSQL 15 from Debian on this machine, a cluster of the bench's own on a Unix socket, "
             f"fsync on, default settings otherwise; the tills' journals on {fs}.", "",
             "Rows per second one PostgreSQL takes, every shipper (a real ecrlinkd) sending its own journal "
             f"of receipts of {ITEMS + 3} steps at once, {200} batches with their steps a transaction:", "",
             "| shippers | rows | seconds | rows per second |", "|---:|---:|---:|---:|"]
    lines += [f"| {r['shippers']} | {r['rows']:,} | {r['seconds']:.1f} | {r['rows_per_s']:,.0f} |" for r in rates]
    lines += ["", "The central tables after the 100 shippers (partitions with their indexes):", "",
              "| table | rows | bytes | bytes per row |", "|---|---:|---:|---:|"]
    lines += [f"| {t} | {s['rows']:,} | {s['bytes']:,} | {s['per_row']:,.0f} |" for t, s in sizes.items()]
    lines += ["", f"So 5,000 tills × 400 receipts × 10 steps a day: {day['batches']:,} batch rows and "
              f"{day['steps']:,} step rows, about {day['bytes'] / 1e9:.1f} GB a day.", "",
              f"A call through ecrlinkd (service_floor client, {CALLS:,} calls of GetRegistratorParams to "
              f"echo_device a round, {ROUNDS} rounds, shipping off and on taking turns), µs, median of the "
              "rounds (their range):", "",
              "| shipping | median | p99 |", "|---|---:|---:|",
              f"| off | {med(cost['off'], 'median')} | {med(cost['off'], 'p99')} |",
              f"| on | {med(cost['on'], 'median')} | {med(cost['on'], 'p99')} |", "",
              f"Added by shipping: {statistics.median(on_medians) - statistics.median(off_medians):+.0f} µs on the "
              f"median; the call's own noise (the spread of the off rounds' medians) is "
              f"{max(off_medians) - min(off_medians):.0f} µs. Goal: within that noise.", "",
              f"Lag from a receipt's end to its shipment to the central database ({LAG_RECEIPTS} receipts at "
              f"random moments, the central database up): median {lagged['median_ms']:.0f} ms, "
              f"p99 {lagged['p99_ms']:.0f} ms, max {lagged['max_ms']:.0f} ms.", "", MARK_END]
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(ROOT / "build" / "native" / "bin"))
    ap.add_argument("--out", default=str(ROOT / "docs" / "benchmarks.md"))
    ap.add_argument("--only", choices=("rate", "call", "lag"), help="one measurement, printed, the report left alone")
    args = ap.parse_args()
    bin_dir = Path(args.bin).resolve()
    assert (POSTGRES_BIN / "initdb").is_file(), f"PostgreSQL 15 is not installed ({POSTGRES_BIN})"
    pg = BenchPostgres()
    try:
        init = subprocess.run([str(bin_dir / "ecrlinkd"), "upstream", "init", pg.url,
                               "--upstream-password-file", str(pg.password_file)], capture_output=True, text=True)
        assert init.returncode == 0, init.stderr
        with tempfile.TemporaryDirectory(prefix="ecrlinkd-central-bench-") as tmp:
            folder = Path(tmp)
            fs = file_system_type(folder)
            rates, sizes, cost, lagged = [], {}, {}, {}
            if args.only in (None, "call"):
                cost = call_cost(bin_dir, pg, folder)
            if args.only in (None, "lag"):
                lagged = lag(bin_dir, pg, folder)
                print(lagged, flush=True)
            if args.only in (None, "rate"):
                template = template_journal(bin_dir, folder)
                for shippers in SHIPPER_COUNTS:
                    rates.append(insert_rate(bin_dir, pg, template, folder, shippers))
                    print(rates[-1], flush=True)
                sizes = central_sizes(pg)
                print(sizes, per_day(sizes), flush=True)
    finally:
        pg.destroy()
    if args.only:
        return
    section = report(rates, sizes, cost, lagged, fs)
    replace_section(Path(args.out), MARK_BEGIN, MARK_END, section)
    print(section)


if __name__ == "__main__":
    main()
