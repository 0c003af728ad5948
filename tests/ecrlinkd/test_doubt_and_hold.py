"""The rules of a batch at process level, one case each: what may have run is in doubt,
a doubt holds its register until it is resolved (per step), a refusal stops its batch, a
journal that cannot take a call leaves the register free, the queue and the worker have
limits of the service's own. The combinations are in batch_rules_test.cpp."""
import sqlite3
import threading
import time

from conftest import EARLIER_JOURNAL_SCHEMA, receipt


def wait_batch(daemon, where, states, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        batch = daemon.get(where).json
        if batch["state"] in states:
            return batch
        assert time.monotonic() < deadline, batch
        time.sleep(0.05)


def test_a_call_whose_answer_is_lost_after_the_repeats_is_in_doubt_not_failed(start_sim, start_daemon):
    # The drawer opens, but no answer ever comes back, to the repeat either.
    sim = start_sim(script="code 0x83: silence\n")
    daemon = start_daemon({"till-1": sim.link}, ["--repeats", "1"])
    key = {"Idempotency-Key": "drawer-lost"}
    r = daemon.call("till-1", "OpenDrawer", ["1"], headers=key)
    assert r.status == 504, r
    assert r.json["state"] == "in-doubt" and r.json["outcome"] == "no-answer" and r.json["attempts"] == 2
    assert "may have run" in r.json["error"] and r.json["error"].startswith("OpenDrawer: ")
    assert sim.tape().count("(cash drawer opened)") == 1
    doubts = daemon.get("/v1/batches?state=in-doubt").json
    assert [b["id"] for b in doubts] == ["drawer-lost"]
    # A retry with the same key answers the same, and never reaches the register.
    assert daemon.call("till-1", "OpenDrawer", ["1"], headers=key).status == 504
    assert sim.tape().count("(cash drawer opened)") == 1

    resolved = daemon.post("/v1/batches/drawer-lost/resolve", {"as": "done", "note": "the drawer was open"})
    assert resolved.status == 200 and resolved.json["state"] == "done", resolved
    assert resolved.json["steps"][0]["state"] == "ran"
    assert resolved.json["resolution"]["note"] == "the drawer was open" and resolved.json["resolution"]["at"]
    again = daemon.call("till-1", "OpenDrawer", ["1"], headers=key)
    assert again.status == 200 and again.json["resolved"] == "done" and again.json["state"] == "ran"


def test_a_call_naked_on_every_attempt_failed_and_holds_nothing(start_sim, start_daemon):
    sim = start_sim(script="code 0x82: nak\n")
    daemon = start_daemon({"till-1": sim.link}, ["--repeats", "1"])
    r = daemon.call("till-1", "DoSound", ["1", 1])
    assert r.status == 502 and r.json["state"] == "failed" and r.json["outcome"] == "nak", r
    assert r.json["attempts"] == 2 and "did not run" in r.json["error"]
    assert daemon.get("/v1/batches?state=in-doubt").json == []
    assert daemon.call("till-1", "GetDateTime", ["1"]).status == 200


def test_a_doubt_holds_the_queue_until_it_is_resolved_per_step(start_sim, start_daemon):
    sim = start_sim(script="code 0x83: silence\n")
    daemon = start_daemon({"till-1": sim.link}, ["--repeats", "0"])
    first = daemon.post("/v1/registers/till-1/batches", {"calls": [{"name": "OpenDrawer", "args": ["1"]}]})
    behind = daemon.post("/v1/registers/till-1/batches", {"calls": [{"name": "PrintText", "args": ["1", "after"]}]})
    assert first.status == 202 and behind.status == 202
    held_by = first.json["id"]
    assert wait_batch(daemon, first.headers["location"], {"in-doubt", "done", "stopped"})["state"] == "in-doubt"

    time.sleep(0.5)  # time in which a held batch would wrongly start
    queued = daemon.get(behind.headers["location"]).json
    assert queued["state"] == "queued" and queued["held_by"] == held_by
    assert daemon.get("/v1/registers/till-1").json["held_by"] == held_by
    for refused in (daemon.call("till-1", "PrintText", ["1", "new"]),
                    daemon.post("/v1/registers/till-1/batches", {"calls": receipt()})):
        assert refused.status == 409 and refused.json["held_by"] == held_by and held_by in refused.json["error"]
    look = daemon.post("/v1/registers/till-1/calls/GetDateTime?while_held=true", {"args": ["1"]})
    assert look.status == 200, look
    assert "after" not in sim.tape() and "new" not in sim.tape()

    where = first.headers["location"] + "/resolve"
    for bad, words in [({"ran_through": 2, "then": "stop"}, "ran_through must be 0"),
                       ({"ran_through": 1, "then": "maybe"}, "then"),
                       ({"ran_through": -1, "then": "stop"}, "ran_through"),
                       ({"as": "done", "ran_through": 1}, "as"),
                       ({"ran_through": 1, "then": "stop", "note": 5}, "note")]:
        r = daemon.post(where, bad)
        assert r.status == 400 and words in r.json["error"], (bad, r)
    resolved = daemon.post(where, {"ran_through": 1, "then": "stop", "note": "the drawer is open"})
    assert resolved.status == 200 and resolved.json["state"] == "done", resolved
    assert resolved.json["resolved"] == "done" and resolved.json["resolution"]["ran_through"] == 1
    assert resolved.json["steps"][0]["state"] == "ran"
    assert daemon.post(where, {"ran_through": 1, "then": "stop"}).status == 200  # the same again
    assert daemon.post(where, {"ran_through": 0, "then": "stop"}).status == 409

    assert wait_batch(daemon, behind.headers["location"], {"done", "stopped", "in-doubt"})["state"] == "done"
    assert "after" in sim.tape()
    entries = [e for e in daemon.get("/v1/journal").json if e["batch"] == held_by]
    assert [(e["state"], e["resolved"]) for e in entries] == [("ran", "done")]


def test_after_a_restart_the_doubt_holds_and_continue_runs_the_rest(start_sim, start_daemon):
    # The payment (3 s to answer) is on the line when ecrlinkd is killed; a second receipt
    # waits behind it. After the restart the second must not run into the open receipt.
    sim = start_sim("till-1", script="code 0x67: delay 3s\n")
    daemon = start_daemon({"till-1": sim.link})
    first = daemon.post("/v1/registers/till-1/batches", {"calls": receipt()})
    second = daemon.post("/v1/registers/till-1/batches", {"calls": receipt(price="1.00")})
    deadline = time.monotonic() + 10
    while daemon.get(first.headers["location"]).json["steps"][2]["state"] != "sending":
        assert time.monotonic() < deadline
        time.sleep(0.02)
    daemon.kill_mid_call()
    daemon = start_daemon({"till-1": sim.link})
    held = first.json["id"]
    assert daemon.get(first.headers["location"]).json["state"] == "in-doubt"
    time.sleep(1.0)
    queued = daemon.get(second.headers["location"]).json
    assert queued["state"] == "queued" and queued["held_by"] == held
    assert daemon.call("till-1", "GetDateTime", ["1"]).status == 409

    # The payment ran (the register shows the receipt paid): the close runs now.
    r = daemon.post(first.headers["location"] + "/resolve", {"ran_through": 3, "then": "continue"})
    assert r.status == 200 and r.json["resolved"] == "continued", r
    done = wait_batch(daemon, first.headers["location"], {"done", "stopped", "in-doubt"})
    assert [s["state"] for s in done["steps"]] == ["answered", "answered", "ran", "answered"]
    assert wait_batch(daemon, second.headers["location"], {"done", "stopped", "in-doubt"})["state"] == "done"
    assert sim.receipts() == 2 and sim.tape().count("-" * 32) == 2  # each closed once


def test_a_refusal_stops_its_batch_and_a_refused_call_answers_422(one_register):
    sim, daemon = one_register
    # A sale with no receipt open: ecrsim answers "wrong state" (S0.B2).
    calls = [{"name": "SellItem", "args": ["1", 1, "1", "1.00"]}, {"name": "DoSound", "args": ["1", 1]}]
    r = daemon.post("/v1/registers/till-1/batches?wait=20000", {"calls": calls})
    assert r.status == 200 and r.json["state"] == "stopped", r
    assert [s["state"] for s in r.json["steps"]] == ["refused", "skipped"]
    assert "S0.B2" in r.json["steps"][0]["record"]["status"]["flags"]
    assert set(r.json["stop_on_flags"]) == {"S0.B0", "S0.B1", "S0.B2", "S0.B4", "S0.B5"}
    # Turned off, the device's word is the client's to read: the batch goes on.
    r = daemon.post("/v1/registers/till-1/batches?wait=20000", {"calls": calls, "stop_on_flags": []})
    assert r.json["state"] == "done" and [s["state"] for s in r.json["steps"]] == ["answered", "answered"]

    single = daemon.call("till-1", "SellItem", ["1", 1, "1", "1.00"])
    assert single.status == 422 and single.json["state"] == "refused", single
    assert single.json["error"] == "SellItem: the register refused it: S0.B2"
    assert single.json["command"] == 0x64 and "S0.B2" in single.json["status"]["flags"]
    assert daemon.get("/v1/batches?state=in-doubt").json == []


def test_a_journal_that_cannot_take_a_call_answers_503_and_frees_the_register(one_register):
    sim, daemon = one_register
    locked = threading.Event()
    release = threading.Event()

    def hold_the_journal():
        db = sqlite3.connect(daemon.journal, isolation_level=None, timeout=1)
        db.execute("BEGIN EXCLUSIVE")
        locked.set()
        release.wait(30)
        db.execute("ROLLBACK")
        db.close()

    holder = threading.Thread(target=hold_the_journal)
    holder.start()
    try:
        assert locked.wait(10)
        r = daemon.call("till-1", "PrintText", ["1", "while locked"], timeout=30)
        assert r.status == 503 and "journal" in r.json["error"] and "locked" in r.json["error"], r
    finally:
        release.set()
        holder.join()
    assert daemon.call("till-1", "PrintText", ["1", "after the lock"], timeout=10).status == 200
    assert "after the lock" in sim.tape() and "while locked" not in sim.tape()


def test_a_full_queue_answers_503_with_retry_after(start_sim, start_daemon):
    # The call in progress keeps the 1000 steps queued behind it while the test looks.
    sim = start_sim(script="code 0x61: delay 10s\n")
    daemon = start_daemon({"till-1": sim.link})
    slow = threading.Thread(target=lambda: daemon.call("till-1", "PrintText", ["1", "slow"]))
    slow.start()
    try:
        daemon.wait_state("till-1", {"busy"}, timeout=10)
        many = [{"name": "GetDateTime", "args": ["1"]}] * 1000
        assert daemon.post("/v1/registers/till-1/batches", {"calls": many}).status == 202
        full = daemon.post("/v1/registers/till-1/batches", {"calls": [{"name": "OpenDrawer", "args": ["1"]}]})
        assert full.status == 503 and full.headers["retry-after"] and "queue is full" in full.json["error"], full
        assert daemon.call("till-1", "GetDateTime", ["1"], timeout=10).status == 503
    finally:
        slow.join()


def test_a_worker_silent_past_the_limit_is_killed_and_its_call_is_in_doubt(start_sim, start_daemon):
    # The register keeps the line busy with SYNs: the library waits by design.
    sim = start_sim(script="code 0x61: syn every 200ms for 20s\n")
    daemon = start_daemon({"till-1": sim.link}, ["--worker-limit", "2"])
    worker = daemon.worker_of("till-1")
    began = time.monotonic()
    r = daemon.call("till-1", "PrintText", ["1", "slow"], timeout=30)
    assert r.status == 503 and r.json["state"] == "in-doubt" and r.json["outcome"] == "worker-lost", r
    assert time.monotonic() - began < 10
    assert "did not answer within 2 s" in daemon.stderr()
    daemon.wait_state("till-1", {"ready"}, timeout=30)
    assert daemon.worker_of("till-1") != worker


# A call in doubt in a journal from before resolutions were kept per step.
EARLIER_DOUBT = """
INSERT INTO batches (id, register, kind, state, stop_on_flags, created, ended)
  VALUES ('earlier-1', 'till-1', 'call', 'in-doubt', 0, 1.0, 2.0);
INSERT INTO steps (batch, idx, name, args, secret, state, attempts, started, ended)
  VALUES ('earlier-1', 0, 'OpenDrawer', '["1"]', 0, 'in-doubt', 1, 1.0, 2.0);
"""


def test_an_earlier_journal_holds_its_doubt_and_takes_a_resolution(folder, start_sim, start_daemon):
    db = sqlite3.connect(folder / "journal.db")
    db.executescript(EARLIER_JOURNAL_SCHEMA + EARLIER_DOUBT)
    db.close()
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link})
    assert daemon.get("/v1/registers/till-1").json["held_by"] == "earlier-1"
    r = daemon.post("/v1/batches/earlier-1/resolve", {"ran_through": 0, "then": "stop", "note": "drawer shut"})
    assert r.status == 200 and r.json["state"] == "stopped" and r.json["resolution"]["note"] == "drawer shut", r
    assert r.json["steps"][0]["state"] == "skipped" and r.json["steps"][0]["outcome"] is None
    assert daemon.call("till-1", "GetDateTime", ["1"]).status == 200
