#!/usr/bin/python3
"""Runs every benchmark of ecrlink and writes docs/benchmarks.md.

    run_benchmarks.py --bin DIR [--w32-bin DIR --wineprefix DIR] --out FILE

DIR holds the native programs (micro_bench, instr_driver, echo_device, exchange_bench,
floor); the Win32 directory holds exchange_bench.exe, floor.exe and ecrlink.dll. Every
exchange figure is measured against echo_device, a device that answers each request
frame at once (or at a line rate) with one fixed answer frame and does nothing else.
"""
import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

import scan_bench

HERE = os.path.dirname(os.path.abspath(__file__))
PYSERIAL_CLIENT = os.path.join(HERE, "pyserial_exchange.py")

ROUNDS = 7            # repeated runs behind every exchange rate
LINE_ROUNDS = 3       # repeated runs behind every line efficiency
NATIVE_COUNT = 2000   # exchanges a run, natively and with pyserial
WINE_COUNT = 1000     # exchanges a run under Wine
WAIT_ROUNDS = 3
INSTR_CALLS = 2000
MICRO_REPETITIONS = 12

# Answer sizes: data bytes and the frame the device sends (prefix "0").
SHORT, LONG = 0, 200
FRAME = {SHORT: 19, LONG: 219}
REQUEST_FRAME = 12    # command 0x28 with data "1;"
SIZE_NAME = {SHORT: "short answer (19-byte frame)", LONG: "200-byte answer (219-byte frame)"}

TARGETS = {
    "floor_ratio": 0.90,
    "cpu_us_long": 10.0,
    "ns_per_byte": 5.0,
    "exchange_work_ns": 2000.0,
    "line_native": 0.02,
    "line_wine": 0.05,
    "wait_cpu_ms": 10.0,
}


def log(*parts):
    print("bench:", *parts, file=sys.stderr, flush=True)


# ---- numbers ---------------------------------------------------------------------

def med(values):
    return statistics.median(values)


def spread(values, fmt="{:.1f}"):
    """median (min–max) of repeated runs."""
    return f"{fmt.format(med(values))} ({fmt.format(min(values))}–{fmt.format(max(values))})"


def parse_pairs(line):
    return dict(kv.split("=", 1) for kv in line.split())


def yes(ok):
    return "met" if ok else "**missed**"


# ---- the device ------------------------------------------------------------------

class Device:
    """echo_device on a new pseudo-terminal, stopped by its process id."""

    def __init__(self, bin_dir, *options):
        self.proc = subprocess.Popen([os.path.join(bin_dir, "echo_device"), *options],
                                     stdout=subprocess.PIPE, text=True)
        self.path = self.proc.stdout.readline().strip()
        if not self.path:
            raise RuntimeError("echo_device did not start")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)


# ---- Wine ------------------------------------------------------------------------

class Wine:
    def __init__(self, bin_dir, prefix):
        self.bin = bin_dir
        self.prefix = os.path.realpath(prefix)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        self.server = self.find_server()
        self.links = []

    def find_server(self):
        """The persistent wineserver of the prefix: its working directory is named
        after the prefix's device and inode."""
        st = os.stat(self.prefix)
        suffix = f"server-{st.st_dev:x}-{st.st_ino:x}"
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if open(f"/proc/{pid}/comm").read().startswith("wineserver") and \
                        os.readlink(f"/proc/{pid}/cwd").endswith(suffix):
                    return int(pid)
            except OSError:
                continue
        return None

    def com_port(self, name, tty):
        """A COM port of the prefix whose device is the given terminal."""
        link = os.path.join(self.prefix, "dosdevices", name.lower())
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(tty, link)
        self.links.append(link)
        return name

    def drop_ports(self):
        for link in self.links:
            if os.path.lexists(link):
                os.remove(link)
        self.links = []

    def command(self, exe, *args):
        return ["wine", os.path.join(self.bin, exe), *args]


def task_cpu_seconds(pid):
    """CPU time of every thread of a process, from the scheduler's exact counters."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{tid}/schedstat").read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total * 1e-9


def run_handshake(cmd, env, server_pid):
    """Runs a program that prints "ready" and waits for a line before and after its
    measured part; returns its result line's pairs with its own CPU time and that of
    Wine's server over exactly that part, in seconds."""
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        line = proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"{cmd[1]}: {line!r}")
        own0 = task_cpu_seconds(proc.pid)
        srv0 = task_cpu_seconds(server_pid) if server_pid else 0
        proc.stdin.write("go\n")
        proc.stdin.flush()
        result = proc.stdout.readline()
        own = task_cpu_seconds(proc.pid) - own0
        srv = (task_cpu_seconds(server_pid) - srv0) if server_pid else 0
        proc.stdin.write("end\n")
        proc.stdin.flush()
    finally:
        proc.wait(timeout=60)
    pairs = parse_pairs(result)
    pairs["own_cpu_s"] = own
    pairs["server_cpu_s"] = srv
    return pairs


def run_pairs(cmd, env=None):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env, timeout=120).stdout
    return parse_pairs(out.strip().splitlines()[-1])


# ---- 1. micro benchmarks and instruction counts ----------------------------------

MICRO = ["BuildRequestFrame219", "FeedAnswerByte207", "RestoreReceivedData", "DecodeAnswer20Fields",
         "SaleArticleData", "SetNetParamsData", "Ean13Image", "WholeExchangeWork"]


def micro(bin_dir):
    log("micro benchmarks")
    out = subprocess.run([os.path.join(bin_dir, "micro_bench"), f"--benchmark_repetitions={MICRO_REPETITIONS}",
                          "--benchmark_min_time=0.2", "--benchmark_enable_random_interleaving=true",
                          "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    runs = {}
    frame_bytes = None
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        runs.setdefault(b["run_name"], []).append(b["real_time"])  # ns
        if "frame_bytes" in b:
            frame_bytes = b["frame_bytes"]
    return runs, frame_bytes


def instructions(bin_dir):
    log("instruction counts (callgrind)")
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in MICRO:
            totals = []
            for n in (0, INSTR_CALLS):
                out = os.path.join(tmp, f"{name}.{n}")
                subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                                os.path.join(bin_dir, "instr_driver"), name, str(n)],
                               check=True, capture_output=True)
                totals.append(int(re.search(r"^summary:\s*(\d+)", open(out).read(), re.M).group(1)))
            counts[name] = (totals[1] - totals[0]) / INSTR_CALLS
    return counts


# ---- 2. exchanges per second -------------------------------------------------------

def native_rates(bin_dir):
    results = {size: {"library": [], "floor": [], "pyserial": []} for size in (SHORT, LONG)}
    for r in range(ROUNDS):
        for size in (SHORT, LONG):
            log(f"native exchanges, round {r + 1}, {size}-byte answer data")
            with Device(bin_dir, "--data", str(size)) as dev:
                results[size]["library"].append(run_pairs(
                    [os.path.join(bin_dir, "exchange_bench"), "rate", dev.path, str(NATIVE_COUNT)]))
                results[size]["floor"].append(run_pairs(
                    [os.path.join(bin_dir, "floor"), dev.path, str(NATIVE_COUNT), str(FRAME[size])]))
                results[size]["pyserial"].append(run_pairs(
                    ["/usr/bin/python3", PYSERIAL_CLIENT, dev.path, str(NATIVE_COUNT)]))
    return results


def wine_rates(bin_dir, wine):
    results = {size: {"dll": [], "floor": []} for size in (SHORT, LONG)}
    for r in range(ROUNDS):
        for size in (SHORT, LONG):
            log(f"Wine exchanges, round {r + 1}, {size}-byte answer data")
            with Device(bin_dir, "--data", str(size)) as dev:
                port = wine.com_port("COM41", dev.path)
                results[size]["dll"].append(run_handshake(
                    wine.command("exchange_bench.exe", "rate", port, str(WINE_COUNT), "--handshake"),
                    wine.env, wine.server))
                results[size]["floor"].append(run_handshake(
                    wine.command("floor.exe", port, str(WINE_COUNT), str(FRAME[size])), wine.env, wine.server))
            wine.drop_ports()
    return results


# ---- 3. line efficiency ------------------------------------------------------------

def parse_times(pairs):
    return [float(v) for v in pairs["us"].split(",")]


def line_efficiency(bin_dir, wine):
    """For each line speed and answer: every client's exchange times (µs), one list a run."""
    results = {}
    for r in range(LINE_ROUNDS):
        for baud in (9600, 115200):
            for size in (SHORT, LONG):
                count = 11 if (baud == 9600 and size == LONG) else 21
                log(f"paced line, round {r + 1}, {baud} baud, {size}-byte answer data")
                entry = results.setdefault((baud, size), {"wire_us": (REQUEST_FRAME + FRAME[size]) * 10 / baud * 1e6})
                runs = {}
                with Device(bin_dir, "--data", str(size), "--pace", str(baud)) as dev:
                    runs["library"] = parse_times(run_pairs(
                        [os.path.join(bin_dir, "exchange_bench"), "times", dev.path, str(count), str(baud)]))
                    runs["floor"] = parse_times(run_pairs(
                        [os.path.join(bin_dir, "floor"), dev.path, str(count), str(FRAME[size]), "times"]))
                    if wine:
                        port = wine.com_port("COM41", dev.path)
                        runs["dll"] = parse_times(run_pairs(
                            wine.command("exchange_bench.exe", "times", port, str(count), str(baud)), wine.env))
                        runs["wine_floor"] = parse_times(run_pairs(
                            wine.command("floor.exe", port, str(count), str(FRAME[size]), "times"), wine.env))
                        wine.drop_ports()
                for who, times in runs.items():
                    entry.setdefault(who, []).append(times)
    return results


# ---- 4. CPU while waiting ----------------------------------------------------------

WAITS = {"silent": ["--silent"], "syn": ["--syn", "500,5000"]}


def waits(bin_dir, wine):
    results = {(kind, who): [] for kind in WAITS for who in ("library", "dll")}
    results[("rest", "dll")] = []
    for r in range(WAIT_ROUNDS):
        for kind, options in WAITS.items():
            log(f"waiting exchange ({kind}), round {r + 1}")
            # The native and the Wine exchange wait side by side, each on a device of its own.
            with Device(bin_dir, *options) as dev_native, Device(bin_dir, *options) as dev_wine:
                native = subprocess.Popen([os.path.join(bin_dir, "exchange_bench"), "wait", dev_native.path],
                                          stdout=subprocess.PIPE, text=True)
                if wine:
                    port = wine.com_port("COM42", dev_wine.path)
                    pairs = run_handshake(wine.command("exchange_bench.exe", "wait", port, "--handshake"),
                                          wine.env, wine.server)
                    results[(kind, "dll")].append(pairs)
                    wine.drop_ports()
                out, _ = native.communicate(timeout=30)
                results[(kind, "library")].append(parse_pairs(out.strip()))
        if wine:
            # The same 5 s with the port open and no exchange: what Wine's server spends
            # anyway (its timers, Wine's services), to be taken off the figures above.
            log(f"Wine at rest, round {r + 1}")
            with Device(bin_dir, "--silent") as dev:
                port = wine.com_port("COM42", dev.path)
                results[("rest", "dll")].append(run_handshake(
                    wine.command("exchange_bench.exe", "idle", port, "5", "--handshake"), wine.env, wine.server))
                wine.drop_ports()
    return results


# ---- where the time goes: system calls per exchange ---------------------------------

def syscalls(cmd_for, env=None):
    """System calls per exchange: the difference of two traced runs, of N and 0 exchanges."""
    counts = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in (0, 200):
            out = os.path.join(tmp, f"strace.{n}")
            subprocess.run(["strace", "-f", "-c", "-o", out, *cmd_for(n)], check=True,
                           capture_output=True, env=env, timeout=300)
            calls = {}
            for line in open(out):
                m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)$", line)
                if m and m.group(2) != "total":
                    calls[m.group(2)] = int(m.group(1))
            counts.append(calls)
    per = {k: (counts[1].get(k, 0) - counts[0].get(k, 0)) / 200 for k in counts[1]}
    return {k: v for k, v in sorted(per.items(), key=lambda kv: -kv[1]) if v >= 0.5}


def exchange_instructions(bin_dir):
    """User-space instructions of one native exchange with the 200-byte answer, by
    function: callgrind over runs of N and of 0 exchanges."""
    log("instructions per exchange (callgrind)")
    n = 300
    per_function = []
    with tempfile.TemporaryDirectory() as tmp, Device(bin_dir, "--data", str(LONG)) as dev:
        for count in (0, n):
            out = os.path.join(tmp, f"x.{count}")
            subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                            os.path.join(bin_dir, "exchange_bench"), "rate", dev.path, str(count)],
                           check=True, capture_output=True)
            text = subprocess.run(["callgrind_annotate", "--threshold=100", out], check=True,
                                  capture_output=True, text=True).stdout
            functions = {"total": int(re.search(r"([\d,]+) \(100.0%\)\s+PROGRAM TOTALS", text).group(1).replace(",", ""))}
            for m in re.finditer(r"^\s*([\d,]+) \([\d. ]+%\)\s+\S+:(.+?) \[(\S+libecrlink\S*)\]$", text, re.M):
                name = re.sub(r"\(.*", "", m.group(2).replace("(anonymous namespace)::", ""))
                functions[name] = functions.get(name, 0) + int(m.group(1).replace(",", ""))
            per_function.append(functions)
    per = {k: (per_function[1].get(k, 0) - per_function[0].get(k, 0)) / n for k in per_function[1]}
    per["elsewhere"] = per["total"] - sum(v for k, v in per.items() if k != "total")
    return per


def syscall_profile(bin_dir, wine):
    log("system calls per exchange (strace)")
    profile = {}
    with Device(bin_dir, "--data", str(LONG)) as dev:
        profile["library"] = syscalls(lambda n: [os.path.join(bin_dir, "exchange_bench"), "rate", dev.path, str(n)])
        profile["floor"] = syscalls(lambda n: [os.path.join(bin_dir, "floor"), dev.path, str(n), str(FRAME[LONG])])
        if wine:
            port = wine.com_port("COM41", dev.path)
            profile["dll"] = syscalls(lambda n: wine.command("exchange_bench.exe", "rate", port, str(n)), wine.env)
            wine.drop_ports()
    return profile


# ---- the report ----------------------------------------------------------------------

def machine():
    model = "unknown"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break

    def first_line(cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True).stdout.splitlines()[0]
        except (OSError, IndexError):
            return "not found"
    return {
        "nproc": os.cpu_count(),
        "cpu": model,
        "kernel": platform.release(),
        "gxx": first_line(["g++", "--version"]),
        "mingw": first_line(["i686-w64-mingw32-g++-posix", "--version"]),
        "wine": first_line(["wine", "--version"]),
        "pyserial": first_line(["/usr/bin/python3", "-c", "import serial; print(serial.__version__)"]),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


def fmt_calls(profile):
    return ", ".join(f"{name} {count:.1f}" for name, count in profile.items()) or "none"


def write_report(path, m, runs, frame_bytes, instr, rates, wrates, lines, waited, profile, xinstr, scan):
    med_ns = {name: med(times) for name, times in runs.items()}
    restore = med_ns["RestoreReceivedData"]
    per_byte = [t / frame_bytes for t in runs["FeedAnswerByte207"]]
    decode = [t - restore for t in runs["DecodeAnswer20Fields"]]
    out = []
    w = out.append
    w("# Benchmarks\n")
    w("Written by `make bench` (bench/run.sh); every figure below comes from the run described here.\n")
    w("## Machine\n")
    w(f"- Date: {m['date']}")
    w(f"- CPUs: {m['nproc']} (`nproc`), model: {m['cpu']} (/proc/cpuinfo); Linux {m['kernel']}")
    w(f"- Compilers: {m['gxx']}; {m['mingw']}. Library built RelWithDebInfo (-O2 -g).")
    w(f"- Wine: {m['wine']}; pyserial {m['pyserial']} (Debian's python3-serial)")
    w("- A shared virtual machine: other work may run beside the benchmarks, so each figure is the median "
      "of repeated runs with the spread (min–max) of those runs.\n")

    w("## The device\n")
    w("`bench/echo_device` opens a new pseudo-terminal, prints its path, and answers every request frame "
      "the moment its ETX arrives with one fixed answer frame built by `sim/frames.h` (`BuildAnswerFrame`): "
      "prefix `0`, then the answer data (20 fields of nine digits and `;` for the 200-byte answer). It "
      "checks nothing and adds nothing, so every microsecond measured is the client's or the line's. "
      "With `--pace BAUD` it sends each answer byte when a line of that speed (10 bits a byte) would have "
      "delivered it, counting from the request's first byte. Every client sends command 0x28 with data "
      "`1;` (a 12-byte request frame). Under Wine the COM port is a `dosdevices` link straight to the "
      "device's pseudo-terminal, so the native and the Wine figures share the same device and the same "
      "kind of line.\n")

    # -- micro
    w("## 1. Micro benchmarks\n")
    w(f"Google Benchmark (`bench/micro_bench`), {MICRO_REPETITIONS} repetitions of at least 0.2 s each, "
      f"the benchmarks' repetitions interleaved in random order so that a busy spell of the machine "
      f"spreads over all of them; time per call as median (min–max) of the repetitions. Instructions per call from `valgrind --tool=callgrind` "
      f"running `bench/instr_driver WORKLOAD N`: (instructions with N = {INSTR_CALLS}) − (with N = 0), "
      f"divided by N; exact and repeatable.\n")
    w("| Operation | ns per call | instructions per call |")
    w("|---|---|---|")
    labels = {
        "BuildRequestFrame219": "`BuildRequestFrame`, 219 data bytes (229-byte frame)",
        "FeedAnswerByte207": f"`FeedAnswerByte` over a 207-byte answer ({int(frame_bytes)}-byte frame), whole frame",
        "DecodeAnswer20Fields": "`DecodeAnswer`, 20 fields (200 bytes), less the restore below",
        "RestoreReceivedData": "(restore of the 200 received bytes that decoding cuts in place)",
        "SaleArticleData": "`SaleArticle` data (`FormatData`, `%s;%i;%-#.3lf;%-#.2lf;`)",
        "SetNetParamsData": "`SetNetParams` data (`FormatData`, 9 fields)",
        "Ean13Image": "`BuildEan13Image`",
        "WholeExchangeWork": "one exchange's work: SaleArticle data, frame, 219-byte answer received, decoded",
    }
    for name in MICRO:
        times = decode if name == "DecodeAnswer20Fields" else runs[name]
        ins = instr[name] - (instr["RestoreReceivedData"] if name == "DecodeAnswer20Fields" else 0)
        w(f"| {labels[name]} | {spread(times)} | {ins:,.0f} |")
    w(f"| `FeedAnswerByte`, per byte | {spread(per_byte, '{:.2f}')} | {instr['FeedAnswerByte207'] / frame_bytes:.1f} |")
    w("")
    w("Google Benchmark warns that Debian's libbenchmark was built without optimisation; that touches only "
      "its own loop around each call, not the code measured.\n")

    # -- rates
    w("## 2. Exchanges per second over a pseudo-terminal\n")
    w(f"Back-to-back exchanges against the device answering at once. Natively {NATIVE_COUNT} exchanges a "
      f"run, under Wine {WINE_COUNT}, each after 20 unmeasured ones; {ROUNDS} runs of each client, "
      "interleaved, a fresh device for each round. CPU is the client process's user+system time per "
      "exchange: natively from `getrusage`; under Wine from the scheduler's counters of every thread of "
      "the Wine process (/proc/PID/task/*/schedstat, read from outside at the start and end of the measured "
      "part, since Wine's GetProcessTimes counts in 10 ms steps), and separately the CPU that the "
      "prefix's wineserver spent meanwhile.\n")
    w("- **library**: `exchange_bench` through `libecrlink.so` and the public header (`InitFPport`, "
      "`SendCmdAll`), every answer checked for link flags (the failures are counted below each table).")
    w("- **floor**: `bench/floor_posix.c`, a C loop that writes the request frame and reads into a "
      "512-byte buffer until the known answer length is in (one `read` when the answer came at once; a "
      "larger `VMIN` would make the terminal hand out 64 bytes a read), checking nothing. Under Wine, "
      "`bench/floor_win32.c`: one `WriteFile`, one `ReadFile` of the whole answer.")
    w("- **pyserial**: `bench/pyserial_exchange.py`, plain pyserial: frames the request, writes it, reads "
      "`max(1, in_waiting)` bytes at a time with a 100 ms time-out until ETX, checks the checksum.\n")
    summary = {}
    for size in (SHORT, LONG):
        lib = [float(p["per_second"]) for p in rates[size]["library"]]
        flo = [float(p["per_second"]) for p in rates[size]["floor"]]
        pys = [float(p["per_second"]) for p in rates[size]["pyserial"]]
        lib_cpu = [float(p["cpu_us"]) for p in rates[size]["library"]]
        flo_cpu = [float(p["cpu_us"]) for p in rates[size]["floor"]]
        pys_cpu = [float(p["cpu_us"]) for p in rates[size]["pyserial"]]
        failures = sum(int(p["failures"]) for p in rates[size]["library"] + rates[size]["pyserial"])
        ratio = [a / b for a, b in zip(lib, flo)]
        ratio_py = [a / b for a, b in zip(lib, pys)]
        summary[size] = {"ratio": med(ratio), "cpu": med(lib_cpu), "floor_cpu": med(flo_cpu)}
        w(f"### {SIZE_NAME[size]}\n")
        w("| Client | exchanges/s | µs per exchange | CPU µs per exchange | CPU µs in wineserver |")
        w("|---|---|---|---|---|")
        w(f"| library, native | {spread(lib, '{:.0f}')} | {1e6 / med(lib):.1f} | {spread(lib_cpu)} | – |")
        w(f"| floor, native | {spread(flo, '{:.0f}')} | {1e6 / med(flo):.1f} | {spread(flo_cpu)} | – |")
        w(f"| pyserial, native | {spread(pys, '{:.0f}')} | {1e6 / med(pys):.1f} | {spread(pys_cpu)} | – |")
        if wrates:
            dll = [float(p["per_second"]) for p in wrates[size]["dll"]]
            wfl = [float(p["per_second"]) for p in wrates[size]["floor"]]
            n = int(wrates[size]["dll"][0]["exchanges"])
            dll_cpu = [p["own_cpu_s"] / n * 1e6 for p in wrates[size]["dll"]]
            dll_srv = [p["server_cpu_s"] / n * 1e6 for p in wrates[size]["dll"]]
            wfl_cpu = [p["own_cpu_s"] / n * 1e6 for p in wrates[size]["floor"]]
            wfl_srv = [p["server_cpu_s"] / n * 1e6 for p in wrates[size]["floor"]]
            failures += sum(int(p["failures"]) for p in wrates[size]["dll"])
            summary[size].update(wine_ratio=med([a / b for a, b in zip(dll, wfl)]), dll_cpu=med(dll_cpu),
                                 dll_srv=med(dll_srv), dll_us=1e6 / med(dll), wfl_us=1e6 / med(wfl))
            w(f"| DLL under Wine | {spread(dll, '{:.0f}')} | {1e6 / med(dll):.1f} | {spread(dll_cpu)} | "
              f"{spread(dll_srv)} |")
            w(f"| floor under Wine | {spread(wfl, '{:.0f}')} | {1e6 / med(wfl):.1f} | {spread(wfl_cpu)} | "
              f"{spread(wfl_srv)} |")
        w("")
        w(f"Ratios (median of the per-round ratios): library / floor **{med(ratio):.1%}** "
          f"(target ≥ 90%: {yes(med(ratio) >= TARGETS['floor_ratio'])}); library / pyserial "
          f"{med(ratio_py):.2f}×" + (f"; DLL under Wine / floor under Wine {summary[size]['wine_ratio']:.1%}; "
                                       f"DLL under Wine / library native {med(dll) / med(lib):.1%}" if wrates else "")
          + f". Failed exchanges: {failures}.\n")
    w(f"CPU per exchange with the 200-byte answer, natively: **{summary[LONG]['cpu']:.1f} µs** (target ≤ 10 µs: "
      f"{yes(summary[LONG]['cpu'] <= TARGETS['cpu_us_long'])}); the floor's own is "
      f"{summary[LONG]['floor_cpu']:.1f} µs.\n")

    # -- line efficiency
    w("## 3. Line efficiency\n")
    w("The device paced at the line rate; each exchange's time divided by the wire time of its request "
      "and answer, (12 + answer frame) bytes × 10 bits ÷ baud. Each run takes the median of its exchanges "
      f"(21, or 11 for the slow 200-byte case; the first exchange of a run is not counted); {LINE_ROUNDS} "
      "runs of each client, a fresh device for each round, and the figure is the median of the runs' "
      "medians with their spread (min–max). The floors, run against the same paced device, show what the "
      "device, the pseudo-terminal and Wine add by themselves (the device learns of the request only when "
      "it has been carried across, and the last answer byte needs another crossing); the last two columns "
      "are the client's own share: the median of the per-round ratios of its median to its platform's "
      "floor's.\n")
    w("| Line | answer | wire time | library native | floor native | DLL under Wine | floor under Wine | "
      "library ÷ floor | DLL ÷ Wine floor |")
    w("|---|---|---|---|---|---|---|---|---|")
    line_summary = {}
    for (baud, size), e in lines.items():
        def run_medians(key):
            return [med(times) / e["wire_us"] for times in e.get(key, [])]

        def eff(key):
            values = run_medians(key)
            return (spread(values, "{:.4f}"), med(values)) if values else ("–", None)

        def own(key, floor_key):
            values = [a / b for a, b in zip(run_medians(key), run_medians(floor_key))]
            return med(values) if values else None
        lib, lib_v = eff("library")
        flo, flo_v = eff("floor")
        dll, dll_v = eff("dll")
        wfl, wfl_v = eff("wine_floor")
        lib_own, dll_own = own("library", "floor"), own("dll", "wine_floor")
        line_summary[(baud, size)] = (lib_v, dll_v, flo_v, wfl_v, lib_own, dll_own)
        w(f"| {baud} baud | {FRAME[size]}-byte frame | {e['wire_us'] / 1000:.2f} ms | {lib} | {flo} | {dll} | "
          f"{wfl} | {lib_own:.4f} | {f'{dll_own:.4f}' if dll_own else '–'} |")
    w("")
    worst_native = max(v[0] for v in line_summary.values()) - 1
    worst_native_own = max(v[4] for v in line_summary.values()) - 1
    worst_floor = max(v[2] for v in line_summary.values()) - 1
    w(f"Worst native excess over the wire time: **{worst_native:.2%}** (target within 2%: "
      f"{yes(worst_native <= TARGETS['line_native'])}); the floor's own worst is {worst_floor:.2%}, and the "
      f"library adds at most {worst_native_own:.2%} to it.")
    worst_wine = worst_wine_own = None
    if wrates:
        worst_wine = max(v[1] for v in line_summary.values()) - 1
        worst_wine_own = max(v[5] for v in line_summary.values()) - 1
        worst_wine_floor = max(v[3] for v in line_summary.values()) - 1
        w(f"Worst under Wine: **{worst_wine:.2%}** (target within 5%: {yes(worst_wine <= TARGETS['line_wine'])}); "
          f"the floor under Wine's own worst is {worst_wine_floor:.2%}, and the DLL adds at most "
          f"{worst_wine_own:.2%} to it.")
    w("")

    # -- waiting
    rest = waited[("rest", "dll")]
    idle = med([p["server_cpu_s"] / float(p["seconds"]) for p in rest]) if rest else 0.0
    idle_own = med([p["own_cpu_s"] / float(p["seconds"]) for p in rest]) if rest else 0.0
    w("## 4. CPU while waiting\n")
    w(f"One exchange each, {WAIT_ROUNDS} runs: the device silent (the exchange ends with NoAnswer after 50 "
      "empty reads of 100 ms), and the device sending SYN every 500 ms for 5 s before its answer. The "
      "native and the Wine exchange of a round wait side by side, each on a device of its own.")
    if rest:
        w(f"Wine's server is busy even when nothing happens: with a Wine program that holds the port open and "
          f"sleeps 5 s (run after each round), it spent {spread([p['server_cpu_s'] * 1e3 for p in rest], '{:.2f}')} "
          f"ms, {idle * 1e3:.2f} ms a second (the sleeping program itself {idle_own * 5e3:.2f} ms). The last "
          "column is what the server spent beyond that rate during the exchange.")
    w("")
    w("| Case | client | exchange time s | status | CPU ms | wineserver CPU ms beyond its rest |")
    w("|---|---|---|---|---|---|")
    worst_wait = 0
    worst_wait_total = 0
    for kind, label in (("silent", "silent device"), ("syn", "SYN every 500 ms for 5 s")):
        for who, name in (("library", "library, native"), ("dll", "DLL under Wine")):
            got = waited[(kind, who)]
            if not got:
                continue
            secs = [float(p["seconds"]) for p in got]
            status = ", ".join(sorted({p["status"] for p in got}))
            if who == "dll":
                cpu = [p["own_cpu_s"] * 1e3 for p in got]
                extra = [(p["server_cpu_s"] - idle * float(p["seconds"])) * 1e3 for p in got]
                srv = spread(extra, "{:.2f}")
                worst_wait_total = max(worst_wait_total, med([c + max(x, 0) for c, x in zip(cpu, extra)]))
            else:
                cpu = [float(p["cpu_us"]) / 1e3 for p in got]
                srv = "–"
                worst_wait_total = max(worst_wait_total, med(cpu))
            worst_wait = max(worst_wait, med(cpu))
            w(f"| {label} | {name} | {spread(secs, '{:.3f}')} | {status} | {spread(cpu, '{:.2f}')} | {srv} |")
    w("")
    w(f"Status 0x04000000 is NoAnswer; 0x00000000 a normal answer. Worst median of the client process: "
      f"**{worst_wait:.2f} ms** (target < 10 ms: {yes(worst_wait < TARGETS['wait_cpu_ms'])}); with the "
      f"wineserver's share added: {worst_wait_total:.2f} ms.\n")
    w(scan_bench.report(scan))

    # -- targets and where the time goes
    w("## Targets\n")
    w("| Target | measured | |")
    w("|---|---|---|")
    w(f"| natively ≥ 90% of the floor's exchanges per second | {summary[SHORT]['ratio']:.1%} short, "
      f"{summary[LONG]['ratio']:.1%} 200-byte | {yes(min(summary[SHORT]['ratio'], summary[LONG]['ratio']) >= 0.9)} |")
    w(f"| ≤ 10 µs CPU per exchange, 200-byte answer | {summary[LONG]['cpu']:.1f} µs (the floor's own: "
      f"{summary[LONG]['floor_cpu']:.1f} µs) | {yes(summary[LONG]['cpu'] <= 10)} |")
    w(f"| receiver < 5 ns a byte | {med(per_byte):.2f} ns (spread {min(per_byte):.2f}–{max(per_byte):.2f}) | "
      f"{yes(med(per_byte) < 5)} |")
    work = med(runs["WholeExchangeWork"])
    w(f"| framing + receiving + decoding + formatting < 2 µs | {work:.0f} ns | {yes(work < 2000)} |")
    w(f"| line efficiency within 2% natively | {worst_native:.2%} (floor {worst_floor:.2%}; the library's own "
      f"{worst_native_own:.2%}) | {yes(worst_native <= 0.02)} |")
    if wrates:
        w(f"| line efficiency within 5% under Wine | {worst_wine:.2%} (floor under Wine {worst_wine_floor:.2%}; "
          f"the DLL's own {worst_wine_own:.2%}) | "
          f"{yes(worst_wine <= 0.05)} |")
    w(f"| CPU while waiting 5 s < 10 ms | {worst_wait:.2f} ms (with wineserver {worst_wait_total:.2f} ms) | "
      f"{yes(worst_wait < 10)} |")
    w("")
    w("## Where the time goes\n")
    w("System calls per exchange with the 200-byte answer (`strace -f -c`, a run of 200 exchanges less a "
      "run of none):\n")
    w(f"- library, native: {fmt_calls(profile['library'])}")
    w(f"- floor, native: {fmt_calls(profile['floor'])}")
    if "dll" in profile:
        w(f"- DLL under Wine (the Wine process; its wineserver is not traced): {fmt_calls(profile['dll'])}")
    w("")
    w("User-space instructions of one native exchange with the 200-byte answer (callgrind over "
      "`exchange_bench`, a run of 300 exchanges less a run of none), by function of the library:\n")
    w("| Function | instructions per exchange | per answer byte |")
    w("|---|---|---|")
    for name, count in sorted(xinstr.items(), key=lambda kv: -kv[1]):
        if name in ("total", "elsewhere") or count < 20:
            continue
        w(f"| `{name}` | {count:,.0f} | {count / FRAME[LONG]:.1f} |")
    w(f"| outside the library (libc's system call stubs, the program) | {xinstr['elsewhere']:,.0f} | |")
    w(f"| **total** | {xinstr['total']:,.0f} | {xinstr['total'] / FRAME[LONG]:.1f} |")
    w("")
    notes_path = os.path.join(HERE, "findings.md")
    if os.path.exists(notes_path):
        w(open(notes_path).read().strip() + "\n")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        f.write("\n".join(out))
    log(f"wrote {path}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--w32-bin")
    ap.add_argument("--wineprefix")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    started = time.time()
    wine = Wine(a.w32_bin, a.wineprefix) if a.w32_bin and a.wineprefix else None
    if wine and wine.server is None:
        log("no persistent wineserver found for the prefix: its CPU is not counted")
    try:
        runs, frame_bytes = micro(a.bin)
        instr = instructions(a.bin)
        rates = native_rates(a.bin)
        wrates = wine_rates(a.bin, wine) if wine else None
        lines = line_efficiency(a.bin, wine)
        waited = waits(a.bin, wine)
        profile = syscall_profile(a.bin, wine)
        xinstr = exchange_instructions(a.bin)
        scan = scan_bench.measure(a.bin)
    finally:
        if wine:
            wine.drop_ports()
    m = machine()
    if wine:
        wow64 = os.path.isdir(os.path.join(wine.prefix, "drive_c", "windows", "syswow64"))
        m["wine"] += f", prefix {os.path.relpath(wine.prefix)} ({'64-bit, the 32-bit programs under WoW64' if wow64 else '32-bit'})"
    write_report(a.out, m, runs, frame_bytes, instr, rates, wrates, lines, waited, profile, xinstr, scan)
    log(f"done in {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
