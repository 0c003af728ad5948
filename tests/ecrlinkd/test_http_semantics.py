"""HTTP as clients and caches expect it: Date, Allow, 405 and 501, OPTIONS, Vary and the
cache rule, validators and 304, Retry-After; and every error as a problem (type, title,
status, detail) with what it concerns."""
import json
import re
import socket
import time
from email.utils import parsedate_to_datetime
from pathlib import Path

from test_gate import exchange

DOCS = Path(__file__).resolve().parents[2] / "docs" / "service.md"
ORIGIN = "http://pos.local"
IMF_FIXDATE = re.compile(r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                         r"\d{4} \d\d:\d\d:\d\d GMT")
PROBLEM_JSON = "application/problem+json"


def head(daemon, method: str, path: str, extra: str = "") -> str:
    return f"{method} {path} HTTP/1.1\nHost: 127.0.0.1:{daemon.port}\n{extra}"


def assert_common(headers: dict, what):
    """What every answer carries."""
    assert IMF_FIXDATE.fullmatch(headers.get("date", "")), (what, headers)
    assert abs(parsedate_to_datetime(headers["date"]).timestamp() - time.time()) < 60, (what, headers["date"])
    assert {"Origin", "Accept-Encoding"} <= {v.strip() for v in headers.get("vary", "").split(",")}, (what, headers)


# (what, method, path, extra header lines, body) -> (status, headers the answer has; None: must not have)
METHODS = [
    ("a GET route", "GET", "/healthz", "", b"", 200, {"cache-control": "no-store", "allow": None}),
    ("PUT on a GET route", "PUT", "/healthz", "Content-Length: 0\n", b"", 405, {"allow": "GET, HEAD, OPTIONS"}),
    ("POST on a GET route", "POST", "/v1/registers", "Content-Type: application/json\nContent-Length: 2\n", b"{}",
     405, {"allow": "GET, HEAD, OPTIONS"}),
    ("GET on a POST route", "GET", "/v1/registers/till-1/calls/GetDateTime", "", b"", 405, {"allow": "POST, OPTIONS"}),
    ("DELETE on a batch", "DELETE", "/v1/batches/b1", "", b"", 405, {"allow": "GET, HEAD, OPTIONS"}),
    ("PATCH on the console", "PATCH", "/console/console.js", "Content-Length: 0\n", b"", 405,
     {"allow": "GET, HEAD, OPTIONS"}),
    ("PUT where nothing is", "PUT", "/v1/nothing", "Content-Length: 0\n", b"", 404, {"allow": None}),
    ("a method HTTP does not have", "BREW", "/healthz", "", b"", 501, {"allow": None}),
    ("OPTIONS without CORS", "OPTIONS", "/healthz", "", b"", 204, {"allow": "GET, HEAD, OPTIONS",
                                                                   "access-control-allow-methods": None}),
    ("OPTIONS on a POST route", "OPTIONS", "/v1/registers/till-1/batches", "", b"", 204, {"allow": "POST, OPTIONS"}),
    ("OPTIONS *", "OPTIONS", "*", "", b"", 204, {"allow": "GET, HEAD, POST, OPTIONS"}),
    ("OPTIONS where nothing is", "OPTIONS", "/v1/nothing", "", b"", 404, {}),
    ("OPTIONS from an allowed page, no preflight", "OPTIONS", "/v1/registers", f"Origin: {ORIGIN}\n", b"", 204,
     {"allow": "GET, HEAD, OPTIONS", "access-control-allow-origin": ORIGIN}),
    ("a preflight", "OPTIONS", "/v1/registers/till-1/calls/GetDateTime",
     f"Origin: {ORIGIN}\nAccess-Control-Request-Method: POST\n", b"", 204,
     {"access-control-allow-origin": ORIGIN, "access-control-allow-methods": "GET, POST, OPTIONS"}),
    ("OPTIONS from a foreign page", "OPTIONS", "/healthz", "Origin: http://evil.example\n", b"", 403,
     {"access-control-allow-origin": None}),
    ("an allowed page reads", "GET", "/v1/registers", f"Origin: {ORIGIN}\n", b"", 200,
     {"access-control-allow-origin": ORIGIN,
      "access-control-expose-headers": "Location, Idempotent-Replayed, Retry-After", "cache-control": "no-store"}),
    ("no page", "GET", "/v1/registers", "", b"", 200,
     {"access-control-allow-origin": None, "access-control-expose-headers": None}),
    ("the console's page", "GET", "/", "", b"", 200, {"cache-control": "no-cache"}),
    ("a refusal", "POST", "/v1/registers/till-1/calls/GetDateTime", "Content-Type: text/plain\nContent-Length: 2\n",
     b"{}", 415, {"cache-control": "no-store", "content-type": PROBLEM_JSON}),
]


def test_methods_options_and_the_headers_of_every_answer(start_sim, start_daemon):
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--allow-origin", ORIGIN])
    for what, method, path, extra, body, status, expected in METHODS:
        got, headers, answer, _ = exchange(daemon, head(daemon, method, path, extra), body)
        assert got == status, (what, got, answer)
        assert_common(headers, what)
        for name, value in expected.items():
            assert headers.get(name) == value, (what, name, headers)
        if status >= 400:
            assert headers["content-type"] == PROBLEM_JSON and json.loads(answer)["status"] == status, (what, answer)
    assert "(cash drawer opened)" not in sim.tape()


def read_answer(s: socket.socket) -> tuple[int, bytes]:
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
    while len(body) < length:
        body += s.recv(65536)
    return int(head.split(b" ")[1]), body


def test_a_post_without_a_length_has_an_empty_body(one_register):
    # No Content-Length and no chunks: the body is empty, and the connection goes on with
    # the next request (none of it was taken for a body).
    _, daemon = one_register
    calls = daemon.get("/v1/calls").json
    first = next(c for c in calls if c["name"] == "PrintText")["parameters"][0]["name"]
    with socket.create_connection((daemon.host, daemon.port), timeout=20) as s:
        s.sendall((f"POST /v1/registers/till-1/calls/PrintText HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n"
                   "Content-Type: application/json\r\n\r\n").encode())
        status, body = read_answer(s)
        assert status == 400, body
        problem = json.loads(body)
        assert problem["type"] == "/problems/invalid-arguments" and problem["parameter"] == first, problem
        assert problem["error"] == f"PrintText: missing argument {first}"
        s.sendall(f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n\r\n".encode())
        assert read_answer(s)[0] == 200


def problem_of(status: int, headers: dict, body: bytes, what) -> dict:
    assert headers["content-type"] == PROBLEM_JSON, (what, headers)
    problem = json.loads(body)
    assert problem["status"] == status and problem["title"] and problem["detail"] == problem["error"], (what, problem)
    assert problem["type"].startswith("/problems/"), (what, problem)
    return problem


def documented_types() -> set[str]:
    return set(re.findall(r"`(/problems/[a-z-]+)`", DOCS.read_text()))


def test_every_error_is_a_problem_with_what_it_concerns(one_register):
    sim, daemon = one_register
    seen = set()
    parameter = daemon.get("/v1/calls").json
    print_text = [p["name"] for p in next(c for c in parameter if c["name"] == "PrintText")["parameters"]]
    done = daemon.post("/v1/registers/till-1/batches?wait=5000", {"calls": [{"name": "GetDateTime", "args": ["1"]}]})
    assert done.status == 200, done
    call = "/v1/registers/till-1/calls/PrintText"
    # (what, method, path, body (raw bytes or JSON), headers) -> (status, type, members)
    cases = [
        ("unknown register", "GET", "/v1/registers/till-9", None, {}, 404, "unknown-register", {"register": "till-9"}),
        ("unknown batch", "GET", "/v1/batches/nope", None, {}, 404, "unknown-batch", {"batch": "nope"}),
        ("unknown call", "POST", "/v1/registers/till-1/calls/NoSuchCall", {"args": []}, {}, 404, "unknown-call",
         {"call": "NoSuchCall"}),
        ("missing argument", "POST", call, {"args": {}}, {}, 400, "invalid-arguments",
         {"call": "PrintText", "parameter": print_text[0]}),
        ("an argument of the wrong kind", "POST", call, {"args": ["1", 5]}, {}, 400, "invalid-arguments",
         {"call": "PrintText", "parameter": print_text[1]}),
        ("not JSON", "POST", call, b"{", {}, 400, "invalid-body", {}),
        ("not an object", "POST", call, [], {}, 400, "invalid-body", {}),
        ("unknown field", "POST", call, {"argz": []}, {}, 400, "invalid-body", {"call": "PrintText"}),
        ("an unknown call in a batch", "POST", "/v1/registers/till-1/batches", {"calls": [{"name": "Nope"}]}, {}, 400,
         "invalid-body", {"step": 0, "call": "Nope"}),
        ("a query out of range", "GET", "/v1/batches?limit=0", None, {}, 400, "invalid-query", {"parameter": "limit"}),
        ("a bad key", "POST", call, {"args": ["1", "K"]}, {"Idempotency-Key": "a key"}, 400,
         "invalid-idempotency-key", {}),
        ("reopen a ready register", "POST", "/v1/registers/till-1/reopen", None, {}, 409, "register-not-offline",
         {"register": "till-1", "state": "ready"}),
        ("resolve a done batch", "POST", f"/v1/batches/{done.json['id']}/resolve", {"as": "stopped"}, {}, 409,
         "batch-not-in-doubt", {"batch": done.json["id"], "state": "done"}),
        ("resolve with a bad body", "POST", f"/v1/batches/{done.json['id']}/resolve", {"as": "maybe"}, {}, 400,
         "invalid-body", {"batch": done.json["id"]}),
        ("nothing there", "GET", "/v1/nothing", None, {}, 404, "not-found", {}),
        ("nested too deep", "POST", call, b'{"args": ' + b"[" * 40 + b"]" * 40 + b"}", {}, 400, "invalid-body", {}),
    ]
    for what, method, path, body, headers, status, kind, members in cases:
        raw = body if isinstance(body, bytes) else None
        r = daemon.request(method, path, body=None if raw is not None else body, raw=raw, headers=headers)
        assert r.status == status, (what, r)
        problem = problem_of(status, r.headers, r.raw, what)
        assert problem["type"] == f"/problems/{kind}", (what, problem)
        assert {k: problem.get(k) for k in members} == members, (what, problem)
        seen.add(problem["type"])

    key = {"Idempotency-Key": "http-semantics-1"}
    assert daemon.call("till-1", "PrintText", ["1", "ONE"], headers=key).status == 200
    r = daemon.call("till-1", "PrintText", ["1", "TWO"], headers=key)
    assert problem_of(422, r.headers, r.raw, "key reused")["type"] == "/problems/idempotency-key-reused"
    seen.add("/problems/idempotency-key-reused")

    # The gate's refusals, on connections of their own.
    port = daemon.port
    refusals = [
        ("foreign origin", head(daemon, "GET", "/v1/registers", "Origin: http://evil.example\n"), b"", 403,
         "origin-not-allowed"),
        ("not JSON", head(daemon, "POST", call, "Content-Type: text/plain\nContent-Length: 2\n"), b"{}", 415,
         "unsupported-media-type"),
        ("foreign host", f"GET /v1/registers HTTP/1.1\nHost: evil.example:{port}\n", b"", 421, "misdirected-request"),
        ("two hosts", head(daemon, "GET", "/healthz", "Host: evil.example\n"), b"", 400, "malformed-request"),
        ("a long body", head(daemon, "POST", call, "Content-Type: application/json\nContent-Length: 99999999\n"),
         b"{", 413, "body-too-large"),
        ("many headers", head(daemon, "GET", "/healthz", "".join(f"X-H{i}: v\n" for i in range(100))), b"", 431,
         "headers-too-large"),
        ("wrong method", head(daemon, "PUT", "/healthz", "Content-Length: 0\n"), b"", 405, "method-not-allowed"),
        ("unknown method", head(daemon, "BREW", "/healthz"), b"", 501, "method-not-implemented"),
    ]
    for what, text, body, status, kind in refusals:
        got, headers, answer, closed = exchange(daemon, text, body)
        assert got == status and closed, (what, got, answer)
        assert problem_of(status, headers, answer, what)["type"] == f"/problems/{kind}", (what, answer)
        seen.add(f"/problems/{kind}")
    missing = seen - documented_types()
    assert not missing, f"docs/service.md does not list {missing}"


def test_a_token_refusal_is_a_problem(folder, start_sim, start_daemon):
    (folder / "token").write_text("s3cret-token-0123456789")
    (folder / "token").chmod(0o600)
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--token-file", str(folder / "token")], wait_ready=False)
    r = daemon.get("/v1/registers", headers={"Authorization": "Bearer wrong"})
    assert r.status == 401 and r.headers["www-authenticate"] == "Bearer"
    assert problem_of(401, r.headers, r.raw, "token")["type"] == "/problems/unauthorized"
    assert "/problems/unauthorized" in documented_types()


# (sim script, call, status, type, what the error says)
CALL_ENDS = [
    ("code 0x82: nak\n", "DoSound", ["1", 1], 502, "call-failed", "did not run"),
    ("code 0x83: silence\n", "OpenDrawer", ["1"], 504, "call-in-doubt", "may have run"),
]


def test_a_calls_end_keeps_its_shape_and_names_its_problem(start_sim, start_daemon):
    # The answer carries the register's record, whose `status` is the register's: it is a
    # call's answer (application/json) with the problem's type, title and detail.
    for script, name, args, status, kind, says in CALL_ENDS:
        sim = start_sim(f"till-{status}", script=script)
        daemon = start_daemon({"till-1": sim.link}, ["--repeats", "0"])
        r = daemon.call("till-1", name, args)
        assert r.status == status and r.headers["content-type"] == "application/json", r
        assert r.json["type"] == f"/problems/{kind}" and r.json["title"], r
        assert r.json["detail"] == r.json["error"] and says in r.json["error"], r
        assert r.json["call"] == name and r.json["batch"] and r.json["register"] == "till-1", r
        assert not isinstance(r.json.get("status"), int), r
        assert f"/problems/{kind}" in documented_types()
        if status == 504:
            # The doubt holds the register: the next call is a problem of its own.
            held = daemon.call("till-1", "GetDateTime", ["1"])
            problem = problem_of(409, held.headers, held.raw, "held")
            assert problem["type"] == "/problems/register-held" and problem["held_by"] == r.json["batch"], problem
            assert problem["register"] == "till-1" and "/problems/register-held" in documented_types()
        daemon.stop()
        sim.stop()


def test_validators_for_the_console_and_finished_batches(one_register):
    _, daemon = one_register
    for path in ["/", "/console/console.js", "/console/console.css", "/console/icon.svg"]:
        full = daemon.get(path)
        tag = full.headers["etag"]
        assert full.status == 200 and re.fullmatch(r'"[0-9a-f]{16}"', tag), (path, full.headers)
        # (If-None-Match, status): weak comparison, lists, "*"
        for given, status in [(tag, 304), ("W/" + tag, 304), (f'"other", {tag}', 304), ("*", 304),
                              ('"other"', 200)]:
            r = daemon.get(path, headers={"If-None-Match": given})
            assert r.status == status, (path, given, r)
            assert r.headers["etag"] == tag and r.headers["cache-control"] == "no-cache", (path, r.headers)
            assert (r.raw == b"") == (status == 304), (path, given)
            assert_common(r.headers, path)
            if status == 304:
                assert int(r.headers.get("content-length", len(full.raw))) == len(full.raw), r.headers
        # A range asked with a tag that matches: the file has not changed, so nothing comes.
        assert daemon.get(path, headers={"If-None-Match": tag, "Range": "bytes=0-9"}).status == 304
    assert len({daemon.get(p).headers["etag"] for p in ["/", "/console/console.js"]}) == 2

    r = daemon.post("/v1/registers/till-1/batches?wait=5000", {"calls": [{"name": "GetDateTime", "args": ["1"]}]})
    assert r.status == 200 and r.json["state"] == "done", r
    where = f"/v1/batches/{r.json['id']}"
    first = daemon.get(where)
    tag = first.headers["etag"]
    assert daemon.get(where).headers["etag"] == tag
    again = daemon.get(where, headers={"If-None-Match": tag})
    assert again.status == 304 and again.raw == b"" and again.headers["etag"] == tag, again
    assert again.headers["cache-control"] == "no-store"
    assert daemon.get(where, headers={"If-None-Match": '"other"'}).json == first.json
    # Lists and registers change: no validator.
    assert "etag" not in daemon.get("/v1/batches").headers
    assert "etag" not in daemon.get("/v1/registers/till-1").headers


def test_retry_after_on_an_offline_register(folder, start_daemon):
    daemon = start_daemon({"none": folder / "none.port"}, ["--probe-interval", "1"], wait_ready=False)
    deadline = time.monotonic() + 20
    while not (d := daemon.get("/v1/registers/none").json)["next_attempt"] or d["next_attempt"] - time.time() < 2:
        assert time.monotonic() < deadline, d
        time.sleep(0.05)
    r = daemon.call("none", "GetDateTime", ["1"])
    left = d["next_attempt"] - time.time()
    assert r.status == 503, r
    problem = problem_of(503, r.headers, r.raw, "offline")
    assert problem["type"] == "/problems/register-unavailable" and problem["register"] == "none", problem
    assert problem["state"] == "offline", problem
    # Whole seconds, up to the next attempt.
    assert 1 <= int(r.headers["retry-after"]) <= left + 2, (r.headers, left)
    ready = daemon.get("/readyz")
    assert ready.status == 503 and 1 <= int(ready.headers["retry-after"]) <= left + 2, ready.headers
    assert ready.headers["content-type"] == "application/json" and ready.json["status"] == "not ready"
    assert "/problems/register-unavailable" in documented_types()


def test_a_connection_idle_past_five_seconds_is_kept_and_does_not_hold_up_the_stop(one_register):
    # A till that calls every few seconds keeps its connection; a kept connection that
    # is idle when the service stops does not make the stop wait for its time to run out.
    sim, daemon = one_register
    conn = daemon.connection(timeout=30)
    conn.request("GET", "/healthz")
    assert conn.getresponse().read()
    kept = conn.sock
    time.sleep(6.5)
    conn.request("POST", "/v1/registers/till-1/calls/GetDateTime", body=b'{"args": ["1"]}',
                 headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    assert r.status == 200, r.read()
    r.read()
    assert conn.sock is kept  # the same connection, not a new one
    began = time.monotonic()
    assert daemon.stop() == 0
    assert time.monotonic() - began < 8, "the stop waited for the idle connection"
    assert conn.sock.recv(1) == b""  # closed by the service
    conn.close()
