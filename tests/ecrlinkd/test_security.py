"""Who may call: the token off loopback, CORS for the origins given, the body limit."""
import subprocess

from conftest import run_ecrlinkd

TOKEN = "s3cret-token-0123456789"


def test_listening_off_loopback_needs_a_token_file(folder):
    r = run_ecrlinkd(["--listen", "0.0.0.0:0", "--journal", str(folder / "j.db")],
                     capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and "token" in r.stderr and r.stdout == ""


def test_with_a_token_every_request_needs_it(folder, start_sim, start_daemon):
    token_file = folder / "token"
    token_file.write_text(TOKEN + "\n")
    token_file.chmod(0o600)
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--token-file", str(token_file)], listen="0.0.0.0:0",
                          wait_ready=False)
    daemon.default_headers = {"Authorization": "Bearer " + TOKEN}
    daemon.wait_state("till-1", {"ready"})
    daemon.default_headers = {}
    cases = [
        (None, 401),
        ("Bearer wrong-token-0123456789", 401),
        ("Bearer " + TOKEN[:-1], 401),
        ("Basic " + TOKEN, 401),
        ("Bearer " + TOKEN, 200),
        ("bearer " + TOKEN, 200),
        ("BEARER  " + TOKEN, 200),
    ]
    for auth, status in cases:
        for method, path in [("GET", "/v1/registers"), ("GET", "/readyz"), ("POST", "/v1/batches/x/resolve")]:
            body = {"as": "done"} if method == "POST" else None
            r = daemon.request(method, path, body=body, headers={"Authorization": auth})
            expected = status if status != 200 or method == "GET" else 404
            assert r.status == expected, (auth, path, r)
            if r.status == 401:
                assert "token" in r.json["error"]
    # Liveness is for any monitor: it needs no token and tells nothing but that it serves.
    r = daemon.get("/healthz")
    assert r.status == 200 and set(r.json) == {"status", "version"} and r.json["status"] == "ok"
    assert TOKEN not in daemon.stderr()


def test_cors_only_for_allowed_origins(start_sim, start_daemon):
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--allow-origin", "http://pos.local"])
    preflight = {"Origin": "http://pos.local", "Access-Control-Request-Method": "POST",
                 "Access-Control-Request-Private-Network": "true"}
    r = daemon.request("OPTIONS", "/v1/registers/x/calls/GetDateTime", headers=preflight)
    assert r.status == 204
    assert r.headers["access-control-allow-origin"] == "http://pos.local"
    assert r.headers["access-control-allow-private-network"] == "true"
    assert "POST" in r.headers["access-control-allow-methods"]
    assert "Idempotency-Key" in r.headers["access-control-allow-headers"]

    other = daemon.request("OPTIONS", "/v1/registers", headers={**preflight, "Origin": "http://evil.example"})
    assert other.status == 403 and "access-control-allow-origin" not in other.headers

    get = daemon.get("/v1/registers", headers={"Origin": "http://pos.local"})
    assert get.status == 200 and get.headers["access-control-allow-origin"] == "http://pos.local"
    assert "access-control-allow-origin" not in daemon.get("/v1/registers", headers={"Origin": "http://evil.example"}).headers


def test_a_body_over_64_kib_is_refused_with_413(one_register):
    _, daemon = one_register
    big = b'{"args": ["1", "' + b"x" * (64 * 1024) + b'"]}'
    r = daemon.request("POST", "/v1/registers/till-1/calls/PrintText", raw=big)
    assert r.status == 413 and "65536" in r.json["error"]
    just = b'{"args": ["1", "' + b"x" * 100 + b'"]}'
    assert daemon.request("POST", "/v1/registers/till-1/calls/PrintText", raw=just).status == 200
