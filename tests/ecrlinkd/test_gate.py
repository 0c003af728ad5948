"""The gate every request passes before anything reads it: Host, Origin, Content-Type,
the token; and the limits of the HTTP edge (body, headers, nesting, ranges, streams,
slow clients)."""
import gzip
import json
import select
import socket
import threading
import time

import pytest

from conftest import WINE_PREFIX, run_ecrlinkd


def exchange(daemon, head: str, body: bytes = b"", timeout: float = 20.0) -> tuple[int, dict, bytes, bool]:
    """Sends `head` (CRLF line ends added) and `body` on a connection of its own; the status,
    headers, body and whether the service then closed the connection."""
    with socket.create_connection((daemon.host, daemon.port), timeout=timeout) as s:
        s.sendall(head.replace("\n", "\r\n").encode() + b"\r\n" + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        header, _, rest = data.partition(b"\r\n\r\n")
        lines = header.decode(errors="replace").split("\r\n")
        headers = {k.lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        s.settimeout(2)
        try:
            closed = s.recv(1) == b""
        except (socket.timeout, ConnectionResetError):
            closed = False
        return int(lines[0].split()[1]), headers, rest[:length], closed


def post_head(daemon, path: str, body: bytes, headers: str = "Content-Type: application/json\n", host=None) -> str:
    host = host or f"127.0.0.1:{daemon.port}"
    return f"POST {path} HTTP/1.1\nHost: {host}\n{headers}Content-Length: {len(body)}\n"


def nothing_ran(sim, daemon):
    assert "(cash drawer opened)" not in sim.tape() and "EVIL" not in sim.tape()
    assert daemon.get("/v1/batches").json == []


CALL = "/v1/registers/till-1/calls/PrintText"
EVIL = json.dumps({"args": ["1", "EVIL"]}).encode()

# (what, extra headers, Host (None: the service's own), status)
REQUESTS = [
    ("foreign origin", "Origin: http://evil.example\n", None, 403),
    ("null origin", "Origin: null\n", None, 403),
    ("own origin under another port", "Origin: http://127.0.0.1:1\n", None, 403),
    ("origin with a path", "Origin: http://127.0.0.1:{port}/x\n", None, 403),
    ("text/plain", "Content-Type: text/plain\n", None, 415),
    ("form", "Content-Type: application/x-www-form-urlencoded\n", None, 415),
    ("multipart", "Content-Type: multipart/form-data; boundary=x\n", None, 415),
    ("no content type", "", None, 415),
    ("json as a prefix", "Content-Type: application/jsonx\n", None, 415),
    ("foreign host", "Content-Type: application/json\n", "evil.example:{port}", 421),
    ("rebound name", "Content-Type: application/json\n", "127.0.0.1.evil.example:{port}", 421),
    ("another port", "Content-Type: application/json\n", "127.0.0.1:1", 421),
    ("no port", "Content-Type: application/json\n", "127.0.0.1", 421),
    ("empty host", "Content-Type: application/json\n", " ", 400),
    ("two hosts", "Content-Type: application/json\nHost: evil.example\n", None, 400),
]


def test_refused_requests_run_nothing_and_close_the_connection(one_register):
    sim, daemon = one_register
    for what, extra, host, status in REQUESTS:
        head = post_head(daemon, CALL, EVIL, extra.format(port=daemon.port), host and host.format(port=daemon.port))
        got, headers, body, closed = exchange(daemon, head, EVIL)
        assert got == status, (what, got, body)
        assert closed and headers["content-type"] == "application/problem+json", what
        if status == 421:
            assert host.format(port=daemon.port).split(":")[0] in json.loads(body)["error"] or "evil" in json.loads(body)["error"]
    # GETs are refused by the same rules: a foreign page or a rebound name reads nothing.
    for extra, status in [("Origin: http://evil.example\n", 403), ("", 421)]:
        host = f"127.0.0.1:{daemon.port}" if extra else f"evil.example:{daemon.port}"
        assert exchange(daemon, f"GET /v1/journal HTTP/1.1\nHost: {host}\n{extra}")[0] == status
    nothing_ran(sim, daemon)


def test_a_refused_body_is_never_read_as_a_request_of_its_own(one_register):
    # A page may send a text/plain body that is itself a whole request: the connection
    # ends with the refusal, so the request inside never runs.
    sim, daemon = one_register
    drawer = b'{"args": ["1"]}'
    inner = (f"POST /v1/registers/till-1/calls/OpenDrawer HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n"
             f"Content-Type: application/json\r\nContent-Length: {len(drawer)}\r\n\r\n").encode() + drawer
    status, _, _, closed = exchange(daemon, post_head(daemon, CALL, inner, "Content-Type: text/plain\n"), inner)
    assert status == 415 and closed
    time.sleep(0.5)
    nothing_ran(sim, daemon)


ACCEPTED = [
    ("json with charset", "Content-Type: application/json; charset=utf-8\n", None),
    ("media type in capitals", "Content-Type: Application/JSON\n", None),
    ("localhost", "Content-Type: application/json\n", "localhost:{port}"),
    ("localhost in capitals", "Content-Type: application/json\n", "LOCALHOST:{port}"),
    ("the console's own origin", "Content-Type: application/json\nOrigin: http://127.0.0.1:{port}\n", None),
    ("own origin by name", "Content-Type: application/json\nOrigin: http://localhost:{port}\n", None),
    ("an allowed origin", "Content-Type: application/json\nOrigin: http://pos.local\n", None),
    ("an allowed host name", "Content-Type: application/json\n", "till.shop.lan:{port}"),
]


def test_calls_that_pass_the_gate(start_sim, start_daemon):
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--allow-origin", "http://pos.local", "--allow-host", "till.shop.lan"])
    body = json.dumps({"args": ["1"]}).encode()
    for what, extra, host in ACCEPTED:
        head = post_head(daemon, "/v1/registers/till-1/calls/GetDateTime", body, extra.format(port=daemon.port),
                         host and host.format(port=daemon.port))
        status, _, answer, _ = exchange(daemon, head, body)
        assert status == 200, (what, answer)
    # HTTP/1.1 needs a Host; HTTP/1.0 may go without.
    assert exchange(daemon, "GET /healthz HTTP/1.1\n")[0] == 400
    assert exchange(daemon, "GET /healthz HTTP/1.0\n")[0] == 200
    assert exchange(daemon, f"GET /healthz HTTP/1.1\nHost: [::1]:{daemon.port}\n")[0] == 200
    assert exchange(daemon, f"PUT /healthz HTTP/1.1\nHost: 127.0.0.1:{daemon.port}\nContent-Length: 0\n")[0] == 405


def test_on_every_address_names_must_be_given_and_addresses_pass(folder, start_sim, start_daemon):
    token = "s3cret-token-0123456789"
    (folder / "token").write_text(token)
    (folder / "token").chmod(0o600)
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--token-file", str(folder / "token"), "--allow-host", "till.shop.lan"],
                          listen="0.0.0.0:0", wait_ready=False)
    auth = f"Authorization: Bearer {token}\n"
    for host, status in [("192.0.2.7", 200), ("[fe80::1]", 200), ("till.shop.lan", 200), ("localhost", 200),
                         ("evil.example", 421), ("192.0.2.7.nip.io", 421)]:
        got = exchange(daemon, f"GET /v1/registers HTTP/1.1\nHost: {host}:{daemon.port}\n{auth}")[0]
        assert got == status, host


@pytest.mark.parametrize("listen", ["127.evil.com:0", "[::ffff:10.0.0.1]:0", "0.0.0.0:0"])
def test_loopback_is_an_address_not_a_prefix(folder, listen):
    import subprocess
    r = run_ecrlinkd(["--listen", listen, "--journal", str(folder / "j.db")],
                     capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and "needs --token-file" in r.stderr, r.stderr


@pytest.mark.skipif(bool(WINE_PREFIX), reason="Windows files have no mode bits; the check is POSIX only")
def test_a_token_file_others_may_read_is_refused(folder):
    import subprocess
    token = folder / "token"
    token.write_text("s3cret-token-0123456789")
    token.chmod(0o640)
    r = run_ecrlinkd(["--token-file", str(token), "--journal", str(folder / "j.db")],
                     capture_output=True, text=True, timeout=30)
    assert r.returncode == 2 and str(token) in r.stderr and "chmod 600" in r.stderr, r.stderr


# ---- limits -------------------------------------------------------------------------

def chunked(data: bytes, size: int = 8192) -> bytes:
    out = b""
    for i in range(0, len(data), size):
        part = data[i:i + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def test_bodies_over_64_kib_are_refused_however_sent(one_register):
    sim, daemon = one_register
    chunk_head = (f"POST {CALL} HTTP/1.1\nHost: 127.0.0.1:{daemon.port}\nContent-Type: application/json\n"
                  "Transfer-Encoding: chunked\n")
    big = b'{"args": ["1", "' + b"x" * (300 * 1024) + b'"]}'
    status, _, body, closed = exchange(daemon, chunk_head, chunked(big))
    assert status == 413 and "65536" in json.loads(body)["error"] and closed
    # A declared length over the cap is refused before the body is read.
    status, _, _, closed = exchange(daemon, f"POST {CALL} HTTP/1.1\nHost: 127.0.0.1:{daemon.port}\n"
                                            "Content-Type: application/json\nContent-Length: 10000000000\n", b"{")
    assert status == 413 and closed
    small = json.dumps({"args": ["1", "CHUNKED"]}).encode()
    assert exchange(daemon, chunk_head, chunked(small, 5))[0] == 200
    assert "CHUNKED" in sim.tape()
    # Nothing is unpacked: a small compressed body may hold a large one.
    packed = gzip.compress(b'{"args": ["1", "' + b"x" * 1000000 + b'"]}')
    assert exchange(daemon, post_head(daemon, CALL, packed, "Content-Type: application/json\nContent-Encoding: gzip\n"),
                    packed)[0] == 415
    # Without a length or chunks a request has no body (test_http_semantics.py): the call's
    # arguments are missing.
    assert exchange(daemon, f"POST {CALL} HTTP/1.1\nHost: 127.0.0.1:{daemon.port}\n"
                            "Content-Type: application/json\n")[0] == 400
    assert exchange(daemon, f"GET /healthz HTTP/1.1\nHost: 127.0.0.1:{daemon.port}\nContent-Length: 3\n", b"abc")[0] == 400


def test_header_limits(one_register):
    _, daemon = one_register
    base = f"GET /healthz HTTP/1.1\nHost: 127.0.0.1:{daemon.port}\n"
    assert exchange(daemon, base + "".join(f"X-H{i}: v\n" for i in range(99)))[0] == 200
    status, _, body, closed = exchange(daemon, base + "".join(f"X-H{i}: v\n" for i in range(100)))
    assert status == 431 and closed and "100" in json.loads(body)["error"]
    assert exchange(daemon, base + "".join(f"X-H{i}: {'v' * 4000}\n" for i in range(5)))[0] == 431


def flood(daemon, head: bytes, line: bytes, most: int = 64 * 1024 * 1024) -> tuple[int, bytes]:
    """Sends `head`, then `line` again and again until the service stops the connection or
    `most` bytes went: the bytes sent and what came back."""
    sent, answer = 0, b""
    with socket.create_connection((daemon.host, daemon.port), timeout=20) as s:
        s.sendall(head)
        s.setblocking(False)
        block = line * max(1, 65536 // len(line))
        try:
            while sent < most:
                try:
                    sent += s.send(block)
                except BlockingIOError:
                    select.select([s], [s], [], 1)
                try:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                except BlockingIOError:
                    pass
        except (BrokenPipeError, ConnectionResetError):
            pass
    return sent, answer


def test_a_head_that_never_ends_is_not_read_on(one_register):
    _, daemon = one_register
    head = f"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n".encode()
    for line, status in [(b"X-Flood: v\r\n", b"431"), (b"v", b"400")]:
        sent, answer = flood(daemon, head + (b"X-Long: " if status == b"400" else b""), line)
        assert sent < 64 * 1024 * 1024, "the service read on"
        assert answer == b"" or answer.split(b" ")[1] == status, answer[:200]
    assert daemon.get("/healthz").status == 200


def test_json_nested_deeper_than_32_is_refused_before_it_is_parsed(one_register):
    sim, daemon = one_register
    # The body's object and its args list are two levels of the 32.
    for depth in [30, 31, 30000]:
        args = "[" * depth + "]" * depth
        raw = ('{"args": ["1", %s]}' % args).encode()
        r = daemon.request("POST", CALL, raw=raw)
        assert r.status == 400, depth
        assert ("nested deeper than 32" in r.json["error"]) == (depth > 30), (depth, r.json)
    # Brackets inside texts are text.
    assert daemon.call("till-1", "PrintText", ["1", "[" * 40 + "{" * 40]).status == 200
    assert daemon.get("/healthz").status == 200


def test_api_answers_are_whole_whatever_range_asks(one_register):
    _, daemon = one_register
    for method, path, body in [("POST", "/v1/registers/till-1/calls/GetDateTime", {"args": ["1"]}),
                               ("GET", "/v1/batches", None), ("GET", "/v1/calls", None)]:
        r = daemon.request(method, path, body=body, headers={"Range": "bytes=0-9"})
        assert r.status == 200 and r.json is not None and "content-range" not in r.headers, path
    page = daemon.get("/", headers={"Range": "bytes=0-9"})
    assert page.status == 206 and len(page.raw) == 10


def open_stream(daemon) -> tuple[socket.socket, int]:
    s = socket.create_connection((daemon.host, daemon.port), timeout=10)
    s.sendall(f"GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1:{daemon.port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    return s, int(head.split()[1])


def test_event_streams_are_capped_and_slow_clients_leave_room_for_health(one_register):
    _, daemon = one_register
    streams = [open_stream(daemon) for _ in range(32)]
    assert {status for _, status in streams} == {200}
    extra = [open_stream(daemon) for _ in range(32)]
    assert {status for _, status in extra} == {503}
    r = daemon.get("/v1/events", timeout=10)
    assert r.status == 503 and r.headers["retry-after"] and "32" in r.json["error"]

    # 70 clients that send a header byte a second, the streams still open.
    stop = threading.Event()
    slow = [socket.create_connection((daemon.host, daemon.port)) for _ in range(70)]

    dropped = []

    def drip():
        while not stop.is_set():
            for s in slow:
                try:
                    s.sendall(b"X")
                except OSError as e:
                    dropped.append(e)
            stop.wait(1)

    for s in slow:
        s.sendall(b"GET /healthz HTTP/1.1\r\nX-Slow: ")
    dripper = threading.Thread(target=drip)
    dripper.start()
    try:
        time.sleep(2)
        for _ in range(5):
            started = time.monotonic()
            assert daemon.get("/healthz", timeout=10).status == 200
            assert time.monotonic() - started < 2.0
            assert daemon.call("till-1", "GetDateTime", ["1"], timeout=10).status == 200
    finally:
        stop.set()
        dripper.join()
        for s in slow:
            s.close()
    assert dropped == [], "the slow connections were not all held open"

    # A stream that leaves frees its place.
    for s, _ in streams[:1] + extra:
        s.close()
    deadline = time.monotonic() + 10
    while (status := open_stream(daemon))[1] != 200:
        status[0].close()
        assert time.monotonic() < deadline, "no stream place came free"
        time.sleep(0.2)
    for s, _ in streams[1:]:
        s.close()


# ---- TLS ------------------------------------------------------------------------------

def make_test_ca(folder) -> tuple:
    """A CA of the test's own and a certificate it signed for 127.0.0.1 and localhost."""
    import subprocess

    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=ecrlinkd test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1")
    (folder / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return folder / "ca.pem", folder / "server.pem", folder / "server.key"


@pytest.mark.skipif(bool(WINE_PREFIX), reason="the Windows build has no OpenSSL: no TLS there")
def test_https_with_a_certificate_of_the_shop(folder, start_sim, start_daemon):
    import http.client
    import ssl
    import shutil

    if not shutil.which("openssl"):
        pytest.skip("openssl is not installed")
    ca, cert, key = make_test_ca(folder)
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--tls-cert", str(cert), "--tls-key", str(key)], wait_ready=False)
    assert daemon.scheme == "https"
    context = ssl.create_default_context(cafile=str(ca))

    def call(method, path, body=None):
        conn = http.client.HTTPSConnection("127.0.0.1", daemon.port, context=context, timeout=30)
        try:
            conn.request(method, path, body=body, headers={"Content-Type": "application/json"})
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    deadline = time.monotonic() + 20
    while call("GET", "/readyz")[0] != 200:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    status, body = call("POST", "/v1/registers/till-1/calls/PrintText", json.dumps({"args": ["1", "OVER TLS"]}))
    assert status == 200, body
    assert "OVER TLS" in sim.tape()
    # The same origin rule holds over TLS: the console's origin is https://.
    conn = http.client.HTTPSConnection("127.0.0.1", daemon.port, context=context, timeout=30)
    conn.request("GET", "/v1/registers", headers={"Origin": f"http://127.0.0.1:{daemon.port}"})
    assert conn.getresponse().status == 403
    conn.close()
    # A client that does not know the shop's CA does not get through; plain HTTP is no answer.
    with pytest.raises(ssl.SSLError):
        http.client.HTTPSConnection("127.0.0.1", daemon.port, context=ssl.create_default_context(),
                                    timeout=10).request("GET", "/healthz")
    with pytest.raises((ConnectionError, http.client.HTTPException, OSError)):
        plain = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=10)
        plain.request("GET", "/healthz")
        plain.getresponse()


@pytest.mark.parametrize("args, words", [
    (["--tls-cert", "c.pem"], "go together"),
    (["--tls-cert", "missing.pem", "--tls-key", "missing.key"], "this build has no TLS" if WINE_PREFIX else "missing.pem"),
])
def test_tls_options_are_checked(folder, args, words):
    import subprocess
    r = run_ecrlinkd([*args, "--journal", str(folder / "j.db")],
                     capture_output=True, text=True, timeout=30, cwd=folder)
    assert r.returncode == 2 and words in r.stderr, r.stderr


@pytest.mark.skipif(not WINE_PREFIX, reason="the native build has TLS")
def test_the_windows_build_says_it_has_no_tls(folder):
    import subprocess
    (folder / "c.pem").write_text("x")
    r = run_ecrlinkd(["--tls-cert", "c.pem", "--tls-key", "c.pem",
                      "--journal", str(folder / "j.db")], capture_output=True, text=True, timeout=60, cwd=folder)
    assert r.returncode == 2 and "this build has no TLS" in r.stderr, r.stderr
