#!/usr/bin/env python3
"""make bench-service: what ecrlinkd adds to the library's own exchanges.

  service_bench.py --bin build/native/bin [--out docs/benchmarks.md]
  ECRLINKD_WINE=PREFIX service_bench.py --bin build/native/bin --wine build/win32/bin

With --wine, only the first figure, for the native ecrlinkd and for the Windows build's
ecrlinkd.exe under Wine (echo_device's pty as a COM port of PREFIX), into the section
"ecrlinkd.exe under Wine".

- the added cost of one call through ecrlinkd (keep-alive HTTP, journal on) over the
  same exchange made with the library directly (exchange_bench), both against
  echo_device answering at once: median and p99;
- a 10-call receipt as a batch against ecrsim paced at 115200 baud, against the same
  calls made directly through the library (ctypes, one process);
- calls per second over 1, 4 and 8 registers at once (echo_device each, one client
  process per register);
- resident memory of ecrlinkd and of one worker with 8 registers.

The figures replace the section "ecrlinkd" of the report (appended when missing)."""
from __future__ import annotations

import argparse
import ctypes
import http.client
import json
import multiprocessing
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
sys.path.insert(0, str(ROOT / "tests" / "ecrlinkd"))
from conftest import Daemon, Sim  # noqa: E402

CALLS = 3000
RECEIPT_RUNS = 7
RATE_SECONDS = 3.0
MARK_BEGIN, MARK_END = "<!-- ecrlinkd -->", "<!-- /ecrlinkd -->"
WINE_BEGIN, WINE_END = "<!-- ecrlinkd-wine -->", "<!-- /ecrlinkd-wine -->"


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


class Echo:
    """echo_device on a new pseudo-terminal, stopped by its process id."""

    def __init__(self, bin_dir: Path):
        self.proc = subprocess.Popen([str(bin_dir / "echo_device")], stdout=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def start_daemon(bin_dir, folder, registers, program=None):
    d = Daemon(program or [str(bin_dir / "ecrlinkd")], folder, registers)
    try:
        for name in registers:
            d.wait_state(name, {"ready"}, timeout=30)
    except BaseException:
        d.stop()  # a register that never got ready leaves no service behind
        raise
    return d


def call_times(host, port, register, count):
    """Each call's wall time in µs, over one keep-alive connection."""
    conn = http.client.HTTPConnection(host, port, timeout=30)
    body = json.dumps({"args": ["1"]})
    headers = {"Content-Type": "application/json"}
    times = []
    for _ in range(count):
        t = time.perf_counter()
        conn.request("POST", f"/v1/registers/{register}/calls/GetRegistratorParams", body=body, headers=headers)
        r = conn.getresponse()
        r.read()
        times.append((time.perf_counter() - t) * 1e6)
        assert r.status == 200, r.status
    conn.close()
    return times


def get_times(host, port, count):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    times = []
    for _ in range(count):
        t = time.perf_counter()
        conn.request("GET", "/healthz")
        conn.getresponse().read()
        times.append((time.perf_counter() - t) * 1e6)
    conn.close()
    return times


def overhead(bin_dir, folder, program=None):
    echo = Echo(bin_dir)
    try:
        out = subprocess.run([str(bin_dir / "exchange_bench"), "times", echo.path, str(CALLS), "115200"],
                             capture_output=True, text=True, check=True).stdout
        direct = [float(v) for v in re.search(r"us=([\d.,]+)", out).group(1).split(",")]
        # A Path is made a COM port of the Wine prefix; the native service takes the pty's name.
        daemon = start_daemon(bin_dir, folder, {"echo": Path(echo.path) if program else echo.path}, program)
        try:
            call_times(daemon.host, daemon.port, "echo", 200)  # warm up
            service = call_times(daemon.host, daemon.port, "echo", CALLS)
            http_floor = get_times(daemon.host, daemon.port, CALLS)
        finally:
            daemon.stop()
    finally:
        echo.stop()
    return {
        "direct_median_us": statistics.median(direct), "direct_p99_us": percentile(direct, 99),
        "service_median_us": statistics.median(service), "service_p99_us": percentile(service, 99),
        "http_floor_median_us": statistics.median(http_floor),
        "added_median_us": statistics.median(service) - statistics.median(direct),
        "added_p99_us": percentile(service, 99) - percentile(direct, 99),
        "journal_fs": file_system_type(folder),
    }


RECEIPT = ([("OpenFiscalReceipt", ["1", 1, 0, 0])] +
           [("SellItem", ["1", 100 + i, "1", "1.00"]) for i in range(7)] +
           [("Total", ["1", 0, 0]), ("CloseFiscalReceipt", ["1", 0])])


def direct_receipt(library, port, runs, queue):
    lib = ctypes.CDLL(library)
    lib.InitFPport.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    assert lib.InitFPport(port.encode(), 115200) != -1
    err = ctypes.c_int32()
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        for name, args in RECEIPT:
            fn = getattr(lib, name)
            fn.restype = ctypes.c_void_p
            fn(*[a.encode() if isinstance(a, str) else ctypes.c_int32(a) for a in args], ctypes.byref(err))
        times.append(time.perf_counter() - t)
    queue.put(times)


def receipt_batch(bin_dir, folder):
    direct_sim = Sim([str(bin_dir / "ecrsim"), "--pace", "--baud", "115200"], folder, "direct")
    queue = multiprocessing.Queue()
    p = multiprocessing.Process(target=direct_receipt,
                                args=(str(bin_dir / "libecrlink.so"), str(direct_sim.link), RECEIPT_RUNS, queue))
    p.start()
    direct = queue.get(timeout=120)
    p.join()
    direct_sim.stop()

    sim = Sim([str(bin_dir / "ecrsim"), "--pace", "--baud", "115200"], folder, "paced")
    daemon = Daemon([str(bin_dir / "ecrlinkd")], folder, {"paced": f"{sim.link}@115200"})
    daemon.wait_state("paced", {"ready"}, timeout=30)
    conn = http.client.HTTPConnection(daemon.host, daemon.port, timeout=60)
    body = json.dumps({"calls": [{"name": n, "args": a} for n, a in RECEIPT]})
    service = []
    for _ in range(RECEIPT_RUNS):
        t = time.perf_counter()
        conn.request("POST", "/v1/registers/paced/batches?wait=60000", body=body,
                     headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        state = json.loads(r.read())["state"]
        service.append(time.perf_counter() - t)
        assert state == "done", state
    conn.close()
    daemon.stop()
    sim.stop()
    return {"direct_ms": statistics.median(direct) * 1e3, "service_ms": statistics.median(service) * 1e3,
            "ratio": statistics.median(service) / statistics.median(direct)}


def rate_client(host, port, register, seconds, queue):
    conn = http.client.HTTPConnection(host, port, timeout=30)
    body = json.dumps({"args": ["1"]})
    headers = {"Content-Type": "application/json"}
    n = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        conn.request("POST", f"/v1/registers/{register}/calls/GetRegistratorParams", body=body, headers=headers)
        r = conn.getresponse()
        r.read()
        n += r.status == 200
    queue.put(n)


def throughput(bin_dir, folder):
    results, memory = {}, {}
    for count in (1, 4, 8):
        echoes = [Echo(bin_dir) for _ in range(count)]
        sub = folder / f"rate{count}"
        sub.mkdir()
        daemon = start_daemon(bin_dir, sub, {f"e{i}": e.path for i, e in enumerate(echoes)})
        queue = multiprocessing.Queue()
        procs = [multiprocessing.Process(target=rate_client, args=(daemon.host, daemon.port, f"e{i}", RATE_SECONDS, queue))
                 for i in range(count)]
        for p in procs:
            p.start()
        total = sum(queue.get(timeout=60) for _ in procs)
        for p in procs:
            p.join()
        results[count] = total / RATE_SECONDS
        if count == 8:
            workers = daemon.worker_pids()
            memory = {"ecrlinkd_kib": rss(daemon.process.pid), "worker_kib": rss(workers[0])}
        daemon.stop()
        for e in echoes:
            e.stop()
    return results, memory


def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def file_system_type(folder) -> str:
    """The kind of file system the journal is on (ext4, tmpfs...), which sets the cost of its fsync."""
    return subprocess.run(["stat", "-f", "-c", "%T", str(folder)], capture_output=True, text=True).stdout.strip() or "unknown"


def report(o, r, rates, memory):
    lines = [MARK_BEGIN, "## ecrlinkd", "",
             "Measured by `make bench-service` (bench/service_bench.py); a benchmark, not a test.", "",
             f"One call, `GetRegistratorParams` against `echo_device` answering at once, {CALLS} calls:", "",
             "| | median | p99 |", "|---|---|---|",
             f"| library directly (`exchange_bench times`) | {o['direct_median_us']:.0f} µs | {o['direct_p99_us']:.0f} µs |",
             f"| through ecrlinkd (keep-alive HTTP from Python, journal on) | {o['service_median_us']:.0f} µs | {o['service_p99_us']:.0f} µs |",
             f"| added | **{o['added_median_us']:.0f} µs** (goal ≤ 500) | **{o['added_p99_us']:.0f} µs** (goal ≤ 2000) |",
             "",
             f"The HTTP round trip alone (`GET /healthz` from the same client) takes {o['http_floor_median_us']:.0f} µs "
             "(median) of that. The rest is the journal's two synchronous commits per call (accepted and "
             "sending together, then the outcome; each an fsync with synchronous FULL), the hand-offs between the HTTP thread, "
             "the register's thread and the worker process, and the pipe to the worker. The journal "
             f"was on a file system of type {o['journal_fs']}.", "",
             f"A 10-call receipt (open, 7 sales, total, close) against ecrsim paced at 115200 baud, median of {RECEIPT_RUNS}: "
             f"directly {r['direct_ms']:.1f} ms, as one batch {r['service_ms']:.1f} ms: **{r['ratio']:.3f}×** (goal ≤ 1.05×).", "",
             "Calls per second with one client process per register, each on echo_device:", "",
             "| registers | calls/s | × one register |", "|---|---|---|"]
    for n, v in rates.items():
        lines.append(f"| {n} | {v:.0f} | {v / rates[1]:.2f} |")
    lines += ["", f"Goal: 8 registers ≥ 6× one register: {'met' if rates[8] >= 6 * rates[1] else '**missed**'}.", "",
              f"Resident memory with 8 registers: ecrlinkd {memory['ecrlinkd_kib'] / 1024:.1f} MiB, "
              f"one worker {memory['worker_kib'] / 1024:.1f} MiB.", "", MARK_END]
    return "\n".join(lines) + "\n"


def wine_report(native, wine):
    lines = [WINE_BEGIN, "## ecrlinkd.exe under Wine", "",
             "Measured by `make bench-service-wine` (bench/service_bench.py --wine); a benchmark, not a test. "
             f"One call, `GetRegistratorParams` against `echo_device` answering at once, {CALLS} calls, "
             "keep-alive HTTP from Python on the Linux side, journal on; the 32-bit ecrlinkd.exe and its "
             "worker run under Wine with echo_device's pty as their COM port:", "",
             "| | median | p99 | added median | added p99 |", "|---|---|---|---|---|",
             f"| library directly (native `exchange_bench times`) | {native['direct_median_us']:.0f} µs | "
             f"{native['direct_p99_us']:.0f} µs | | |"]
    for name, o in (("native ecrlinkd", native), ("ecrlinkd.exe under Wine", wine)):
        lines.append(f"| through {name} | {o['service_median_us']:.0f} µs | {o['service_p99_us']:.0f} µs | "
                     f"{o['added_median_us']:.0f} µs | {o['added_p99_us']:.0f} µs |")
    lines += ["", f"`GET /healthz` alone: natively {native['http_floor_median_us']:.0f} µs, under Wine "
              f"{wine['http_floor_median_us']:.0f} µs (median). Where the rest of Wine's share goes (the "
              "worker's pipe, the journal's fsyncs and the COM port all pass through Wine) is not broken down "
              "here.", "", WINE_END]
    return "\n".join(lines) + "\n"


def replace_section(out: Path, begin: str, end: str, section: str) -> None:
    text = out.read_text() if out.exists() else ""
    if begin in text and end in text:
        text = text[:text.index(begin)] + section + text[text.index(end) + len(end) + 1:]
    else:
        text = text.rstrip("\n") + "\n\n" + section
    out.write_text(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=str(ROOT / "build" / "native" / "bin"))
    ap.add_argument("--out", default=str(ROOT / "docs" / "benchmarks.md"))
    ap.add_argument("--wine", help="a Windows build's bin folder: ecrlinkd.exe under Wine beside the native one")
    args = ap.parse_args()
    bin_dir = Path(args.bin).resolve()
    if args.wine:
        assert os.environ.get("ECRLINKD_WINE"), "ECRLINKD_WINE names the Wine prefix"
        with tempfile.TemporaryDirectory(prefix="ecrlinkd-bench-") as tmp:
            native = overhead(bin_dir, Path(tmp))
            print(native, flush=True)
        with tempfile.TemporaryDirectory(prefix="ecrlinkd-bench-") as tmp:
            wine = overhead(bin_dir, Path(tmp), [os.environ.get("ECR_WINE", "wine"),
                                                  str(Path(args.wine).resolve() / "ecrlinkd.exe")])
            print(wine, flush=True)
        section = wine_report(native, wine)
        replace_section(Path(args.out), WINE_BEGIN, WINE_END, section)
        print(section)
        return
    # The journal goes where TMPDIR says: a disk measures the fsyncs, /dev/shm leaves them out.
    with tempfile.TemporaryDirectory(prefix="ecrlinkd-bench-") as tmp:
        folder = Path(tmp)
        print("bench-service: one call", flush=True)
        o = overhead(bin_dir, folder)
        print(o, flush=True)
        print("bench-service: a receipt as a batch", flush=True)
        r = receipt_batch(bin_dir, folder)
        print(r, flush=True)
        print("bench-service: calls per second", flush=True)
        rates, memory = throughput(bin_dir, folder)
        print(rates, memory, flush=True)
    section = report(o, r, rates, memory)
    replace_section(Path(args.out), MARK_BEGIN, MARK_END, section)
    print(section)


if __name__ == "__main__":
    main()
