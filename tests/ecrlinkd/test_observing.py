"""What a watcher sees: the event stream, the metrics, the journal, the OpenAPI document."""
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

import pytest

from conftest import receipt, receipt_in_doubt

PROMTOOL = shutil.which("promtool")
ROUTES = {"/", "/console/console.css", "/console/console.js", "/console/core.js", "/console/registers.js",
          "/console/calls.js", "/console/journal.js", "/console/actions.js", "/console/forms.js",
          "/console/icon.svg", "/healthz", "/readyz", "/metrics",
          "/v1/calls", "/v1/registers", "/v1/registers/{id}", "/v1/registers/{id}/reopen",
          "/v1/registers/{id}/calls/{name}", "/v1/registers/{id}/batches", "/v1/batches", "/v1/batches/{id}",
          "/v1/batches/{id}/resolve", "/v1/journal", "/v1/events", "unmatched"}


class EventStream:
    """/v1/events read as EventSource reads it: each message's fields (id, event, data,
    retry) in a queue, in order; comments (the keep-alives) left out."""

    def __init__(self, daemon, last_event_id: str | None = None, query: str = ""):
        self.conn = daemon.connection(timeout=30)
        headers = {**daemon.default_headers, **({} if last_event_id is None else {"Last-Event-ID": last_event_id})}
        self.conn.request("GET", "/v1/events" + query, headers=headers)
        response = self.conn.getresponse()
        assert response.status == 200
        assert response.getheader("Content-Type").startswith("text/event-stream")
        self.messages: queue.Queue = queue.Queue()
        threading.Thread(target=self._read, args=(response,), daemon=True).start()

    def _read(self, response) -> None:
        fields: dict[str, str] = {}
        try:
            for raw in response:
                line = raw.decode().rstrip("\n")
                if not line:
                    if fields:
                        self.messages.put(fields)
                    fields = {}
                elif not line.startswith(":"):
                    name, _, value = line.partition(":")
                    fields[name] = value[1:] if value.startswith(" ") else value
        except (OSError, AttributeError, ValueError):
            pass  # the connection closed at the test's end

    def message(self) -> dict[str, str]:
        return self.messages.get(timeout=20)

    def event(self, **match) -> dict:
        """The next event whose data has these values: its data with its id and name."""
        while True:
            m = self.message()
            if "data" not in m:
                continue
            data = json.loads(m["data"])
            if all(data.get(k) == v for k, v in match.items()):
                return {**data, "id": int(m["id"]), "event": m["event"]}

    def events_until(self, last) -> list[dict]:
        """The events up to the first for which last(event) holds, or a reset."""
        out: list[dict] = []
        while not out or not (last(out[-1]) or out[-1]["event"] == "reset"):
            m = self.message()
            if "data" in m:
                out.append({**json.loads(m["data"]), "id": int(m["id"]), "event": m["event"]})
        return out

    def close(self) -> None:
        if self.conn.sock:
            self.conn.sock.shutdown(socket.SHUT_RDWR)  # wakes the reader, which holds the stream
        self.conn.close()


def test_events_tell_calls_batches_and_register_states(one_register):
    _, daemon = one_register
    stream = EventStream(daemon)
    try:
        opening = stream.message()
        assert opening["retry"] == "2000" and int(opening["id"]) > 0 and "data" not in opening
        daemon.call("till-1", "GetDateTime", ["1"])
        call = stream.event(type="call", name="GetDateTime")
        assert call["outcome"] == "answered" and call["register"] == "till-1"
        batch = daemon.post("/v1/registers/till-1/batches?wait=20000", {"calls": receipt()}).json
        assert stream.event(type="batch", batch=batch["id"])["state"] == "done"
        (worker,) = daemon.worker_pids()
        os.kill(worker, signal.SIGKILL)
        assert stream.event(type="register", register="till-1")["state"] == "starting"
        ready = stream.event(type="register", register="till-1")
        assert ready["state"] == "ready"
    finally:
        stream.close()
    # Every event is named by its type (addEventListener("call") hears calls), and the ids
    # grow by one from the id the stream began at.
    again = EventStream(daemon, opening["id"])
    try:
        seen = again.events_until(lambda e: e["id"] == ready["id"])
    finally:
        again.close()
    assert [e["event"] for e in seen] == [e["type"] for e in seen]
    assert {"register", "call", "batch"} <= {e["event"] for e in seen}
    assert [e["id"] for e in seen] == list(range(int(opening["id"]) + 1, ready["id"] + 1))


def test_with_a_token_the_events_take_it_from_the_header_only(folder, start_sim, start_daemon):
    token = "s3cret-token-0123456789"
    (folder / "token").write_text(token + "\n")
    (folder / "token").chmod(0o600)
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--token-file", str(folder / "token"), "--allow-origin",
                                                 "http://pos.local"], headers={"Authorization": "Bearer " + token})
    daemon.default_headers = {}
    for query in ["", f"?access_token={token}", f"?token={token}"]:
        assert daemon.get("/v1/events" + query, timeout=10).status == 401, query
    daemon.default_headers = {"Authorization": "Bearer " + token}
    stream = EventStream(daemon, "abc")
    try:
        assert stream.message() == {"retry": "2000"} and stream.message()["event"] == "reset"
    finally:
        stream.close()
    # A page of an allowed origin may send the token and the last id across origins.
    r = daemon.request("OPTIONS", "/v1/events", headers={
        "Origin": "http://pos.local", "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Headers": "authorization,last-event-id"})
    allowed = {h.strip().lower() for h in r.headers["access-control-allow-headers"].split(",")}
    assert r.status == 204 and {"authorization", "last-event-id"} <= allowed


def test_a_resolution_is_told_with_its_register(start_sim, start_daemon):
    _, daemon, where = receipt_in_doubt(start_sim, start_daemon)
    stream = EventStream(daemon)
    try:
        assert daemon.post(where + "/resolve", {"as": "stopped"}).status == 200
        batch = where.rsplit("/", 1)[1]
        told = stream.event(type="batch", batch=batch)
        assert told["register"] == "till-1" and told["resolved"] is True and told["event"] == "batch"
    finally:
        stream.close()


def last_id(daemon) -> int:
    """The id a new listener begins at."""
    stream = EventStream(daemon)
    try:
        return int(stream.message()["id"])
    finally:
        stream.close()


@pytest.mark.parametrize("how", ["header", "query", "header over query"])
def test_a_listener_that_comes_back_gets_what_it_missed(one_register, how):
    _, daemon = one_register
    start = last_id(daemon)
    daemon.call("till-1", "GetDateTime", ["1"])
    daemon.call("till-1", "PrintText", ["1", "x"])
    header = {"header": str(start), "query": None, "header over query": str(start)}[how]
    query = {"header": "", "query": f"?last_event_id={start}", "header over query": "?last_event_id=1"}[how]
    stream = EventStream(daemon, header, query)
    try:
        assert stream.message() == {"retry": "2000"}
        seen = stream.events_until(lambda e: e.get("name") == "PrintText")
    finally:
        stream.close()
    assert [e["name"] for e in seen if e["type"] == "call"] == ["GetDateTime", "PrintText"]
    assert [e["id"] for e in seen] == list(range(start + 1, start + 1 + len(seen)))


def reset_after(daemon, given: str) -> tuple[dict, EventStream]:
    """What a listener that comes back with that id is told first, and its stream."""
    stream = EventStream(daemon, given)
    assert stream.message() == {"retry": "2000"}
    reset = stream.message()
    assert reset["event"] == "reset", reset
    return {**json.loads(reset["data"]), "id": int(reset["id"])}, stream


def test_a_listener_is_told_to_reload_when_its_events_are_not_held(one_register):
    _, daemon = one_register
    start = last_id(daemon)
    # More than the ring holds, in one batch.
    r = daemon.post("/v1/registers/till-1/batches?wait=120000",
                    {"calls": [{"name": "GetDateTime", "args": ["1"]}] * 1000}, timeout=150)
    assert r.status == 200 and r.json["state"] == "done", r
    now = last_id(daemon)
    assert now > start + 1000
    for given, reason in [(str(start), "older-than-ring"), (str(now - 1001), "older-than-ring"),
                          ("abc", "unreadable-id"), ("-1", "unreadable-id"), (f"{now}x", "unreadable-id"),
                          (str(now + 1), "unknown-id"), (str(2**64), "unreadable-id")]:
        reset, stream = reset_after(daemon, given)
        stream.close()
        assert reset["type"] == "reset" and reset["reason"] == reason and reset["id"] == now, given
    # The ring reaches back to the one just after this: it is all replayed.
    stream = EventStream(daemon, str(now - 1000))
    try:
        assert stream.message() == {"retry": "2000"}
        assert [e["id"] for e in stream.events_until(lambda e: e["id"] == now)] == list(range(now - 999, now + 1))
    finally:
        stream.close()
    # After a reset the live events follow.
    reset, stream = reset_after(daemon, "abc")
    try:
        daemon.call("till-1", "GetDateTime", ["1"])
        assert stream.event(type="call")["id"] > reset["id"]
    finally:
        stream.close()


def test_ids_grow_across_restarts_and_one_from_before_is_a_reset(start_sim, start_daemon):
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link})
    daemon.call("till-1", "GetDateTime", ["1"])
    before = last_id(daemon)
    for stop in (signal.SIGKILL, None):
        daemon.stop(stop) if stop else daemon.stop()
        daemon = start_daemon({"till-1": sim.link})
        reset, stream = reset_after(daemon, str(before))
        try:
            assert reset["reason"] == "earlier-start" and reset["id"] > before
            daemon.call("till-1", "GetDateTime", ["1"])
            after = stream.event(type="call")["id"]
            assert after > reset["id"] > before
        finally:
            stream.close()
        before = after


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


def metrics(daemon) -> tuple[str, dict[str, float]]:
    """The text of /metrics and its samples by name with labels."""
    r = daemon.get("/metrics")
    assert r.status == 200 and r.headers["content-type"].startswith("text/plain"), r
    text = r.raw.decode()
    return text, {key: float(value) for key, value in re.findall(r"^([^#\s]\S*) (\S+)$", text, re.M)}


def promtool_accepts(text: str) -> None:
    if PROMTOOL is None:
        pytest.skip("promtool is missing (Debian's prometheus package; scripts/install-deps.sh installs it)")
    done = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr + text


def test_metrics_start_from_zero_for_every_register_and_pass_promtool(folder, start_sim, start_daemon):
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link, "gone": folder / "gone.port"}, wait_ready=False)
    daemon.wait_state("till-1", {"ready"})
    daemon.wait_state("gone", {"offline"})
    text, samples = metrics(daemon)
    for register in ("till-1", "gone"):
        for outcome in ("answered", "refused", "failed", "in-doubt"):
            assert samples[f'ecrlinkd_calls_total{{register="{register}",outcome="{outcome}"}}'] == 0, text
        assert samples[f'ecrlinkd_repeats_total{{register="{register}"}}'] == 0
        assert samples[f'ecrlinkd_call_duration_seconds_bucket{{register="{register}",le="60"}}'] == 0
        assert samples[f'ecrlinkd_call_duration_seconds_count{{register="{register}"}}'] == 0
        assert samples[f'ecrlinkd_queue_length{{register="{register}"}}'] == 0
    assert samples['ecrlinkd_register_up{register="till-1"}'] == 1
    assert samples['ecrlinkd_register_up{register="gone"}'] == 0
    version = daemon.get("/healthz").json["version"]
    assert samples[f'ecrlinkd_build_info{{version="{version}"}}'] == 1
    for state in ("in-doubt", "held", "queued"):
        assert samples[f'ecrlinkd_batches{{state="{state}"}}'] == 0
    promtool_accepts(text)


def test_http_answers_are_counted_by_route_pattern_and_status(one_register):
    _, daemon = one_register

    def requests(samples: dict[str, float]) -> dict[tuple[str, str], float]:
        found = [(re.fullmatch(r'ecrlinkd_http_requests_total\{route="(.*)",status="(\d+)"\}', k), v)
                 for k, v in samples.items()]
        return {m.groups(): v for m, v in found if m}

    before = requests(metrics(daemon)[1])
    assert daemon.get("/v1/registers/till-1").status == 200
    assert daemon.get("/v1/registers/till-1").status == 200
    # A quote, a backslash and a line feed in the path: the label is the route's pattern.
    assert daemon.get("/v1/registers/a%22b%5Cc%0Ad").status == 404
    assert daemon.get("/no/such%22%0Athing").status == 404
    # The gate's refusals: a body that is not JSON, a foreign origin.
    assert daemon.post("/v1/registers/till-1/calls/GetDateTime", raw=b"x",
                       headers={"Content-Type": "text/plain"}).status == 415
    assert daemon.get("/v1/registers", headers={"Origin": "http://elsewhere.example"}).status == 403
    assert daemon.get("/").status == 200
    text, samples = metrics(daemon)
    after = requests(samples)
    grown = {k: v - before.get(k, 0) for k, v in after.items() if v != before.get(k, 0)}
    assert grown == {("/v1/registers/{id}", "200"): 2, ("/v1/registers/{id}", "404"): 1, ("unmatched", "404"): 1,
                     ("/v1/registers/{id}/calls/{name}", "415"): 1, ("/v1/registers", "403"): 1, ("/", "200"): 1,
                     ("/metrics", "200"): 1}, text
    assert set(re.findall(r'route="([^"]*)"', text)) <= ROUTES, text
    promtool_accepts(text)


def test_metrics_show_batches_queued_then_held_behind_a_doubt(start_sim, start_daemon):
    # The first batch prints (3 s), then opens the drawer, whose answer is lost: in doubt.
    sim = start_sim(script="code 0x61: delay 3s\ncode 0x83: silence\n")
    daemon = start_daemon({"till-1": sim.link}, ["--repeats", "0"])
    first = daemon.post("/v1/registers/till-1/batches",
                        {"calls": [{"name": "PrintText", "args": ["1", "first"]}, {"name": "OpenDrawer", "args": ["1"]}]})
    behind = daemon.post("/v1/registers/till-1/batches", {"calls": [{"name": "GetDateTime", "args": ["1"]}]})
    assert first.status == 202 and behind.status == 202
    _, samples = metrics(daemon)  # the first still runs (about 8 s): the other waits its turn
    assert samples['ecrlinkd_batches{state="queued"}'] == 1 and samples['ecrlinkd_batches{state="held"}'] == 0

    deadline = time.monotonic() + 30
    while daemon.get(first.headers["location"]).json["state"] != "in-doubt":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    text, samples = metrics(daemon)
    assert samples['ecrlinkd_batches{state="in-doubt"}'] == 1
    assert samples['ecrlinkd_batches{state="held"}'] == 1
    assert samples['ecrlinkd_batches{state="queued"}'] == 0
    assert samples['ecrlinkd_queue_length{register="till-1"}'] == 1
    assert samples['ecrlinkd_calls_total{register="till-1",outcome="answered"}'] == 1
    assert samples['ecrlinkd_calls_total{register="till-1",outcome="in-doubt"}'] == 1
    assert samples['ecrlinkd_register_up{register="till-1"}'] == 1  # held, not down
    assert samples['ecrlinkd_call_duration_seconds_bucket{register="till-1",le="2.5"}'] == 0
    assert samples['ecrlinkd_call_duration_seconds_bucket{register="till-1",le="10"}'] == 2
    promtool_accepts(text)

    assert daemon.post(first.headers["location"] + "/resolve", {"as": "stopped"}).status == 200
    deadline = time.monotonic() + 30
    while daemon.get(behind.headers["location"]).json["state"] != "done":
        assert time.monotonic() < deadline
        time.sleep(0.05)
    _, samples = metrics(daemon)
    assert [samples[f'ecrlinkd_batches{{state="{s}"}}'] for s in ("in-doubt", "held", "queued")] == [0, 0, 0]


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
