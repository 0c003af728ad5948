"""Health that tells the truth: the probe of an idle register, why a register is offline
and when it is tried next, a reopen on request, readiness for load balancers."""
import time
from datetime import datetime, timezone

import pytest

from conftest import WINE_PREFIX, receipt

# The library waits this long for an answer before it calls a register silent.
ANSWER_WAIT = 5.0


def wait_for(daemon, register: str, test, timeout: float) -> dict:
    deadline = time.monotonic() + timeout
    while True:
        d = daemon.get(f"/v1/registers/{register}").json
        if test(d):
            return d
        assert time.monotonic() < deadline, d
        time.sleep(0.05)


def batches(daemon) -> list:
    body = daemon.get("/v1/batches").json
    return body["batches"] if isinstance(body, dict) else body


def test_a_register_that_falls_silent_is_found_by_the_probe_and_comes_back(start_sim, start_daemon):
    # Request 1 is the worker's priming read and 2 the first probe; the second probe (3)
    # and the priming read after the reopen (4) go unanswered, 5 is answered.
    sim = start_sim("till-1", "request 3: silence\nrequest 4: silence\n")
    started = time.time()
    daemon = start_daemon({"till-1": sim.link}, ["--probe-interval", "1"])
    offline = wait_for(daemon, "till-1", lambda d: d["state"] == "offline", timeout=2 * 1 + ANSWER_WAIT + 20)
    found = time.time()
    reason = offline["offline_reason"]
    assert reason.startswith("no answer since "), offline
    since = datetime.strptime(reason.removeprefix("no answer since "), "%Y-%m-%dT%H:%M:%SZ")
    since = since.replace(tzinfo=timezone.utc).timestamp()
    assert started - 1 <= since <= found, offline
    # Found within two intervals of the last answer, plus the library's wait for a silent one.
    assert found - since < 2 * 1 + ANSWER_WAIT + 3, offline
    assert offline["next_attempt"] is None or offline["next_attempt"] <= found + 31, offline

    r = daemon.get("/readyz")
    assert r.status == 503, r
    (entry,) = r.json["registers"]
    assert entry["id"] == "till-1" and entry["state"] == "offline" and entry["reason"].startswith("no answer since ")

    wait_for(daemon, "till-1", lambda d: d["state"] == "ready", timeout=3 * ANSWER_WAIT + 10)
    assert daemon.get("/readyz").status == 200
    assert daemon.call("till-1", "PrintText", ["1", "AFTER THE PROBE"]).status == 200
    assert "AFTER THE PROBE" in sim.tape()
    # The probes are the service's own reads: only the call is journaled.
    assert len(batches(daemon)) == 1


def test_a_port_that_is_not_a_terminal_says_so(folder, start_daemon):
    if WINE_PREFIX:
        pytest.skip("a COM name linked to a plain file is Wine's business, not a port's")
    (folder / "plain.port").write_text("")
    daemon = start_daemon({"plain": folder / "plain.port"}, ["--probe-interval", "1"], wait_ready=False)
    d = wait_for(daemon, "plain", lambda d: d["state"] == "offline" and d["offline_reason"], timeout=20)
    assert d["offline_reason"] == f"port {daemon.ports['plain']} does not open: not a terminal", d


def test_a_port_that_does_not_exist_says_why_and_when_it_is_tried_next(folder, start_daemon):
    daemon = start_daemon({"none": folder / "none.port"}, ["--probe-interval", "1"], wait_ready=False)
    d = wait_for(daemon, "none", lambda d: d["state"] == "offline" and d["offline_reason"], timeout=20)
    if WINE_PREFIX:
        assert d["offline_reason"].startswith(f"port {daemon.ports['none']} does not open: "), d
    else:
        assert d["offline_reason"] == f"port {daemon.ports['none']} does not open: No such file or directory", d
    assert time.time() - 1 <= d["next_attempt"] <= time.time() + 31, d
    r = daemon.get("/readyz")
    assert r.status == 503 and r.json["registers"] == [
        {"id": "none", "state": "offline", "reason": d["offline_reason"]}], r
    assert daemon.get("/healthz").status == 200  # the process itself is alive


def test_reopen_tries_an_offline_port_at_once(folder, start_sim, start_daemon):
    link = folder / "late.port"
    daemon = start_daemon({"late": link}, wait_ready=False)
    # Wait for a long pause, then bring the port and ask: it opens well before its time.
    d = wait_for(daemon, "late", lambda d: d["state"] == "offline" and (d["next_attempt"] or 0) - time.time() > 3,
                 timeout=30)
    start_sim("late")
    r = daemon.post("/v1/registers/late/reopen")
    assert r.status == 202 and r.json["id"] == "late" and r.json["state"] == "offline", r
    wait_for(daemon, "late", lambda d: d["state"] == "ready", timeout=d["next_attempt"] - time.time() - 0.5)
    assert d["next_attempt"] - time.time() > 0
    assert daemon.get("/v1/registers/late").json["next_attempt"] is None

    for path, status in [("/v1/registers/late/reopen", 409), ("/v1/registers/nope/reopen", 404)]:
        r = daemon.post(path)
        assert r.status == status and r.json["error"], (path, r)


def test_no_probe_goes_out_while_a_batch_in_doubt_holds_the_register(start_sim, start_daemon):
    # Every PrintText goes unanswered: with no repeats the call ends in doubt and holds
    # the queue. The line then dies; a probe would find it, so none may go out until the
    # doubt is resolved.
    sim = start_sim("till-1", "code 0x61: silence\n")
    daemon = start_daemon({"till-1": sim.link}, ["--probe-interval", "1", "--repeats", "0"])
    doubt = daemon.call("till-1", "PrintText", ["1", "LOST"])
    assert doubt.status == 504 and doubt.json["state"] == "in-doubt", doubt
    assert daemon.get("/v1/registers/till-1").json["held_by"] == doubt.json["batch"]
    sim.stop()
    time.sleep(3 * 1)
    assert daemon.get("/v1/registers/till-1").json["state"] == "ready"
    r = daemon.post(f"/v1/batches/{doubt.json['batch']}/resolve", {"ran_through": 0, "then": "stop"})
    assert r.status == 200, r
    d = wait_for(daemon, "till-1", lambda d: d["state"] == "offline", timeout=2 * 1 + ANSWER_WAIT + 10)
    assert d["offline_reason"], d


@pytest.mark.skipif(bool(WINE_PREFIX), reason="Windows tells no device behind a COM name: there the idle probe "
                    "finds a power-cycled register, and a call that meets the dead line first is in doubt")
def test_the_first_receipt_after_a_power_cycle_prints(start_sim, start_daemon):
    # No probe: the receipt itself is the first to find the old line dead.
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--probe-interval", "0"])
    assert daemon.call("till-1", "GetDateTime", ["1"]).status == 200
    sim.stop()
    sim = start_sim("till-1")  # the register is back behind the same name
    r = daemon.post("/v1/registers/till-1/batches?wait=30000", {"calls": receipt()})
    assert r.status == 200 and r.json["state"] == "done", r.json
    assert sim.receipts() == 1
