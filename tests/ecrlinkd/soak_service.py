#!/usr/bin/env python3
"""make soak-service: receipts through ecrlinkd under faults and kills, checked against the tapes.

Two registers (ecrsim with a random fault script each) are served by one ecrlinkd. One
client per register sends receipts as batches, each with its own Idempotency-Key, and
retries with the same key until it has a final answer (done, stopped or in doubt). About
every 50 receipts a killer SIGKILLs ecrlinkd (then starts it again on the same journal) or
one worker, or stops ecrlinkd with a SIGTERM to its whole process group, as systemd and
Ctrl-C do (and starts it again). Some of the registers' first reads after a worker starts
are NAKed. Afterwards:

- no receipt is printed twice (each receipt sells an article number of its own);
- every receipt whose batch is done is printed once; none accepted is lost (every
  accepted batch reached a final state);
- a receipt reported stopped is not printed unless its close went unanswered; those are
  counted as failed but printed (the goal is none);
- every batch in doubt had its step in flight when a SIGKILL fell: a stop of the group
  finishes the calls in progress, and ecrlinkd exits 0.

Exit status 0 when all of that holds."""
from __future__ import annotations

import argparse
import http.client
import json
import os
import random
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
from conftest import Daemon, Sim  # noqa: E402


def fault_script(rng: random.Random) -> str:
    rules = [
        f"every {rng.randint(120, 200)}: silence",
        f"every {rng.randint(30, 60)}: nak",
        f"every {rng.randint(30, 60)}: wrong-checksum",
        f"every {rng.randint(150, 250)}: cut {rng.randint(3, 12)}",
        f"every {rng.randint(20, 40)}: delay {rng.randint(50, 400)}ms",
        f"every {rng.randint(40, 80)}: split 4 gap 20ms",
    ]
    # GetDateTime is only the workers' first read: some of those after a restart are NAKed.
    rules += [f"request {k} code 0x21: nak" for k in sorted(rng.sample(range(2, 12), 3))]
    return "\n".join(rules) + "\n"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def receipt_calls(article: int) -> list[dict]:
    return [{"name": "OpenFiscalReceipt", "args": ["1", 1, 0, 0]},
            {"name": "SellItem", "args": ["1", article, "1", "1.00"]},
            {"name": "Total", "args": ["1", 0, 0]},
            {"name": "CloseFiscalReceipt", "args": ["1", 0]}]


class Service:
    """ecrlinkd on a fixed port, started again after each kill."""

    def __init__(self, program, folder, registers, port):
        self.program, self.folder, self.registers, self.port = program, folder, registers, port
        self.lock = threading.Lock()
        self.daemon = None
        self.started = []  # every ecrlinkd run, for what each said on stderr
        self.start()

    def start(self):
        # A process group of its own, as under systemd, for the stops of the whole group.
        self.daemon = Daemon(self.program, self.folder, self.registers, ["--repeats", "2"],
                             listen=f"127.0.0.1:{self.port}", new_session=True)
        self.started.append(self.daemon)

    def first_reads_unanswered(self) -> int:
        return sum(d.stderr().count("did not answer its first read") for d in self.started)

    def post(self, path, body, key=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Content-Type": "application/json", **({"Idempotency-Key": key} if key else {})}
            conn.request("POST", path, body=json.dumps(body), headers=headers)
            r = conn.getresponse()
            return r.status, json.loads(r.read() or b"null")
        finally:
            conn.close()


def client(service: Service, register: str, receipts: range, results: dict, progress: list):
    for n in receipts:
        key = f"{register}-{n}"
        final = None
        while final is None:
            try:
                status, body = service.post(f"/v1/registers/{register}/batches?wait=30000",
                                            {"calls": receipt_calls(n)}, key)
            except (OSError, http.client.HTTPException, ValueError):
                time.sleep(0.2)  # ecrlinkd is down: the same key again
                continue
            if status == 200 and body["state"] in ("done", "stopped", "in-doubt"):
                final = body
            else:
                time.sleep(0.2)  # 503 while a worker restarts, 202 when the wait ran out
        results[key] = final
        progress.append(key)
        if final["state"] == "in-doubt":
            release(service, final)  # it holds the register's queue until it is resolved
        if final["state"] != "done":
            # Leave the register without an open receipt before the next one.
            while True:
                try:
                    status, _ = service.post(f"/v1/registers/{register}/calls/OperationCancel", {"args": ["1", 0]})
                    if status != 503:
                        break
                except (OSError, http.client.HTTPException, ValueError):
                    pass
                time.sleep(0.2)


def release(service: Service, batch: dict):
    """Resolves a batch in doubt as "its step in doubt did not run, stop": the check reads
    the answer recorded before, and the cancel that follows clears the register."""
    step = next(i for i, s in enumerate(batch["steps"]) if s["state"] == "in-doubt")
    while True:
        try:
            status, _ = service.post(f"/v1/batches/{batch['id']}/resolve", {"ran_through": step, "then": "stop"})
            if status in (200, 409):
                return
        except (OSError, http.client.HTTPException, ValueError):
            pass
        time.sleep(0.2)


def killer(service: Service, rng: random.Random, progress: list, every: int, kills: list, stop: threading.Event,
           group_stops: list):
    next_at = every
    while not stop.is_set():
        if len(progress) < next_at:
            time.sleep(0.01)
            continue
        next_at += rng.randint(every // 2, every * 3 // 2)
        time.sleep(rng.uniform(0, 0.05))  # somewhere inside the next receipt
        daemon = service.daemon
        kind = rng.random()
        if kind < 0.35:
            kills.append(("ecrlinkd", time.time()))
            daemon.stop(signal.SIGKILL)
            service.start()
        elif kind < 0.65:
            group_stops.append(time.time())
            os.killpg(daemon.process.pid, signal.SIGTERM)
            try:
                status = daemon.process.wait(timeout=150)  # the calls in progress finish first
            except subprocess.TimeoutExpired:
                status = "still running"
                daemon.stop(signal.SIGKILL)
            if status != 0:
                group_stops.append(f"ecrlinkd ended {status} after a stop of its group")
            service.start()
        else:
            workers = daemon.worker_pids()
            if workers:
                kills.append(("worker", time.time()))
                os.kill(rng.choice(workers), signal.SIGKILL)


def printed_receipts(tape: str) -> list[list[str]]:
    """The closed fiscal receipts on a tape, each as its lines."""
    closed, current = [], None
    for line in tape.splitlines():
        if re.match(r"^RECEIPT \d+", line):
            current = [line]
        elif current is not None:
            current.append(line)
            if "CANCELLED" in line:
                current = None
            elif line.startswith("-----"):
                closed.append(current)
                current = None
    return closed


def check(results: dict, tapes: dict, journal: Path, kills: list, group_stops: list) -> dict:
    problems = [s for s in group_stops if isinstance(s, str)]
    figures = {"receipts": len(results), "kills": len(kills),
               "group_stops": sum(1 for s in group_stops if not isinstance(s, str))}
    printed: dict[str, int] = {}
    for register, tape in tapes.items():
        for r in printed_receipts(tape):
            for line in r:
                m = re.match(r"^ARTICLE (\d+)$", line)
                if m:
                    key = f"{register}-{m.group(1)}"
                    printed[key] = printed.get(key, 0) + 1
    twice = [k for k, c in printed.items() if c > 1]
    if twice:
        problems.append(f"printed twice: {twice}")
    states: dict[str, int] = {}
    failed_but_printed = 0
    kill_times = [t for _, t in kills]
    for key, batch in results.items():
        states[batch["state"]] = states.get(batch["state"], 0) + 1
        if batch["state"] == "done" and printed.get(key, 0) != 1:
            problems.append(f"{key}: done but printed {printed.get(key, 0)} times")
        if batch["state"] == "stopped" and printed.get(key):
            last = [s for s in batch["steps"] if s["state"] not in ("skipped", "pending")][-1]
            if last["name"] == "CloseFiscalReceipt" and last["state"] != "answered":
                failed_but_printed += 1  # printed, and reported as not answered
            else:
                problems.append(f"{key}: stopped at {last['name']} but printed")
        if batch["state"] == "in-doubt":
            step = next(s for s in batch["steps"] if s["state"] == "in-doubt")
            if not any(step["started"] <= t <= step["started"] + 130 for t in kill_times):
                problems.append(f"{key}: in doubt without a kill during {step['name']}")
    db = sqlite3.connect(journal)
    open_batches = db.execute(
        "SELECT count(*) FROM batches WHERE kind = 'batch' AND state NOT IN ('done', 'stopped', 'in-doubt')").fetchone()[0]
    if open_batches:
        problems.append(f"{open_batches} accepted batches never ended")
    repeats = db.execute("SELECT coalesce(sum(attempts - 1), 0) FROM steps WHERE attempts > 1").fetchone()[0]
    db.close()
    in_doubt_printed = sum(1 for k, b in results.items() if b["state"] == "in-doubt" and printed.get(k))
    figures.update(states=states, printed=sum(printed.values()), repeats=repeats,
                   failed_but_printed=failed_but_printed,
                   in_doubt_printed=in_doubt_printed, problems=problems)
    return figures


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ecrlinkd", required=True)
    ap.add_argument("--ecrsim", required=True)
    ap.add_argument("--receipts", type=int, default=1000, help="over both registers (default 1000)")
    ap.add_argument("--kill-every", type=int, default=50)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    args = ap.parse_args()
    args.ecrlinkd, args.ecrsim = str(Path(args.ecrlinkd).resolve()), str(Path(args.ecrsim).resolve())
    rng = random.Random(args.seed)
    print(f"soak-service: seed {args.seed}, {args.receipts} receipts, a kill about every {args.kill_every}",
          flush=True)
    folder = Path(tempfile.mkdtemp(prefix="ecrlinkd-soak-"))
    sims = {name: Sim([args.ecrsim], folder, name, fault_script(rng)) for name in ("a", "b")}
    try:
        return run(args, rng, folder, sims)
    finally:
        for s in sims.values():
            s.stop()


def run(args, rng, folder, sims) -> int:
    service = Service([args.ecrlinkd], folder, {n: s.link for n, s in sims.items()}, free_port())
    for name in sims:
        service.daemon.wait_state(name, {"ready"}, timeout=30)
    results: dict = {}
    progress: list = []
    kills: list = []
    stop = threading.Event()
    began = time.monotonic()
    half = args.receipts // 2
    clients = [threading.Thread(target=client, args=(service, "a", range(1, half + 1), results, progress)),
               threading.Thread(target=client, args=(service, "b", range(1, args.receipts - half + 1), results, progress))]
    group_stops: list = []
    kill_thread = threading.Thread(target=killer, args=(service, rng, progress, args.kill_every, kills, stop,
                                                        group_stops))
    for t in clients + [kill_thread]:
        t.start()
    for t in clients:
        t.join()
    stop.set()
    kill_thread.join()
    elapsed = time.monotonic() - began
    service.daemon.stop()
    tapes = {n: s.tape() for n, s in sims.items()}
    figures = check(results, tapes, service.daemon.journal, kills, group_stops)
    figures["first_reads_unanswered"] = service.first_reads_unanswered()
    figures["seconds"] = round(elapsed, 1)
    figures["kills_of"] = {w: sum(1 for k, _ in kills if k == w) for w in ("ecrlinkd", "worker")}
    print(json.dumps(figures, indent=1))
    if figures["problems"]:
        print(f"soak-service: FAILED; the tapes and the journal are in {folder}")
        return 1
    print("soak-service: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
