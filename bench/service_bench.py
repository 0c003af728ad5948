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
  calls made directly through the library (ctypes, one process) and against the receipt's
  floor measured in the same rounds (the direct receipt, one fdatasync, one HTTP round trip
  of the receipt's request and answer to a minimal server, a pipe round trip a step);
- the split of a batch's cost beyond its calls into a fixed part and a part per step
  (batches of 1 and 10 GetRegistratorParams), each beside its floor;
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
RECEIPT_ROUNDS = 5
# The split: batches of one and of ten GetRegistratorParams, each run after an idle pause, so
# that what a batch costs beyond its calls is the part paid once (fixed) plus a part per step.
PROBE = ("GetRegistratorParams", ["1"])
SPLIT_SIZES = (1, 10)
SPLIT_RUNS = 25
SPLIT_PAUSE = 0.020
PIPE_LINE = b"r" * 199 + b"\n"
BATCH_HEADERS = {"Content-Type": "application/json"}


def batch_body(calls) -> str:
    return json.dumps({"calls": [{"name": n, "args": a} for n, a in calls]})


def call_directly(lib, calls, err):
    for name, args in calls:
        fn = getattr(lib, name)
        fn.restype = ctypes.c_void_p
        fn(*[a.encode() if isinstance(a, str) else ctypes.c_int32(a) for a in args], ctypes.byref(err))


def direct_calls(library, port, queue):
    """The receipt back to back RECEIPT_RUNS times, then the split's calls each after its pause:
    seconds each, through the library in this one process."""
    lib = ctypes.CDLL(library)
    lib.InitFPport.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    assert lib.InitFPport(port.encode(), 115200) != -1
    err = ctypes.c_int32()
    call_directly(lib, RECEIPT, err)  # unmeasured, as the service's warm-up
    out = {"receipt": [], "split": {n: [] for n in SPLIT_SIZES}}
    for _ in range(RECEIPT_RUNS):
        t = time.perf_counter()
        call_directly(lib, RECEIPT, err)
        out["receipt"].append(time.perf_counter() - t)
    for n in SPLIT_SIZES:
        for _ in range(SPLIT_RUNS):
            time.sleep(SPLIT_PAUSE)
            t = time.perf_counter()
            call_directly(lib, [PROBE] * n, err)
            out["split"][n].append(time.perf_counter() - t)
    queue.put(out)


def direct_round(bin_dir, link):
    queue = multiprocessing.Queue()
    p = multiprocessing.Process(target=direct_calls, args=(str(bin_dir / "libecrlink.so"), str(link), queue))
    p.start()
    out = queue.get(timeout=120)
    p.join()
    return out


def batch_times(conn, register, calls, runs, pause=0.0):
    """Seconds for each of `runs` batches of `calls` (each after `pause`), and the answer's bytes."""
    body = batch_body(calls)
    times, size = [], 0
    for _ in range(runs):
        if pause:
            time.sleep(pause)
        t = time.perf_counter()
        conn.request("POST", f"/v1/registers/{register}/batches?wait=60000", body=body, headers=BATCH_HEADERS)
        r = conn.getresponse()
        answer = r.read()
        times.append(time.perf_counter() - t)
        size = len(answer)
        assert r.status == 200 and json.loads(answer)["state"] == "done", (r.status, answer[:200])
    return times, size


def service_round(conn, register):
    out = {"receipt": batch_times(conn, register, RECEIPT, RECEIPT_RUNS)[0], "split": {}}
    for n in SPLIT_SIZES:
        out["split"][n] = batch_times(conn, register, [PROBE] * n, SPLIT_RUNS, SPLIT_PAUSE)[0]
    return out


def durable_write_times(folder: Path, runs: int, pause: float) -> list[float]:
    """A 4 KiB overwrite of a file in `folder` made durable (fdatasync), each after `pause`."""
    path = folder / "receipt-floor-sync"
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        block = bytearray(b"x" * 4096)
        os.pwrite(fd, block, 0)
        os.fsync(fd)
        times = []
        for i in range(runs):
            time.sleep(pause)
            block[0] = ord("a") + i % 16
            t = time.perf_counter()
            os.pwrite(fd, block, 0)
            os.fdatasync(fd)
            times.append(time.perf_counter() - t)
        return times
    finally:
        os.close(fd)
        path.unlink()


def paused_times(round_trip, runs: int, pause: float) -> list[float]:
    """Each of `runs` round trips' seconds, each after `pause`, following 5 unmeasured ones."""
    for _ in range(5):
        round_trip()
    times = []
    for _ in range(runs):
        time.sleep(pause)
        t = time.perf_counter()
        round_trip()
        times.append(time.perf_counter() - t)
    return times


def pipe_times(bin_dir: Path, runs: int, pause: float) -> list[float]:
    """A 200-byte line to another process (service_floor pipe-echo) and back, each after `pause`."""
    child = subprocess.Popen([str(bin_dir / "service_floor"), "pipe-echo"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, bufsize=0)
    out, back = child.stdin.fileno(), child.stdout.fileno()

    def round_trip():
        os.write(out, PIPE_LINE)
        got = b""
        while not got.endswith(b"\n"):
            chunk = os.read(back, 256)
            assert chunk, "pipe-echo ended"
            got += chunk
        assert got == PIPE_LINE

    try:
        return paused_times(round_trip, runs, pause)
    finally:
        child.stdin.close()
        child.wait(timeout=10)
        child.stdout.close()


def http_times(bin_dir: Path, body: str, answer_bytes: int, runs: int, pause: float) -> list[float]:
    """The batch's request from the same http.client, over one keep-alive connection, to a minimal
    cpp-httplib server with ecrlinkd's HTTP settings answering `answer_bytes` bytes; each after `pause`."""
    server = subprocess.Popen([str(bin_dir / "service_floor"), "server", str(answer_bytes)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline().strip())
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)

        def round_trip():
            conn.request("POST", "/v1/registers/paced/batches?wait=60000", body=body, headers=BATCH_HEADERS)
            r = conn.getresponse()
            answer = r.read()
            assert r.status == 200 and len(answer) == answer_bytes, (r.status, len(answer))

        times = paused_times(round_trip, runs, pause)
        conn.close()
        return times
    finally:
        server.stdin.close()
        server.wait(timeout=30)


def floor_round(bin_dir: Path, folder: Path, direct: dict, answer_bytes: dict) -> dict:
    """The parts of the floor, each in the pattern it takes in the floor of a receipt run back to
    back (one durable write and one HTTP round trip a receipt, a pipe round trip a step) and of
    the split's batches (each after its idle pause)."""
    receipt = statistics.median(direct["receipt"])
    step = receipt / len(RECEIPT)
    longest = max(SPLIT_SIZES)
    out = {"receipt": {"sync": durable_write_times(folder, RECEIPT_RUNS, receipt),
                       "http": http_times(bin_dir, batch_body(RECEIPT), answer_bytes["receipt"], RECEIPT_RUNS, receipt),
                       "pipe": pipe_times(bin_dir, RECEIPT_RUNS * len(RECEIPT), step)},
           "split": {"sync": durable_write_times(folder, SPLIT_RUNS, SPLIT_PAUSE),
                     "pipe": pipe_times(bin_dir, SPLIT_RUNS, statistics.median(direct["split"][longest]) / longest)}}
    for n in SPLIT_SIZES:
        out["split"][n] = http_times(bin_dir, batch_body([PROBE] * n), answer_bytes[n], SPLIT_RUNS, SPLIT_PAUSE)
    return out


def receipt_rounds(bin_dir, folder):
    """RECEIPT_ROUNDS rounds, each the direct calls, the same as batches through ecrlinkd and the
    floor's parts; every figure in ms, each round's median."""
    direct_sim = Sim([str(bin_dir / "ecrsim"), "--pace", "--baud", "115200"], folder, "direct")
    sim = Sim([str(bin_dir / "ecrsim"), "--pace", "--baud", "115200"], folder, "paced")
    daemon = Daemon([str(bin_dir / "ecrlinkd")], folder, {"paced": f"{sim.link}@115200"})
    try:
        daemon.wait_state("paced", {"ready"}, timeout=30)
        conn = http.client.HTTPConnection(daemon.host, daemon.port, timeout=60)
        # Unmeasured: a receipt and the split's batches, which also give each answer's size.
        answer_bytes = {"receipt": batch_times(conn, "paced", RECEIPT, 1)[1]}
        batch_times(conn, "paced", [PROBE] * 10, 40)
        for n in SPLIT_SIZES:
            answer_bytes[n] = batch_times(conn, "paced", [PROBE] * n, 1)[1]
        rounds = []
        for n in range(RECEIPT_ROUNDS):
            direct = direct_round(bin_dir, direct_sim.link)
            service = service_round(conn, "paced")
            floor = floor_round(bin_dir, folder, direct, answer_bytes)
            rounds.append(round_figures(direct, service, floor))
            print(f"receipt round {n}: {rounds[-1]}", flush=True)
        conn.close()
    finally:
        daemon.stop()
        sim.stop()
        direct_sim.stop()
    return {"rounds": rounds, "answer_bytes": answer_bytes,
            "request_bytes": {"receipt": len(batch_body(RECEIPT)), **{n: len(batch_body([PROBE] * n)) for n in SPLIT_SIZES}}}


def round_figures(direct: dict, service: dict, floor: dict) -> dict:
    """One round's medians in ms, the floors summed and the split's fixed and per-step parts.
    A batch of n costs beyond its n direct calls: fixed + n x per step."""
    def ms(values):
        return statistics.median(values) * 1e3

    fr = floor["receipt"]
    r = {"direct": ms(direct["receipt"]), "service": ms(service["receipt"]),
         "sync": ms(fr["sync"]), "http": ms(fr["http"]), "pipe": ms(fr["pipe"]) * len(RECEIPT)}
    r["floor"] = r["direct"] + r["sync"] + r["http"] + r["pipe"]
    fs = floor["split"]
    split = {"sync": ms(fs["sync"]), "pipe": ms(fs["pipe"])}
    for n in SPLIT_SIZES:
        split[f"direct{n}"] = ms(direct["split"][n])
        split[f"service{n}"] = ms(service["split"][n])
        split[f"http{n}"] = ms(fs[n])
        split[f"floor{n}"] = split[f"direct{n}"] + split["sync"] + split[f"http{n}"] + n * split["pipe"]
    a, b = SPLIT_SIZES
    for who in ("service", "floor"):
        extra = {n: split[f"{who}{n}"] - split[f"direct{n}"] for n in SPLIT_SIZES}
        split[f"{who}_step"] = (extra[b] - extra[a]) / (b - a)
        split[f"{who}_fixed"] = extra[a] - a * split[f"{who}_step"]
    r["split"] = split
    return r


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
    # The mount's own type: stat -f names ext4 by the magic number it shares with ext2 and ext3.
    kinds = subprocess.run(["findmnt", "-n", "-o", "FSTYPE", "-T", str(folder)], capture_output=True, text=True).stdout.split()
    return kinds[-1] if kinds else subprocess.run(["stat", "-f", "-c", "%T", str(folder)], capture_output=True, text=True).stdout.strip() or "unknown"


def spread(values, digits=2):
    """The median of the rounds with their range."""
    return f"{statistics.median(values):.{digits}f} ({min(values):.{digits}f}–{max(values):.{digits}f})"


def goal_against_floor(rounds) -> str:
    allowed = statistics.median([0.05 * x["direct"] for x in rounds])
    floor = statistics.median([x["floor"] - x["direct"] for x in rounds])
    verdict = ("so on this machine the goal lies below the floor itself"
               if floor > allowed else "so the goal is above this machine's floor")
    return (f"The 1.05× goal allows {allowed:.2f} ms over the direct receipt; the floor alone is {floor:.2f} ms over "
            f"it, {verdict}.")


def receipt_report(r) -> list[str]:
    rounds = r["rounds"]

    def of(key, *sub):
        return [x[key][sub[0]] if sub else x[key] for x in rounds]

    def ratio(a, b, part=None):
        return [(x[part] if part else x)[a] / (x[part] if part else x)[b] for x in rounds]

    us = [[v * 1e3 for v in of(k)] for k in ("sync", "http", "pipe")]
    lines = [f"A 10-call receipt (open, 7 sales, total, close) against ecrsim paced at 115200 baud, {RECEIPT_ROUNDS} rounds "
             f"of {RECEIPT_RUNS} receipts back to back, each figure the median of the rounds' medians with their range "
             f"(min–max): directly {spread(of('direct'), 1)} ms, as one batch {spread(of('service'), 1)} ms: "
             f"**{statistics.median(ratio('service', 'direct')):.3f}×** "
             f"({min(ratio('service', 'direct')):.3f}–{max(ratio('service', 'direct')):.3f}; goal ≤ 1.05×).", "",
             "The receipt's floor, measured in the same rounds: what a durable batch service cannot avoid for this "
             "receipt on this machine. Each part is measured in the pattern it would take in such a service's "
             "receipts run back to back: one durable write and one HTTP round trip a receipt, so each after an idle "
             "pause of one direct receipt; one hand-off to a worker process a step, so each pipe round trip after an "
             "idle pause of a tenth of it. Left out as unmeasured: the JSON made and read on each side, the "
             "service's checks and any thread hand-off inside it.", "",
             "| part of the floor | median (min–max) |", "|---|---|",
             f"| the receipt made directly through the library | {spread(of('direct'))} ms |",
             f"| one durable write: a 4 KiB overwrite of a file in the journal's folder made durable (fdatasync) | "
             f"{spread(us[0], 0)} µs |",
             f"| one HTTP round trip from the same http.client: the receipt's request ({r['request_bytes']['receipt']} "
             f"bytes of body) to a minimal cpp-httplib server with ecrlinkd's HTTP settings (`service_floor server`), "
             f"an answer of the batch answer's size ({r['answer_bytes']['receipt']} bytes) | {spread(us[1], 0)} µs |",
             f"| {len(RECEIPT)} pipe round trips between two processes (200 bytes each way; the median one × "
             f"{len(RECEIPT)}) | {spread(us[2], 0)} µs |",
             f"| **the floor** | **{spread(of('floor'))} ms**, {spread(ratio('floor', 'direct'), 3)}× the direct receipt |",
             "",
             f"ecrlinkd's receipt against its floor: **{statistics.median(ratio('service', 'floor')):.3f}×** "
             f"({min(ratio('service', 'floor')):.3f}–{max(ratio('service', 'floor')):.3f}). " + goal_against_floor(rounds),
             "",
             "The pipe round trips are counted in full, though ecrsim --pace writes each answer at once and then "
             "sleeps out its line time, so a host's work between two steps mostly falls inside that sleep. Without "
             f"them the floor is {spread([x['floor'] - x['pipe'] for x in rounds])} ms, "
             f"{spread([(x['floor'] - x['pipe']) / x['direct'] for x in rounds], 3)}× the direct receipt, and "
             f"ecrlinkd's receipt {spread([x['service'] / (x['floor'] - x['pipe']) for x in rounds], 3)}× it.", ""]
    split = [x["split"] for x in rounds]

    def sp(key, scale=1.0, digits=2):
        return spread([x[key] * scale for x in split], digits)

    a, b = SPLIT_SIZES
    lines += [f"Where a batch's time goes beyond its calls: batches of {a} and of {b} `GetRegistratorParams` "
              f"(args [\"1\"]) against the same ecrsim, each after an idle pause of {SPLIT_PAUSE * 1e3:.0f} ms, "
              f"{SPLIT_RUNS} of each a round, against the same calls made directly after the same pause. A batch of "
              f"n costs its n direct calls + a fixed part + n × a part per step; the floor of a batch of n is its "
              f"direct calls + one durable write + one HTTP round trip of its request and answer + n pipe round "
              f"trips, each part after the same idle pause (the pipe's after a step's share of the direct batch of {b}):", "",
              f"| | batch of {a} ms | batch of {b} ms | fixed part per batch µs | per step beyond the direct calls µs |",
              "|---|---|---|---|---|",
              f"| directly | {sp(f'direct{a}')} | {sp(f'direct{b}')} | | |",
              f"| through ecrlinkd | {sp(f'service{a}')} | {sp(f'service{b}')} | {sp('service_fixed', 1e3, 0)} | "
              f"{sp('service_step', 1e3, 0)} |",
              f"| the floor | {sp(f'floor{a}')} | {sp(f'floor{b}')} | {sp('floor_fixed', 1e3, 0)} | "
              f"{sp('floor_step', 1e3, 0)} |", "",
              f"The split's floor parts: a durable write {sp('sync', 1e3, 0)} µs, the HTTP round trip "
              f"{sp(f'http{a}', 1e3, 0)} µs for a batch of {a} ({r['request_bytes'][a]} bytes in, "
              f"{r['answer_bytes'][a]} out) and {sp(f'http{b}', 1e3, 0)} µs for a batch of {b} "
              f"({r['request_bytes'][b]} in, {r['answer_bytes'][b]} out), a pipe round trip {sp('pipe', 1e3, 0)} µs. "
              f"ecrlinkd's fixed part is {statistics.median([x['service_fixed'] / x['floor_fixed'] for x in split]):.2f}× "
              f"its floor's; its part per step differs from its floor's by "
              f"{statistics.median([x['service_step'] - x['floor_step'] for x in split]) * 1e3:+.0f} µs (median of the "
              f"rounds' differences; below zero where the device's line time hides more of ecrlinkd's work between "
              f"two steps than of the floor's pipe round trip).", ""]
    load = r.get("load")
    if load:
        busy = max(load) > 6
        note = "; the machine was busy with other work, so its figures are high" if busy else ""
        lines += [f"Load average while the receipt ran: {load[0]:.1f} at its start, {load[1]:.1f} at its end "
                  f"({os.cpu_count()} CPUs){note}.", ""]
    return lines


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
             "(median) of that. The rest is the journal's commits (accepted and sending together, made durable "
             "by a sync of its log before the worker gets the call; then the outcome, committed without a sync), "
             "the hand-off to the worker process (an idle register's call runs on its HTTP thread), "
             "the pipe to the worker and the JSON on each side. The journal "
             f"was on a file system of type {o['journal_fs']}.", "",
             ] + receipt_report(r) + [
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
        load = os.getloadavg()[0]
        r = receipt_rounds(bin_dir, folder)
        r["load"] = (load, os.getloadavg()[0])
        print(r, flush=True)
        print("bench-service: calls per second", flush=True)
        rates, memory = throughput(bin_dir, folder)
        print(rates, memory, flush=True)
    section = report(o, r, rates, memory)
    replace_section(Path(args.out), MARK_BEGIN, MARK_END, section)
    print(section)


if __name__ == "__main__":
    main()
