#!/usr/bin/env python3
"""make bench-service-floors: a call through ecrlinkd beside its floors, all measured in
the same run on this machine.

  service_floors.py --bin build/native/bin [--ecrlinkd LABEL=PROGRAM ...] [--out docs/benchmarks.md]

The floors (bench/service_floor_posix.cpp, exchange_bench):
- one fdatasync of a 4 KiB overwrite of a file in the journal's folder;
- a 200-byte line to another process over a pipe and back;
- a minimal cpp-httplib server with ecrlinkd's HTTP settings and the same lean C++ client;
- the library's own call to echo_device (exchange_bench times).

Then, for each ecrlinkd given (by default the one in --bin; a label each, such as
before=... after=..., to set builds side by side), CALLS calls of GetRegistratorParams
through it with the same C++ client against echo_device answering at once, and calls per
second over 1, 8 and 16 registers (one client process per register). The rounds are
interleaved, so a busy spell of the shared machine spreads over every figure; each figure
is the median over the rounds with their range. "Added" is a call's time less the
library's own call; the floor's added part is the HTTP round trip, one fdatasync and the
pipe. The section "ecrlinkd against its floors" of the report is replaced."""
from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True
ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
from service_bench import Echo, file_system_type, percentile, replace_section, start_daemon  # noqa: E402

CALLS = 10_000
FSYNCS = 2_000
ROUNDS = 3
RATE_CALLS = 2_000  # per client and register
REGISTER_COUNTS = (1, 8, 16)
MARK_BEGIN, MARK_END = "<!-- ecrlinkd-floors -->", "<!-- /ecrlinkd-floors -->"
CALL_PATH = "/v1/registers/{}/calls/GetRegistratorParams"
CALL_BODY = '{"args": ["1"]}'


def times_of(out: str) -> list[float]:
    return [float(v) for v in re.search(r"(?:^| )us=([\d.,]+)", out).group(1).split(",")]


def run(args, **kw) -> str:
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, check=True, **kw).stdout


def summary(us: list[float]) -> dict:
    return {"median": statistics.median(us), "p99": percentile(us, 99), "max": max(us)}


def cpu_seconds(pid: int) -> float:
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def floors(bin_dir: Path, folder: Path) -> dict:
    out = {"fdatasync": summary(times_of(run([bin_dir / "service_floor", "fdatasync", folder, FSYNCS]))),
           "pipe": summary(times_of(run([bin_dir / "service_floor", "pipe", CALLS])))}
    server = subprocess.Popen([str(bin_dir / "service_floor"), "server"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().strip()
        text = run([bin_dir / "service_floor", "client", port, "/call", CALL_BODY, CALLS])
        out["http"] = summary(times_of(text))
        out["http"]["cpu"] = float(re.search(r"cpu_us=([\d.]+)", text).group(1))
    finally:
        server.stdin.close()
        server.wait(timeout=10)
    echo = Echo(bin_dir)
    try:
        out["library"] = summary(times_of(run([bin_dir / "exchange_bench", "times", echo.path, CALLS, 115200])))
    finally:
        echo.stop()
    return out


def one_call(bin_dir: Path, program: str, folder: Path) -> dict:
    echo = Echo(bin_dir)
    try:
        daemon = start_daemon(bin_dir, folder, {"echo": echo.path}, [program])
        try:
            cpu0 = cpu_seconds(daemon.process.pid)
            text = run([bin_dir / "service_floor", "client", daemon.port, CALL_PATH.format("echo"), CALL_BODY, CALLS])
            parent_cpu = (cpu_seconds(daemon.process.pid) - cpu0) / (CALLS + 50) * 1e6  # with the warm-up calls
        finally:
            daemon.stop()
    finally:
        echo.stop()
    out = summary(times_of(text))
    out["parent_cpu"] = parent_cpu
    return out


def rate(bin_dir: Path, program: str, folder: Path, count: int) -> float:
    echoes = [Echo(bin_dir) for _ in range(count)]
    try:
        daemon = start_daemon(bin_dir, folder, {f"e{i}": e.path for i, e in enumerate(echoes)}, [program])
        try:
            began = time.perf_counter()
            clients = [subprocess.Popen([str(bin_dir / "service_floor"), "client", str(daemon.port),
                                         CALL_PATH.format(f"e{i}"), CALL_BODY, str(RATE_CALLS)],
                                        stdout=subprocess.DEVNULL) for i in range(count)]
            assert all(c.wait(timeout=300) == 0 for c in clients)
            return count * RATE_CALLS / (time.perf_counter() - began)
        finally:
            daemon.stop()
    finally:
        for e in echoes:
            e.stop()


def med(values: list[float]) -> str:
    return f"{statistics.median(values):.0f} ({min(values):.0f}–{max(values):.0f})"


def report(rounds: list[dict], labels: list[str], fs: str) -> str:
    def of(path):
        return [eval_path(r, path) for r in rounds]

    lines = [MARK_BEGIN, "## ecrlinkd against its floors", "",
             "Measured by `make bench-service-floors` (bench/service_floors.py); a benchmark, not a test. "
             f"{ROUNDS} interleaved rounds; each figure is the median of the rounds with their range (min–max). "
             "The machine is a shared virtual machine: other work ran beside the benchmark, so single "
             "figures move between runs and only the ratios of one run hold. "
             f"The journal and the fdatasync file were on {fs}.", "",
             f"Floors ({CALLS:,} each, fdatasync {FSYNCS:,}):", "",
             "| | median µs | p99 µs | max µs |", "|---|---|---|---|"]
    names = {"fdatasync": "fdatasync of a 4 KiB overwrite in the journal's folder",
             "pipe": "pipe round trip between two processes (200 bytes)",
             "http": "minimal cpp-httplib server with ecrlinkd's settings, lean C++ client",
             "library": "the library's call to echo_device"}
    for key, name in names.items():
        lines.append(f"| {name} | {med(of(('floors', key, 'median')))} | {med(of(('floors', key, 'p99')))} | "
                     f"{med(of(('floors', key, 'max')))} |")
    floor_added = [r["floors"]["http"]["median"] + r["floors"]["fdatasync"]["median"] + r["floors"]["pipe"]["median"]
                   for r in rounds]
    lines += ["", f"A durable call's added floor (HTTP + one fdatasync + the pipe): {med(floor_added)} µs.", "",
              f"A call through ecrlinkd (disk journal), the same C++ client, {CALLS:,} calls; added = the call less "
              "the library's own call (median from median, p99 from p99):", "",
              "| build | median µs | p99 µs | max µs | added median µs | added ÷ floor's added | added p99 µs | "
              "parent CPU µs per call |", "|---|---|---|---|---|---|---|---|"]
    for label in labels:
        added = [r[label]["call"]["median"] - r["floors"]["library"]["median"] for r in rounds]
        ratio = [a / f for a, f in zip(added, floor_added)]
        added_p99 = [r[label]["call"]["p99"] - r["floors"]["library"]["p99"] for r in rounds]
        lines.append(f"| {label} | {med(of((label, 'call', 'median')))} | {med(of((label, 'call', 'p99')))} | "
                     f"{med(of((label, 'call', 'max')))} | {med(added)} | {statistics.median(ratio):.2f}× | "
                     f"{med(added_p99)} | {med(of((label, 'call', 'parent_cpu')))} |")
    lines += ["", "Goals: added median ≤ 2× the floor's added part; added p99 ≤ the fdatasync p99 + 1 ms; no call "
              "over 100 ms in 10,000; parent CPU ≤ 150 µs per call.", "",
              f"Calls per second, one C++ client process per register ({RATE_CALLS:,} calls each), echo_device each:", "",
              "| build | " + " | ".join(f"{n} register{'s' if n > 1 else ''}" for n in REGISTER_COUNTS) +
              " | " + " | ".join(f"{n} ÷ 1" for n in REGISTER_COUNTS[1:]) + " |",
              "|---|" + "---|" * (2 * len(REGISTER_COUNTS) - 1)]
    for label in labels:
        cells = [med(of((label, "rate", n))) for n in REGISTER_COUNTS]
        ratios = [statistics.median([r[label]["rate"][n] / r[label]["rate"][1] for r in rounds])
                  for n in REGISTER_COUNTS[1:]]
        lines.append(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(f"{x:.2f}" for x in ratios) + " |")
    if len(labels) == 2:
        a, b = labels
        speed = statistics.median([r[a]["call"]["median"] / r[b]["call"]["median"] for r in rounds])
        added_ratio = statistics.median([(r[a]["call"]["median"] - r["floors"]["library"]["median"]) /
                                         (r[b]["call"]["median"] - r["floors"]["library"]["median"]) for r in rounds])
        eight = statistics.median([r[b]["rate"][8] / r[a]["rate"][8] for r in rounds])
        lines += ["", f"{b} against {a}, per round: a call's median {speed:.2f}× faster, what it adds "
                  f"{added_ratio:.2f}× smaller; 8 registers {eight:.2f}× the calls per second."]
    lines += ["", "Goal: 8 registers ≥ 6× one register.", "", MARK_END]
    return "\n".join(lines) + "\n"


def eval_path(r: dict, path: tuple):
    for key in path:
        r = r[key]
    return r


def main():
    global ROUNDS, CALLS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(ROOT / "build" / "native" / "bin"))
    ap.add_argument("--ecrlinkd", action="append", default=[], metavar="LABEL=PROGRAM")
    ap.add_argument("--out", default=str(ROOT / "docs" / "benchmarks.md"))
    ap.add_argument("--rounds", type=int, default=ROUNDS)
    ap.add_argument("--calls", type=int, default=CALLS, help="calls (and pipe round trips) a round")
    args = ap.parse_args()
    ROUNDS, CALLS = args.rounds, args.calls
    bin_dir = Path(args.bin).resolve()
    builds = dict(b.split("=", 1) for b in args.ecrlinkd) or {"ecrlinkd": str(bin_dir / "ecrlinkd")}
    builds = {label: str(Path(p).resolve()) for label, p in builds.items()}
    rounds = []
    with tempfile.TemporaryDirectory(prefix="ecrlinkd-floors-") as tmp:
        folder = Path(tmp)
        fs = file_system_type(folder)
        for n in range(ROUNDS):
            here = folder / f"round{n}"
            here.mkdir()
            r = {"floors": floors(bin_dir, here)}
            print(f"round {n}: floors {r['floors']}", flush=True)
            # The builds take turns at going first.
            order = list(builds.items())
            for label, program in order if n % 2 == 0 else order[::-1]:
                sub = here / label
                sub.mkdir()
                (sub / "call").mkdir()
                r[label] = {"call": one_call(bin_dir, program, sub / "call"), "rate": {}}
                for count in REGISTER_COUNTS:
                    (sub / f"rate{count}").mkdir()
                    r[label]["rate"][count] = rate(bin_dir, program, sub / f"rate{count}", count)
                print(f"round {n}: {label} {r[label]}", flush=True)
            rounds.append(r)
    section = report(rounds, list(builds), fs)
    replace_section(Path(args.out), MARK_BEGIN, MARK_END, section)
    print(section)


if __name__ == "__main__":
    main()
