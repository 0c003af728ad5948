"""Workers that die, ports that come and go, and many clients and registers at once."""
import os
import re
import signal
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import WINE_PREFIX, concurrently, receipt


def test_a_killed_worker_is_restarted_and_the_other_register_keeps_answering(start_sim, start_daemon):
    a, b = start_sim("a"), start_sim("b")
    daemon = start_daemon({"a": a.link, "b": b.link})
    workers = set(daemon.worker_pids())
    assert len(workers) == 2
    victim = daemon.worker_of("a")
    os.kill(victim, signal.SIGKILL)
    assert daemon.wait_state("a", {"starting", "offline"}, timeout=5)
    assert daemon.call("b", "GetDateTime", ["1"]).status == 200
    assert daemon.call("a", "GetDateTime", ["1"], timeout=5).status in (200, 503)
    daemon.wait_state("a", {"ready"})
    assert daemon.call("a", "GetDateTime", ["1"]).status == 200
    assert victim not in daemon.worker_pids()


def test_a_port_that_appears_later_brings_the_register_back(folder, start_sim, start_daemon):
    link = folder / "late.port"
    daemon = start_daemon({"late": link}, wait_ready=False)
    daemon.wait_state("late", {"offline"})
    assert daemon.call("late", "GetDateTime", ["1"], timeout=5).status == 503
    sim = start_sim("late")  # makes the link the register was configured with
    assert sim.link == link
    daemon.wait_state("late", {"ready"})
    assert daemon.call("late", "GetDateTime", ["1"]).status == 200

    sim.stop()  # the adapter is unplugged before the next call
    if WINE_PREFIX:
        # Windows tells no device behind a COM name: the call meets the dead line, and
        # may have gone out.
        lost = daemon.call("late", "PrintText", ["1", "late"], headers={})
        assert lost.status == 503 and lost.json["state"] == "in-doubt" and lost.json["outcome"] == "line-lost", lost
        resolve_as_not_run(daemon, lost)
        daemon.wait_state("late", {"offline"})
        sim = start_sim("late")
    else:
        # Nothing goes out to a port whose name names nothing: the call waits for it.
        with ThreadPoolExecutor(1) as pool:
            waiting = pool.submit(daemon.call, "late", "PrintText", ["1", "late"], timeout=60)
            daemon.wait_state("late", {"offline"})
            sim = start_sim("late")
            assert waiting.result().status == 200
        assert "late" in sim.tape()
    daemon.wait_state("late", {"ready"})
    assert daemon.call("late", "GetDateTime", ["1"]).status == 200


def test_a_port_that_does_not_open_is_tried_ever_less_often(folder, start_sim, start_daemon):
    link = folder / "late.port"
    daemon = start_daemon({"late": link}, wait_ready=False)
    deadline = time.monotonic() + 20
    while "trying again in 4 s" not in daemon.stderr() and time.monotonic() < deadline:
        time.sleep(0.05)
    pauses = re.findall(rf"port {re.escape(daemon.ports['late'])} does not open: [^;]+; trying again in (\d+) s", daemon.stderr())
    assert pauses[:3] == ["1", "2", "4"], daemon.stderr()
    start_sim("late")
    daemon.wait_state("late", {"ready"}, timeout=20)
    assert daemon.call("late", "GetDateTime", ["1"]).status == 200


@pytest.mark.skipif(bool(WINE_PREFIX), reason="Wine answers reads of a hung-up line with silence, not a failure")
def test_a_line_pulled_and_put_back_under_the_same_name_is_opened_again(one_register, start_sim):
    # The register dies without removing its link, and a new one takes the same name
    # before the next call: the port is there, but the worker still holds the dead line.
    sim, daemon = one_register
    sim.process.kill()
    sim.process.wait()
    start_sim("till-1")
    began = time.monotonic()
    first = daemon.call("till-1", "GetDateTime", ["1"])
    if WINE_PREFIX:
        # Windows tells no device behind a COM name: the call meets the dead line.
        assert first.status == 503 and first.json["outcome"] == "line-lost", first
        assert time.monotonic() - began < 4  # the line failed at once: no 5-s wait, no repeats
        resolve_as_not_run(daemon, first)
        daemon.wait_state("till-1", {"ready"})
    else:
        # The worker sees another device behind the name before anything goes out.
        assert first.status == 200 and first.json["attempts"] == 1, first
    assert daemon.call("till-1", "GetDateTime", ["1"]).status == 200


@pytest.mark.skipif(bool(WINE_PREFIX), reason="the scan folder's entries must be COM names under Wine: not done yet")
def test_an_auto_register_is_found_by_the_scan_and_found_again_when_it_goes(folder, start_sim, start_daemon,
                                                                           monkeypatch):
    # The scan looks only at a folder of the test's own: links to the registers' ports
    # and a file that is no port at all.
    ports = folder / "ports"
    ports.mkdir()
    (ports / "c-no-port").write_text("")
    monkeypatch.setenv("ECRCTL_SCAN_FOLDER", str(ports))
    first = start_sim("first")
    (ports / "a-first").symlink_to(first.link)
    daemon = start_daemon({"till": "auto"})
    assert daemon.call("till", "PrintText", ["1", "one"]).status == 200
    assert "one" in first.tape()
    described = daemon.get("/v1/registers/till").json
    assert described["port"] == "auto"
    assert described["line"]["port"] == str(ports / "a-first")

    first.stop()
    second = start_sim("second")
    (ports / "b-second").symlink_to(second.link)
    # The port found before names nothing now: the call waits for the scan and runs on
    # the register found.
    moved = daemon.call("till", "PrintText", ["1", "moved"], timeout=60)
    assert moved.status == 200 and "moved" in second.tape(), moved
    daemon.wait_state("till", {"ready"}, timeout=30)
    assert daemon.call("till", "PrintText", ["1", "two"]).status == 200
    assert "two" in second.tape() and "two" not in first.tape()
    assert daemon.get("/v1/registers/till").json["line"]["port"] == str(ports / "b-second")


def test_eight_clients_on_one_register_never_interleave_inside_a_batch(one_register):
    sim, daemon = one_register

    def client(i: int):
        if i % 2:
            return daemon.post("/v1/registers/till-1/batches?wait=60000", {"calls": receipt(items=2)})
        return daemon.call("till-1", "GetDateTime", ["1"])

    results = concurrently(8, client)
    assert all(r.status == 200 for r in results), results
    batches = [r.json for r in results if "steps" in r.json]
    assert all(b["state"] == "done" for b in batches)
    # No other call started between the first step's start and the last step's end.
    spans = sorted((b["steps"][0]["started"], b["steps"][-1]["ended"]) for b in batches)
    for (_, end), (start, _) in zip(spans, spans[1:]):
        assert start >= end
    singles = [r.json for r in results if "steps" not in r.json]
    journal = {e["batch"]: e for e in daemon.get("/v1/journal").json}
    for s in singles:
        t = journal[s["batch"]]["started"]
        assert not any(a < t < b for a, b in spans)
    assert sim.receipts() == 4 and sim.sales() == 8


def test_calls_at_once_on_one_register_each_get_their_own_answer(start_sim, start_daemon):
    # Calls and batches at once on one register: the first goes out at once, the rest
    # queue behind it. Each answer is its own call's, and each call printed once.
    sim = start_sim("till-1", script="code 0x61: delay 20ms\n")
    daemon = start_daemon({"till-1": sim.link})

    def client(i: int):
        if i % 4 == 3:
            return daemon.post("/v1/registers/till-1/batches?wait=60000",
                               {"calls": [{"name": "PrintText", "args": ["1", f"b{i:02d}-{s}"]} for s in (1, 2)]})
        return daemon.call("till-1", "PrintText", ["1", f"c{i:02d}"])

    for _ in range(3):
        results = concurrently(12, client)
        for i, r in enumerate(results):
            assert r.status == 200, r
            if i % 4 == 3:
                assert [s["record"]["request"] for s in r.json["steps"]] == [f"1;b{i:02d}-{s};" for s in (1, 2)], r
            else:
                assert r.json["request"] == f"1;c{i:02d};", r
    tape = sim.tape()
    for i in range(12):
        texts = [f"b{i:02d}-1", f"b{i:02d}-2"] if i % 4 == 3 else [f"c{i:02d}"]
        assert all(tape.count(t) == 3 for t in texts), (i, tape)


def test_three_registers_are_served_in_parallel(start_sim, start_daemon):
    # Each register takes 1 s to open a receipt: in parallel the three take about 1 s.
    sims = {n: start_sim(n, script="code 0x63: delay 1s\n") for n in ("r1", "r2", "r3")}
    daemon = start_daemon({n: s.link for n, s in sims.items()})
    began = time.monotonic()
    results = concurrently(3, lambda i: daemon.post(
        f"/v1/registers/r{i + 1}/batches?wait=30000", {"calls": receipt()}))
    elapsed = time.monotonic() - began
    assert all(r.status == 200 and r.json["state"] == "done" for r in results), results
    assert elapsed < 2.5  # one after the other would take over 3 s
    assert all(s.receipts() == 1 for s in sims.values())


@pytest.mark.skipif(bool(WINE_PREFIX), reason="under Wine a killed worker's pipe may still take a write, "
                    "so the call can reach it and is rightly in doubt")
def test_a_call_that_meets_a_worker_just_killed_runs_with_the_next_one(one_register):
    # An idle register notices a dead worker only when it next reads the pipe. A call
    # taken in that moment never reached the worker: it runs once with the next one,
    # and is not in doubt.
    sim, daemon = one_register
    for _ in range(5):
        worker = daemon.worker_pids()[0]
        os.kill(worker, signal.SIGKILL)
        wait_until_dead(worker)  # its pipe is closed: the call cannot reach it
        r = daemon.call("till-1", "OpenDrawer", ["1"], timeout=30)
        if r.status != 503 or r.json.get("state") == "in-doubt":
            break
        daemon.wait_state("till-1", {"ready"})  # the death was seen first: refused, try again
    assert r.status == 200 and r.json["outcome"] == "answered" and r.json["attempts"] == 1, r
    assert sim.tape().count("(cash drawer opened)") == 1


def resolve_as_not_run(daemon, answer):
    """A call in doubt whose register is known not to have run it: released, not run."""
    r = daemon.post(f"/v1/batches/{answer.json['batch']}/resolve", {"ran_through": 0, "then": "stop"})
    assert r.status == 200 and r.json["state"] == "stopped", r


def wait_until_dead(pid: int, timeout: float = 5.0):
    """Until the process is a zombie or gone."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z":
                return
        except FileNotFoundError:
            return
        time.sleep(0.001)
    raise AssertionError(f"process {pid} still runs")
