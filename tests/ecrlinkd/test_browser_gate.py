"""What a web page on another origin can make a real browser send: nothing of it runs.
Headless Chromium from Debian, driven by Selenium as test_console.py does."""
import http.server
import shutil
import socket
import struct
import threading
import time

import pytest

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.common.exceptions import (  # noqa: E402
    NoSuchElementException, NoSuchFrameException, StaleElementReferenceException)
from selenium.webdriver.chrome.service import Service  # noqa: E402

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
if not (CHROMIUM and CHROMEDRIVER):
    pytest.skip("chromium and chromium-driver are not installed", allow_module_level=True)

# The attacker's name: the browser's own resolver maps it to loopback, and every other
# name to nothing, so no test traffic leaves the machine.
EVIL = "evil.test"


@pytest.fixture
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--host-resolver-rules=MAP {EVIL} 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    yield driver
    driver.quit()


class Pages:
    """A tiny web server of the attacker's on a loopback port of its own."""

    def __init__(self, pages: dict[str, str], port: int = 0):
        connections = self.connections = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def setup(self):
                super().setup()
                # Closed with a reset: no TIME_WAIT left on the port the service is to take.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                connections.append(self.connection)

            def do_GET(self):  # noqa: N802 - the library's name
                page = pages.get(self.path.split("?")[0])
                self.send_response(200 if page else 404)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write((page or "").encode())

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        # Connections the browser opened ahead and kept would hold the port.
        for c in self.connections:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()


def attack_page(target: str) -> str:
    """A form with enctype text/plain, a no-cors fetch and a beacon: none needs a preflight."""
    return f"""<!doctype html><body>
<iframe name="sink" id="sink"></iframe>
<form id="form" method="POST" enctype="text/plain" target="sink"
      action="{target}/v1/registers/till-1/calls/PrintText">
  <input name='{{"args": ["1", "EVIL-FORM"], "pad": "' value='"}}'>
</form>
<script>
  fetch("{target}/v1/registers/till-1/calls/PrintText", {{mode: "no-cors", method: "POST",
        headers: {{"Content-Type": "text/plain"}}, body: JSON.stringify({{args: ["1", "EVIL-FETCH"]}})}});
  navigator.sendBeacon("{target}/v1/registers/till-1/calls/OpenDrawer", JSON.stringify({{args: ["1"]}}));
  navigator.sendBeacon("{target}/v1/registers/till-1/calls/PrintText", JSON.stringify({{args: ["1", "EVIL-BEACON"]}}));
  setTimeout(() => document.getElementById("form").submit(), 300);
</script></body>"""


def assert_untouched(sim, daemon):
    tape = sim.tape()
    assert "EVIL" not in tape and "(cash drawer opened)" not in tape
    assert daemon.get("/v1/batches").json == []
    assert daemon.get("/v1/journal").json == []


def frame_text(browser, frame: str) -> str:
    """The text of a frame's page; empty while the frame is between two pages (the form's
    answer may replace the page between finding its body and reading it)."""
    try:
        browser.switch_to.default_content()
        browser.switch_to.frame(frame)
        return browser.find_element("tag name", "body").text
    except (StaleElementReferenceException, NoSuchElementException, NoSuchFrameException):
        return ""


def test_a_foreign_page_cannot_print_or_open_the_drawer(one_register, browser):
    sim, daemon = one_register
    attacker = Pages({"/attack.html": attack_page(f"http://127.0.0.1:{daemon.port}")})
    try:
        browser.get(f"http://127.0.0.1:{attacker.port}/attack.html")
        # The form's answer lands in the frame: the service did see it, and refused it.
        deadline = time.monotonic() + 15
        text = ""
        while "origin not allowed" not in text:
            assert time.monotonic() < deadline, f"the form's answer was {text!r}"
            time.sleep(0.2)
            text = frame_text(browser, "sink")
        time.sleep(1)  # the fetch and the beacons have long been sent
        assert_untouched(sim, daemon)
    finally:
        attacker.stop()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


REBIND_PAGE = """<!doctype html><body><script>
  window.seen = [];
  async function tryService() {
    try {
      const read = await fetch("/v1/journal", {cache: "no-store"});
      const sent = await fetch("/v1/registers/till-1/calls/PrintText", {method: "POST", cache: "no-store",
          headers: {"Content-Type": "application/json"}, body: JSON.stringify({args: ["1", "EVIL-REBIND"]})});
      window.seen.push([read.status, sent.status, await read.text()]);
    } catch (e) {
      window.seen.push(["down"]);
    }
    setTimeout(tryService, 200);
  }
  setTimeout(tryService, 200);
</script></body>"""


def test_dns_rebinding_is_refused_by_the_host_rule(start_sim, start_daemon, browser):
    # The attacker's page comes from evil.test:PORT; then evil.test:PORT is the service
    # (the name now points at loopback): the page's same-origin requests reach it.
    port = free_port()
    attacker = Pages({"/": REBIND_PAGE}, port)
    browser.get(f"http://{EVIL}:{port}/")
    attacker.stop()
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, listen=f"127.0.0.1:{port}")
    deadline = time.monotonic() + 20
    while True:
        seen = browser.execute_script("return window.seen")
        answered = [s for s in seen if s[0] != "down"]
        if len(answered) >= 3:
            break
        assert time.monotonic() < deadline, seen
        time.sleep(0.2)
    for read, sent, body in answered:
        assert (read, sent) == (421, 421) and "evil.test" in body, (read, sent, body)
    assert_untouched(sim, daemon)
