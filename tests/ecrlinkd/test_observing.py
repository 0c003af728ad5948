"""What a watcher sees: the event stream, the metrics, the journal, the OpenAPI document."""
import json
import os
import queue
import re
import signal
import socket
import threading

from conftest import receipt


def follow_events(daemon, into: queue.Queue):
    conn = daemon.connection(timeout=30)
    conn.request("GET", "/v1/events")
    response = conn.getresponse()
    assert response.status == 200
    assert response.getheader("Content-Type").startswith("text/event-stream")

    def read():
        try:
            for raw in response:
                line = raw.decode().strip()
                if line.startswith("data: "):
                    into.put(json.loads(line[6:]))
        except (OSError, AttributeError, ValueError):
            pass  # the connection closed at the test's end

    threading.Thread(target=read, daemon=True).start()
    return conn


def next_event(events: queue.Queue, **match):
    while True:
        e = events.get(timeout=20)
        if all(e.get(k) == v for k, v in match.items()):
            return e


def test_events_tell_calls_batches_and_register_states(one_register):
    _, daemon = one_register
    events: queue.Queue = queue.Queue()
    conn = follow_events(daemon, events)
    try:
        daemon.call("till-1", "GetDateTime", ["1"])
        call = next_event(events, type="call", name="GetDateTime")
        assert call["outcome"] == "answered" and call["register"] == "till-1"
        batch = daemon.post("/v1/registers/till-1/batches?wait=20000", {"calls": receipt()}).json
        assert next_event(events, type="batch", batch=batch["id"])["state"] == "done"
        (worker,) = daemon.worker_pids()
        os.kill(worker, signal.SIGKILL)
        assert next_event(events, type="register", register="till-1")["state"] == "starting"
        assert next_event(events, type="register", register="till-1")["state"] == "ready"
    finally:
        conn.sock.shutdown(socket.SHUT_RDWR)  # wakes the reader, which holds the stream
        conn.close()


def test_metrics_count_calls_repeats_and_durations(start_sim, start_daemon):
    sim = start_sim(script="request 1 code 0x61: wrong-checksum\n")
    daemon = start_daemon({"till-1": sim.link})
    assert daemon.call("till-1", "PrintText", ["1", "x"]).status == 200  # after one repeat
    daemon.call("till-1", "GetDateTime", ["1"])
    r = daemon.get("/metrics")
    assert r.status == 200 and r.headers["content-type"].startswith("text/plain")
    text = r.raw.decode()
    samples = dict(re.findall(r"^(\S+) (\S+)$", text, re.M))
    assert samples['ecrlinkd_calls_total{register="till-1",outcome="answered"}'] == "2"
    assert samples['ecrlinkd_repeats_total{register="till-1"}'] == "1"
    assert samples['ecrlinkd_queue_length{register="till-1"}'] == "0"
    assert samples['ecrlinkd_call_duration_seconds_count{register="till-1"}'] == "2"
    assert samples['ecrlinkd_call_duration_seconds_bucket{register="till-1",le="+Inf"}'] == "2"
    assert "# TYPE ecrlinkd_call_duration_seconds histogram" in text
    # Every family's samples follow its own TYPE line.
    families = re.findall(r"^# TYPE (\S+)", text, re.M)
    assert len(families) == len(set(families))


def test_journal_pages_by_register_and_cursor(start_sim, start_daemon):
    a, b = start_sim("a"), start_sim("b")
    daemon = start_daemon({"a": a.link, "b": b.link})
    for i in range(3):
        daemon.call("a", "PrintText", ["1", f"t{i}"])
    daemon.call("b", "GetDateTime", ["1"])
    everything = daemon.get("/v1/journal").json
    assert [e["name"] for e in everything] == ["PrintText"] * 3 + ["GetDateTime"]
    assert [e["args"][1] for e in everything[:3]] == ["t0", "t1", "t2"]
    assert all(e["state"] == "answered" and e["record"]["command"] for e in everything)
    seqs = [e["seq"] for e in everything]
    assert seqs == sorted(seqs)
    assert [e["register"] for e in daemon.get("/v1/journal?register=b").json] == ["b"]
    newest = daemon.get("/v1/journal?limit=2").json
    assert [e["seq"] for e in newest] == seqs[-2:]
    page = daemon.get(f"/v1/journal?since={seqs[0]}&limit=2").json
    assert [e["seq"] for e in page] == seqs[1:3]
    for bad in ("limit=0", "limit=x", "since=-1"):
        assert daemon.get("/v1/journal?" + bad).status == 400


def test_health(one_register):
    _, daemon = one_register
    r = daemon.get("/healthz")
    assert r.status == 200 and r.json["status"] == "ok" and set(r.json) == {"status", "version"}
    assert re.fullmatch(r"\d+\.\d+\.\d+.*", r.json["version"])
    r = daemon.get("/readyz")
    assert r.status == 200 and r.json == {"status": "ready"}
