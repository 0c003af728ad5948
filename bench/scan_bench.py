#!/usr/bin/python3
"""The port scan: how long `ecrctl detect` takes over eight pseudo-terminals.

    scan_bench.py --bin DIR      prints the section of docs/benchmarks.md

Two of the eight are registers (ecrsim), six stay silent (socat): each silent port
waits its 300 ms at each of the five speeds, and the ports are scanned side by side.
run_benchmarks.py takes the section from here.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

PORTS = 8
REGISTERS = 2
ROUNDS = 5


def _wait_for(path, proc):
    deadline = time.monotonic() + 10
    while not os.path.lexists(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            raise RuntimeError(f"scan bench: {path} did not appear")
        time.sleep(0.01)


def measure(bin_dir):
    """Wall seconds of each of ROUNDS scans, and the lines the last one printed."""
    folder = tempfile.mkdtemp(prefix="ecr-scan-bench-")
    ports = os.path.join(folder, "ports")
    os.mkdir(ports)
    procs = []
    try:
        for i in range(PORTS):
            link = os.path.join(ports, f"port-{i}")
            if i < REGISTERS:
                cmd = [os.path.join(bin_dir, "ecrsim"), "--link", link, "--tape", os.devnull]
            else:
                cmd = ["socat", f"PTY,link={link},raw,echo=0", "SYSTEM:cat >/dev/null"]
            procs.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
            _wait_for(link, procs[-1])
        env = dict(os.environ, ECRCTL_SCAN_FOLDER=ports)
        times, found = [], []
        for _ in range(ROUNDS):
            start = time.monotonic()
            out = subprocess.run([os.path.join(bin_dir, "ecrctl"), "detect"], env=env,
                                 capture_output=True, text=True, check=True).stdout
            times.append(time.monotonic() - start)
            found = out.splitlines()
        return {"times": times, "found": len(found)}
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            p.wait()
        shutil.rmtree(folder, ignore_errors=True)


def report(scan):
    t = scan["times"]
    return (
        "## 5. Port scan\n\n"
        f"`ecrctl detect` over {PORTS} pseudo-terminals, {REGISTERS} of them registers and the "
        f"rest silent, {len(t)} runs: median {statistics.median(t):.2f} s "
        f"(min {min(t):.2f}, max {max(t):.2f}), {scan['found']} port and speed pairs found. "
        "A silent port waits 300 ms at each of the five speeds; the ports are scanned in "
        "parallel, so the scan takes about as long as one silent port.\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    print(report(measure(ap.parse_args().bin)), end="")


if __name__ == "__main__":
    main()
