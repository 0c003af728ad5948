"""Batches, repeats with the same sequence value, idempotency keys and calls in doubt."""
import http.client
import json
import os
import signal
import threading
import time

import pytest

from conftest import receipt, receipt_in_doubt


def run_batch(daemon, register, calls, wait_ms=20000, **kw):
    return daemon.post(f"/v1/registers/{register}/batches?wait={wait_ms}", {"calls": calls, **kw})


def test_a_receipt_as_a_batch_is_printed_once(one_register):
    sim, daemon = one_register
    r = run_batch(daemon, "till-1", receipt(items=3))
    assert r.status == 200, r
    batch = r.json
    assert batch["state"] == "done" and batch["register"] == "till-1"
    assert [s["state"] for s in batch["steps"]] == ["answered"] * 6
    assert all(s["attempts"] == 1 and s["record"]["command"] for s in batch["steps"])
    assert daemon.get(f"/v1/batches/{batch['id']}").json == batch
    assert sim.receipts() == 1 and sim.sales() == 3


def test_without_wait_the_batch_is_accepted_and_can_be_followed(one_register):
    sim, daemon = one_register
    r = daemon.post("/v1/registers/till-1/batches", {"calls": receipt()})
    assert r.status == 202 and r.headers["location"] == f"/v1/batches/{r.json['id']}"
    deadline = time.monotonic() + 20
    while daemon.get(r.headers["location"]).json["state"] != "done":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    assert sim.receipts() == 1


def test_a_batch_stops_at_a_listed_device_flag(one_register):
    sim, daemon = one_register
    # A sale with no receipt open: ecrsim answers "wrong state" (S0.B2).
    calls = [{"name": "SellItem", "args": ["1", 1, "1", "1.00"]}, {"name": "DoSound", "args": ["1", 1]}]
    r = run_batch(daemon, "till-1", calls, stop_on_flags=["S0.B2"])
    assert r.status == 200 and r.json["state"] == "stopped"
    assert [s["state"] for s in r.json["steps"]] == ["refused", "skipped"]
    assert r.json["stop_on_flags"] == ["S0.B2"]
    # Without that flag listed, the device's word is the client's to read: the batch goes on.
    r = run_batch(daemon, "till-1", calls, stop_on_flags=["S0.B4"])
    assert r.json["state"] == "done"


# Batches that end each way: the answer made at the end is, byte for byte, what the
# journal reads back afterwards.
ENDINGS = [
    ("done, with a password masked", "", [],
     [{"name": "SetModePsw", "args": ["1", "secret-a", "secret-b", "secret-c"]}] + receipt(items=2), {}),
    ("stopped at a device flag, the rest skipped", "", [],
     [{"name": "SellItem", "args": ["1", 1, "1", "1.00"]}, {"name": "DoSound", "args": ["1", 1]}],
     {"stop_on_flags": ["S0.B2"]}),
    ("a lost answer repeated", "request 2 code 0x64: silence\n", [], receipt(items=2), {}),
    ("in doubt", "code 0x64: silence\n", ["--repeats", "0"], receipt(items=2), {}),
]


@pytest.mark.parametrize("script,extra,calls,more", [e[1:] for e in ENDINGS], ids=[e[0] for e in ENDINGS])
def test_a_batch_answered_at_its_end_reads_as_the_journal_has_it(start_sim, start_daemon, script, extra, calls, more):
    sim = start_sim(script=script or None)
    daemon = start_daemon({"till-1": sim.link}, extra)
    r = run_batch(daemon, "till-1", calls, **more)
    assert r.status == 200, r
    assert b"secret" not in r.raw
    later = daemon.get(f"/v1/batches/{r.json['id']}")
    assert later.raw == r.raw, (r.json, later.json)


def test_a_lost_answer_is_repeated_with_the_same_sequence_value(start_sim, start_daemon):
    # The second sale (third call of the batch) runs, but its answer is lost.
    sim = start_sim(script="request 2 code 0x64: silence\n")
    daemon = start_daemon({"till-1": sim.link})
    r = run_batch(daemon, "till-1", receipt(items=3))
    assert r.status == 200 and r.json["state"] == "done", r
    assert [s["attempts"] for s in r.json["steps"]] == [1, 1, 2, 1, 1, 1]
    assert sim.receipts() == 1 and sim.sales() == 3
    metrics = daemon.get("/metrics").raw.decode()
    assert 'ecrlinkd_repeats_total{register="till-1"} 1' in metrics


def test_repeats_that_are_all_naked_end_in_502(start_sim, start_daemon):
    sim = start_sim(script="code 0x82: nak\n")
    daemon = start_daemon({"till-1": sim.link}, ["--repeats", "1"])
    r = daemon.call("till-1", "DoSound", ["1", 1])
    assert r.status == 502 and r.json["outcome"] == "nak" and r.json["attempts"] == 2
    assert "DoSound" in r.json["error"] and "NakReceived" in r.json["status"]["flags"]


def test_an_idempotency_key_reaches_the_register_once_also_after_a_restart(start_sim, start_daemon):
    sim = start_sim()
    daemon = start_daemon({"till-1": sim.link})
    key = {"Idempotency-Key": "sale-0001"}
    body = {"calls": receipt()}
    first = daemon.post("/v1/registers/till-1/batches?wait=20000", body, headers=key)
    assert first.status == 200 and first.json["id"] == "sale-0001"
    again = daemon.post("/v1/registers/till-1/batches?wait=20000", body, headers=key)
    assert again.status == 200 and again.headers.get("idempotent-replayed") == "true"
    assert again.json == first.json
    other = daemon.post("/v1/registers/till-1/batches", {"calls": receipt(items=2)}, headers=key)
    assert other.status == 422 and "sale-0001" in other.json["error"]

    call_key = {"Idempotency-Key": "drawer-1"}
    drawer = daemon.call("till-1", "OpenDrawer", ["1"], headers=call_key)
    assert drawer.status == 200

    assert daemon.stop() == 0
    daemon = start_daemon({"till-1": sim.link})
    after = daemon.post("/v1/registers/till-1/batches?wait=20000", body, headers=key)
    assert after.status == 200 and after.headers.get("idempotent-replayed") == "true"
    assert after.json["state"] == "done"
    drawer_again = daemon.call("till-1", "OpenDrawer", ["1"], headers=call_key)
    assert drawer_again.status == 200 and drawer_again.headers.get("idempotent-replayed") == "true"
    assert drawer_again.json == drawer.json
    assert sim.receipts() == 1 and sim.tape().count("(cash drawer opened)") == 1


def test_a_batch_cut_by_a_kill_is_in_doubt_after_restart(start_sim, start_daemon):
    # The payment takes 3 s to answer; ecrlinkd dies while it waits.
    sim, daemon, where = receipt_in_doubt(start_sim, start_daemon)
    batch = daemon.get(where).json
    assert batch["state"] == "in-doubt"
    assert [s["state"] for s in batch["steps"]] == ["answered", "answered", "in-doubt", "pending"]
    time.sleep(1.0)  # time in which a wrongly resumed batch would send its close
    assert daemon.get(where).json["steps"][3]["state"] == "pending"
    assert "CHANGE" not in sim.tape() and "---" not in sim.tape()

    # The register is held; a look at it goes ahead of the hold. The list of batches in
    # doubt finds it whatever came after it.
    held = daemon.call("till-1", "GetDateTime", ["1"])
    assert held.status == 409 and held.json["held_by"] == batch["id"]
    assert daemon.post("/v1/registers/till-1/calls/GetDateTime?while_held=true", {"args": ["1"]}).status == 200
    doubts = daemon.get("/v1/batches?state=in-doubt&limit=1")
    assert doubts.status == 200 and [b["id"] for b in doubts.json] == [batch["id"]]
    assert doubts.json[0] == daemon.get(where).json
    assert daemon.get("/v1/batches?register=till-2").json == []
    assert daemon.get("/v1/batches?state=lost").status == 400
    assert daemon.get("/v1/batches?limit=0").status == 400

    bad = daemon.post(where + "/resolve", {"as": "maybe"})
    assert bad.status == 400
    resolved = daemon.post(where + "/resolve", {"as": "stopped"})
    assert resolved.status == 200 and resolved.json["state"] == "stopped"
    assert resolved.json["resolved"] == "stopped"
    assert [s["state"] for s in resolved.json["steps"]][2:] == ["skipped", "skipped"]
    assert daemon.post(where + "/resolve", {"as": "stopped"}).status == 200
    assert daemon.get("/v1/batches?state=in-doubt").json == []
    assert daemon.post(where + "/resolve", {"as": "done"}).status == 409
    assert daemon.post("/v1/batches/none/resolve", {"as": "done"}).status == 404


def test_a_fresh_worker_never_takes_a_new_call_for_a_repeat(one_register):
    sim, daemon = one_register
    assert daemon.call("till-1", "OpenFiscalReceipt", ["1", 1, 0, 0]).status == 200
    sale = ["1", 7, "1", "3.00"]
    assert daemon.call("till-1", "SellItem", sale).status == 200
    (worker,) = daemon.worker_pids()

    os.kill(worker, signal.SIGKILL)
    daemon.wait_state("till-1", {"starting", "offline"}, timeout=5)
    daemon.wait_state("till-1", {"ready"})
    assert daemon.worker_pids() != [worker]
    again = daemon.call("till-1", "SellItem", sale)
    assert again.status == 200 and again.json["fields"][0] == "3.00"
    assert sim.sales() == 2


def test_sigterm_finishes_the_call_in_progress_and_keeps_the_queue(start_sim, start_daemon):
    sim = start_sim(script="code 0x61: delay 2s\n")
    daemon = start_daemon({"till-1": sim.link})
    slow = []
    caller = threading.Thread(target=lambda: slow.append(daemon.call("till-1", "PrintText", ["1", "slow"])))
    caller.start()
    deadline = time.monotonic() + 10
    while not any(e["state"] == "sending" for e in daemon.get("/v1/journal").json):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    queued = daemon.post("/v1/registers/till-1/batches", {"calls": [{"name": "OpenDrawer", "args": ["1"]}]})
    assert queued.status == 202
    assert daemon.stop() == 0
    caller.join()
    assert slow[0].status == 200 and slow[0].json["outcome"] == "answered"
    assert "(cash drawer opened)" not in sim.tape()

    daemon = start_daemon({"till-1": sim.link})
    where = queued.headers["location"]
    while daemon.get(where).json["state"] != "done":
        assert time.monotonic() < deadline + 20
        time.sleep(0.05)
    assert sim.tape().count("(cash drawer opened)") == 1


def test_an_idempotency_key_bare_or_quoted_and_what_is_refused(one_register):
    sim, daemon = one_register
    first = daemon.call("till-1", "PrintText", ["1", "once"], headers={"Idempotency-Key": '"print-1"'})
    assert first.status == 200 and first.json["batch"] == "print-1", first
    for header in ["print-1", '  "print-1" ']:  # the same key, however it is written
        again = daemon.call("till-1", "PrintText", ["1", "once"], headers={"Idempotency-Key": header})
        assert again.status == 200 and again.headers.get("idempotent-replayed") == "true", (header, again)
    for header in ["", '""', "k" * 201, '"print-2";a=1', '"a b"', "a/b"]:
        r = daemon.call("till-1", "PrintText", ["1", "refused"], headers={"Idempotency-Key": header})
        assert r.status == 400 and "Idempotency-Key" in r.json["error"], (header, r)
    # Two header lines: which would be the key? Neither runs.
    conn = http.client.HTTPConnection(daemon.host, daemon.port, timeout=20)
    conn.putrequest("POST", "/v1/registers/till-1/calls/PrintText")
    body = json.dumps({"args": ["1", "refused"]}).encode()
    for name, value in [("Content-Type", "application/json"), ("Content-Length", str(len(body))),
                        ("Idempotency-Key", "print-3"), ("Idempotency-Key", "print-4")]:
        conn.putheader(name, value)
    conn.endheaders(body)
    answer = conn.getresponse()
    assert answer.status == 400 and "2 times" in json.loads(answer.read())["error"]
    conn.close()
    assert sim.tape().count("once") == 1 and "refused" not in sim.tape()


def test_a_retry_while_the_first_runs_waits_or_with_conflict_reject_is_409(start_sim, start_daemon):
    sim = start_sim("till-1", script="code 0x67: delay 3s\n")  # the payment takes 3 s
    daemon = start_daemon({"till-1": sim.link})
    key = {"Idempotency-Key": "slow-1"}
    first = daemon.post("/v1/registers/till-1/batches", {"calls": receipt()}, headers=key)
    assert first.status == 202, first
    rejected = daemon.post("/v1/registers/till-1/batches?conflict=reject", {"calls": receipt()}, headers=key)
    assert rejected.status == 409 and "still running" in rejected.json["error"], rejected
    waited = daemon.post("/v1/registers/till-1/batches?wait=20000", {"calls": receipt()}, headers=key)
    assert waited.status == 200 and waited.json["state"] == "done", waited
    assert waited.headers.get("idempotent-replayed") == "true"
    after = daemon.post("/v1/registers/till-1/batches?conflict=reject", {"calls": receipt()}, headers=key)
    assert after.status == 200 and after.headers.get("idempotent-replayed") == "true", after
    bad = daemon.post("/v1/registers/till-1/batches?conflict=maybe", {"calls": receipt()}, headers=key)
    assert bad.status == 400 and "conflict" in bad.json["error"]
    assert sim.receipts() == 1
