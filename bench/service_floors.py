#!/usr/bin/env python3
"""make bench-service-floors: a call through ecrlinkd beside its floors, all measured in
the same run on this machine.

  service_floors.py --bin build/native/bin [--ecrlinkd LABEL=PROGRAM ...] [--out docs/benchmarks.md]
  ECRLINKD_WINE=PREFIX service_floors.py ... --wine build/win32/bin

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
pipe. The section "ecrlinkd against its floors" of the report is replaced.

With --wine, each round also measures the Windows build the same way: the floors made by
service_floor.exe and exchange_bench.exe under Wine (the same lean client on the Linux
side, echo_device's pty as a COM port of the prefix) and ecrlinkd.exe under Wine."""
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

sys.path.insert(0, str(ROOT / "tests" / "ecrlinkd"))
from conftest import port_of  # noqa: E402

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


class Floors:
    """How the floor programs run: natively, or the Windows build's under Wine."""

    def __init__(self, bin_dir: Path, wine_bin: Path | None = None):
        self.bin_dir, self.wine_bin = bin_dir, wine_bin

    def command(self, name: str) -> list[str]:
        if self.wine_bin is None:
            return [str(self.bin_dir / name)]
        return [os.environ.get("ECR_WINE", "wine"), str(self.wine_bin / f"{name}.exe")]

    def folder(self, folder: Path) -> str:
        return str(folder) if self.wine_bin is None else "Z:" + str(folder).replace("/", "\\")

    def port(self, echo: Echo) -> str:
        return echo.path if self.wine_bin is None else port_of(Path(echo.path))


def floors(bin_dir: Path, folder: Path, how: Floors) -> dict:
    out = {"fdatasync": summary(times_of(run(how.command("service_floor") + ["fdatasync", how.folder(folder), FSYNCS]))),
           "pipe": summary(times_of(run(how.command("service_floor") + ["pipe", CALLS])))}
    server = subprocess.Popen(how.command("service_floor") + ["server"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = server.stdout.readline().strip()
        text = run([bin_dir / "service_floor", "client", port, "/call", CALL_BODY, CALLS])
        out["http"] = summary(times_of(text))
        out["http"]["cpu"] = float(re.search(r"cpu_us=([\d.]+)", text).group(1))
    finally:
        server.stdin.close()
        server.wait(timeout=30)
    echo = Echo(bin_dir)
    try:
        out["library"] = summary(times_of(run(how.command("exchange_bench") + ["times", how.port(echo), CALLS, 115200])))
    finally:
        echo.stop()
    return out


def one_call(bin_dir: Path, program: list[str], folder: Path, how: Floors) -> dict:
    echo = Echo(bin_dir)
    try:
        daemon = start_daemon(bin_dir, folder, {"echo": device(echo, how)}, program)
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


def rate(bin_dir: Path, program: list[str], folder: Path, count: int, how: Floors) -> float:
    echoes = [Echo(bin_dir) for _ in range(count)]
    try:
        daemon = start_daemon(bin_dir, folder, {f"e{i}": device(e, how) for i, e in enumerate(echoes)}, program)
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


def device(echo: Echo, how: Floors) -> Path | str:
    """A register's device as the service's tests give it: under Wine a Path, which becomes a COM port."""
    return echo.path if how.wine_bin is None else Path(echo.path)


def med(values: list[float]) -> str:
    return f"{statistics.median(values):.0f} ({min(values):.0f}–{max(values):.0f})"


FLOOR_NAMES = {"fdatasync": "a durable 4 KiB overwrite in the journal's folder (fdatasync; FlushFileBuffers under Wine)",
               "pipe": "pipe round trip between two processes (200 bytes)",
               "http": "minimal cpp-httplib server with ecrlinkd's settings, lean C++ client",
               "library": "the library's call to echo_device"}
WINE = "ecrlinkd.exe under Wine"


def floor_added(r: dict, floors_key: str) -> float:
    f = r[floors_key]
    return f["http"]["median"] + f["fdatasync"]["median"] + f["pipe"]["median"]


def floors_table(rounds: list[dict], floors_key: str) -> list[str]:
    lines = ["| | median µs | p99 µs | max µs |", "|---|---|---|---|"]
    for key, name in FLOOR_NAMES.items():
        cells = [med([r[floors_key][key][m] for r in rounds]) for m in ("median", "p99", "max")]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    added = [floor_added(r, floors_key) for r in rounds]
    return lines + ["", f"A durable call's added floor (HTTP + one durable write + the pipe): {med(added)} µs."]


def calls_table(rounds: list[dict], labels: list[str], floors_key: str) -> list[str]:
    lines = ["| build | median µs | p99 µs | max µs | added median µs | added ÷ floor's added | added p99 µs | "
             "parent CPU µs per call |", "|---|---|---|---|---|---|---|---|"]
    for label in labels:
        def of(*path):
            return [eval_path(r, (label, "call") + path) for r in rounds]
        library = [r[floors_key]["library"] for r in rounds]
        added = [r[label]["call"]["median"] - lib["median"] for r, lib in zip(rounds, library)]
        ratio = [a / floor_added(r, floors_key) for a, r in zip(added, rounds)]
        added_p99 = [r[label]["call"]["p99"] - lib["p99"] for r, lib in zip(rounds, library)]
        lines.append(f"| {label} | {med(of('median'))} | {med(of('p99'))} | {med(of('max'))} | {med(added)} | "
                     f"{statistics.median(ratio):.2f}× | {med(added_p99)} | {med(of('parent_cpu'))} |")
    return lines


def rates_table(rounds: list[dict], labels: list[str]) -> list[str]:
    lines = ["| build | " + " | ".join(f"{n} register{'s' if n > 1 else ''}" for n in REGISTER_COUNTS) +
             " | " + " | ".join(f"{n} ÷ 1" for n in REGISTER_COUNTS[1:]) + " |",
             "|---|" + "---|" * (2 * len(REGISTER_COUNTS) - 1)]
    for label in labels:
        cells = [med([r[label]["rate"][n] for r in rounds]) for n in REGISTER_COUNTS]
        ratios = [statistics.median([r[label]["rate"][n] / r[label]["rate"][1] for r in rounds])
                  for n in REGISTER_COUNTS[1:]]
        lines.append(f"| {label} | " + " | ".join(cells) + " | " + " | ".join(f"{x:.2f}" for x in ratios) + " |")
    return lines


def report(rounds: list[dict], labels: list[str], fs: str) -> str:
    lines = [MARK_BEGIN, "## ecrlinkd against its floors", "",
             "Measured by `make bench-service-floors` (bench/service_floors.py); a benchmark, not a test. "
             f"{ROUNDS} interleaved rounds; each figure is the median of the rounds with their range (min–max). "
             "The machine is a shared virtual machine: other work ran beside the benchmark, so single "
             "figures move between runs and only the ratios of one run hold. "
             f"The journal and the durable-write file were on {fs}.", "",
             f"Floors ({CALLS:,} each, durable writes {FSYNCS:,}):", ""]
    lines += floors_table(rounds, "floors")
    lines += ["", f"A call through ecrlinkd (disk journal), the same C++ client, {CALLS:,} calls; added = the call less "
              "the library's own call (median from median, p99 from p99):", ""]
    lines += calls_table(rounds, labels, "floors")
    lines += ["", "Goals: added median ≤ 2× the floor's added part; added p99 ≤ the fdatasync p99 + 1 ms; no call "
              "over 100 ms in 10,000; parent CPU ≤ 150 µs per call.", "",
              f"Calls per second, one C++ client process per register ({RATE_CALLS:,} calls each), echo_device each:", ""]
    lines += rates_table(rounds, labels)
    if len(labels) == 2:
        a, b = labels
        speed = statistics.median([r[a]["call"]["median"] / r[b]["call"]["median"] for r in rounds])
        added_ratio = statistics.median([(r[a]["call"]["median"] - r["floors"]["library"]["median"]) /
                                         (r[b]["call"]["median"] - r["floors"]["library"]["median"]) for r in rounds])
        eight = statistics.median([r[b]["rate"][8] / r[a]["rate"][8] for r in rounds])
        lines += ["", f"{b} against {a}, per round: a call's median {speed:.2f}× faster, what it adds "
                  f"{added_ratio:.2f}× smaller; 8 registers {eight:.2f}× the calls per second."]
    lines += ["", "Goal: 8 registers ≥ 6× one register."]
    if WINE in rounds[0]:
        lines += ["", "### Under Wine", "",
                  "The Windows build in the same rounds: the floors made by service_floor.exe and exchange_bench.exe "
                  "under Wine (the client on the Linux side; echo_device's pty as a COM port), and the 32-bit "
                  "ecrlinkd.exe with its workers under Wine. Parent CPU leaves out wineserver's share.", ""]
        lines += floors_table(rounds, "wine_floors") + [""]
        lines += calls_table(rounds, [WINE], "wine_floors") + [""]
        lines += rates_table(rounds, [WINE])
    lines += ["", MARK_END]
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
    ap.add_argument("--wine", help="a Windows build's bin folder: ecrlinkd.exe under Wine beside its Wine floors")
    args = ap.parse_args()
    ROUNDS, CALLS = args.rounds, args.calls
    bin_dir = Path(args.bin).resolve()
    builds = dict(b.split("=", 1) for b in args.ecrlinkd) or {"ecrlinkd": str(bin_dir / "ecrlinkd")}
    builds = {label: [str(Path(p).resolve())] for label, p in builds.items()}
    native = Floors(bin_dir)
    wine = None
    if args.wine:
        assert os.environ.get("ECRLINKD_WINE"), "ECRLINKD_WINE names the Wine prefix"
        wine = Floors(bin_dir, Path(args.wine).resolve())
    rounds = []
    with tempfile.TemporaryDirectory(prefix="ecrlinkd-floors-") as tmp:
        folder = Path(tmp)
        fs = file_system_type(folder)
        for n in range(ROUNDS):
            here = folder / f"round{n}"
            here.mkdir()
            r = {"floors": floors(bin_dir, here, native)}
            if wine:
                r["wine_floors"] = floors(bin_dir, here, wine)
            print(f"round {n}: floors {r['floors']}", flush=True)
            # The builds take turns at going first.
            order = [(label, program, native) for label, program in builds.items()]
            if wine:
                order.append((WINE, wine.command("ecrlinkd"), wine))
            for label, program, how in order if n % 2 == 0 else order[::-1]:
                sub = here / label.replace(' ', '-')
                sub.mkdir()
                (sub / "call").mkdir()
                r[label] = {"call": one_call(bin_dir, program, sub / "call", how), "rate": {}}
                for count in REGISTER_COUNTS:
                    (sub / f"rate{count}").mkdir()
                    r[label]["rate"][count] = rate(bin_dir, program, sub / f"rate{count}", count, how)
                print(f"round {n}: {label} {r[label]}", flush=True)
            rounds.append(r)
    section = report(rounds, list(builds), fs)
    replace_section(Path(args.out), MARK_BEGIN, MARK_END, section)
    print(section)


if __name__ == "__main__":
    main()
