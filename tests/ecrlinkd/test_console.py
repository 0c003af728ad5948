"""The console page in a real browser: headless Chromium driven by Selenium.

With CONSOLE_SCREENSHOTS set to a folder, the tests leave a picture of each view there
(docs/console/ is made this way: `make console-screenshots`)."""
import json
import os
import re
import shutil
import socket
import time
from pathlib import Path

import pytest

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402


CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
if not (CHROMIUM and CHROMEDRIVER):
    pytest.skip("chromium and chromium-driver are not installed", allow_module_level=True)

SHOTS = os.environ.get("CONSOLE_SCREENSHOTS")


@pytest.fixture
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000", "--lang=en-GB", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-domain-reliability",
                f"--host-resolver-rules=MAP {OFF_LOOPBACK_NAME} 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.implicitly_wait(0)
    yield driver
    driver.quit()


# A name that is not localhost, so that a page from it is no secure context, as a page
# from another host on the network is; the browser's own resolver maps it to loopback,
# and every other name to nothing, so no test traffic leaves the machine.
OFF_LOOPBACK_NAME = "ecrlinkd.test"


def wait(driver, condition, timeout=20.0, what="the page"):
    return WebDriverWait(driver, timeout, poll_frequency=0.05).until(
        lambda d: condition(d), message=f"{what} did not happen within {timeout:.0f} s")


def console_errors(driver) -> list[str]:
    return [e["message"] for e in driver.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]


def state_of(driver, register: str) -> str:
    cells = texts(driver, f'#registers tr[data-register="{register}"] [data-field=state]')
    return cells[0] if cells else ""


def wait_state(driver, register: str, state: str, timeout=20.0) -> None:
    wait(driver, lambda d: state_of(d, register) == state, timeout, f"{register} showing {state}")


def shot(driver, view: str, name: str) -> None:
    if SHOTS:
        Path(SHOTS).mkdir(parents=True, exist_ok=True)
        # An element's picture stops at the window's edge: the window grows to the page.
        width, height = driver.get_window_size().values()
        driver.set_window_size(width, max(height, driver.execute_script("return document.body.scrollHeight") + 200))
        driver.find_element(By.ID, view).screenshot(str(Path(SHOTS) / f"{name}.png"))
        driver.set_window_size(width, height)


def open_console(driver, daemon) -> None:
    driver.get(f"http://{daemon.host}:{daemon.port}/")
    wait(driver, lambda d: "Live" in d.find_element(By.ID, "connection").text, what="the live feed")


def texts(driver, selector: str) -> list[str]:
    """The texts of the matching elements, read at one moment: the page redraws as events come."""
    return driver.execute_script(
        "return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent)", selector)


def fill(driver, selector: str, text: str, within=None) -> None:
    field = (within or driver).find_element(By.CSS_SELECTOR, selector)
    field.clear()
    field.send_keys(text)


def test_the_page_is_built_in_and_locked_down(one_register):
    _, daemon = one_register
    page = daemon.get("/")
    assert page.status == 200 and page.headers["content-type"].startswith("text/html")
    policy = page.headers["content-security-policy"]
    assert "script-src 'self'" in policy and "default-src 'none'" in policy and "unsafe-inline" not in policy
    html = page.raw.decode()
    assert re.findall(r"<script(?![^>]*\ssrc=)", html) == [] and re.findall(r"\son[a-z]+=", html) == []
    for asset in re.findall(r'(?:src|href)="(/[^"]+)"', page.raw.decode()):
        r = daemon.get(asset)
        assert r.status == 200 and r.headers["x-content-type-options"] == "nosniff", asset
    assert daemon.get("/console/other.js").status == 404


def test_registers_a_call_and_a_receipt_from_the_page(start_sim, start_daemon, browser):
    one, two = start_sim("till-1"), start_sim("till-2")
    daemon = start_daemon({"till-1": one.link, "till-2": two.link}, ["--probe-interval", "1"])
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    wait_state(browser, "till-2", "ready")
    shot(browser, "registers-view", "registers")

    # GetDateTime from the form, on the second register: its date as the register has it.
    Select(browser.find_element(By.ID, "call-register")).select_by_value("till-2")
    Select(browser.find_element(By.ID, "call-name")).select_by_value("GetDateTime")
    fill(browser, "#arg-s1", "1")
    browser.find_element(By.ID, "call-send").click()
    result = browser.find_element(By.ID, "call-result")
    wait(browser, lambda d: "Fields[0]" in result.text, what="the GetDateTime answer")
    date = daemon.call("till-2", "GetDateTime", ["1"]).json["fields"][0]
    assert re.search(r"^Fields\[0\] +" + re.escape(date) + "$", result.text, re.M), result.text
    assert re.search(r"^Status +0x00000000$", result.text, re.M) and "HTTP 200" in result.text
    shot(browser, "call-view", "call")

    # A receipt with a sale by article and one with a text that looks like markup: it is
    # printed as text and shown as text.
    Select(browser.find_element(By.ID, "receipt-register")).select_by_value("till-1")
    browser.find_element(By.ID, "add-article").click()
    line = browser.find_elements(By.CSS_SELECTOR, "#receipt-lines li")[-1]
    fill(browser, "[name=article]", "5", line)
    fill(browser, "[name=quantity]", "2", line)
    fill(browser, "[name=price]", "1.50", line)
    browser.find_element(By.ID, "add-text").click()
    line = browser.find_elements(By.CSS_SELECTOR, "#receipt-lines li")[-1]
    fill(browser, "[name=text]", "Чай <b>x</b>", line)
    fill(browser, "[name=price]", "0.75", line)
    browser.find_element(By.ID, "add-payment").click()
    browser.find_element(By.ID, "receipt-send").click()
    state = browser.find_element(By.ID, "receipt-state")
    wait(browser, lambda d: state.text.endswith(": done"), what="the receipt to finish")
    steps = texts(browser, "#receipt-steps li")
    assert [s.split(":")[0] for s in steps] == ["OpenFiscalReceipt", "SellItem", "PrintFiscalText", "SellItem",
                                                "Total", "CloseFiscalReceipt"]
    assert all("✓ answered" in s for s in steps), steps
    shot(browser, "receipt-view", "receipt")
    assert one.receipts() == 1 and one.sales() == 2 and two.receipts() == 0
    assert "Чай <b>x</b>" in one.tape()
    assert browser.find_elements(By.CSS_SELECTOR, "#receipt-steps b") == []

    # The journal has both registers; the filter keeps one.
    journal = lambda: "".join(texts(browser, "#journal tbody"))  # noqa: E731
    wait(browser, lambda d: "CloseFiscalReceipt" in journal(), what="the receipt in the journal")
    Select(browser.find_element(By.ID, "journal-register")).select_by_value("till-2")
    wait(browser, lambda d: "CloseFiscalReceipt" not in journal(), what="the register filter")
    registers = set(texts(browser, "#journal tbody td:nth-child(3)"))
    assert registers == {"till-2"}
    Select(browser.find_element(By.ID, "journal-register")).select_by_value("")
    Select(browser.find_element(By.ID, "journal-outcome")).select_by_value("answered")
    wait(browser, lambda d: "CloseFiscalReceipt" in journal(), what="the outcome filter")

    # The second register's ecrsim stops; its idle probe finds it, and the page shows it
    # offline without a reload.
    two.stop()
    wait_state(browser, "till-2", "offline")
    assert state_of(browser, "till-1") == "ready"
    assert browser.execute_script("return performance.getEntriesByType('navigation').length") == 1
    assert console_errors(browser) == []


def test_the_token_is_asked_once_and_kept_for_the_tab_only(folder, start_sim, start_daemon, browser):
    sim = start_sim("till-1")
    (folder / "token").write_text("s3cret-token-0123456789\n")
    (folder / "token").chmod(0o600)
    # Listening off loopback, where a token is needed; reached through loopback all the same.
    daemon = start_daemon({"till-1": sim.link}, ["--token-file", str(folder / "token"),
                                                 "--allow-host", OFF_LOOPBACK_NAME], wait_ready=False,
                          listen="0.0.0.0:0", headers={"Authorization": "Bearer s3cret-token-0123456789"})
    daemon.wait_state("till-1", {"ready"})
    browser.get(f"http://{OFF_LOOPBACK_NAME}:{daemon.port}/")
    assert browser.execute_script("return window.isSecureContext") is False
    wait(browser, lambda d: d.find_element(By.ID, "token-dialog").is_displayed(), what="the token dialog")
    shot(browser, "token-dialog", "token")
    # The dialog has the focus: the token is typed and sent with Enter alone. A wrong one
    # is asked again.
    browser.switch_to.active_element.send_keys("wrong-token-0123456789" + Keys.ENTER)
    wait(browser, lambda d: d.execute_script(
        "return document.getElementById('token-dialog').open && sessionStorage.length === 0 && "
        "document.getElementById('token-input').value === ''"), what="the token asked again")
    browser.switch_to.active_element.send_keys("s3cret-token-0123456789" + Keys.ENTER)
    wait_state(browser, "till-1", "ready")
    assert not browser.find_element(By.ID, "token-dialog").is_displayed()
    storage = browser.execute_script("return [JSON.stringify(sessionStorage), JSON.stringify(localStorage), "
                                     "document.cookie, location.href]")
    assert json.loads(storage[0]) == {"ecrlinkd.token": "s3cret-token-0123456789"}
    assert "s3cret" not in storage[1] + storage[2] + storage[3]
    # A call with its Idempotency-Key goes through with the token.
    Select(browser.find_element(By.ID, "call-name")).select_by_value("OpenDrawer")
    fill(browser, "#arg-s1", "1")
    browser.find_element(By.ID, "call-send").click()
    wait(browser, lambda d: "Outcome" in d.find_element(By.ID, "call-result").text, what="the OpenDrawer answer")
    assert "HTTP 200" in browser.find_element(By.ID, "call-result").text
    assert sim.tape().count("(cash drawer opened)") == 1
    # A reload in the same tab goes on with the kept token; it is not asked again.
    browser.refresh()
    wait_state(browser, "till-1", "ready")
    assert not browser.find_element(By.ID, "token-dialog").is_displayed()
    # The one request without the token is the browser's only complaint.
    assert all("401" in e for e in console_errors(browser))


def test_a_step_the_register_refused_is_marked_and_stops_the_receipt(one_register, browser):
    sim, daemon = one_register
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    # An article never programmed, without a price: the register answers "not found".
    browser.find_element(By.ID, "add-article").click()
    line = browser.find_elements(By.CSS_SELECTOR, "#receipt-lines li")[-1]
    fill(browser, "[name=article]", "999", line)
    fill(browser, "[name=quantity]", "1", line)
    browser.find_element(By.ID, "receipt-send").click()
    state = browser.find_element(By.ID, "receipt-state")
    wait(browser, lambda d: state.text.endswith(": stopped"), what="the receipt to stop")
    marks = browser.execute_script(
        "return [...document.querySelectorAll('#receipt-steps li')].map((e) => "
        "[e.dataset.state, getComputedStyle(e, '::marker').content])")
    assert marks[:3] == [["answered", '"✓ "'], ["refused", '"✗ "'], ["skipped", "normal"]], marks
    assert "S0.B4" in texts(browser, "#receipt-steps li")[1]
    assert sim.sales() == 0
    assert console_errors(browser) == []


def test_an_offline_register_shows_why_and_is_retried_from_the_page(folder, start_sim, start_daemon, browser):
    link = folder / "late.port"
    daemon = start_daemon({"late": link}, wait_ready=False)
    open_console(browser, daemon)
    wait_state(browser, "late", "offline")
    # Its port does not open yet; once its pause is long, the register comes and the
    # button opens it well before the service would have tried again.
    deadline = time.monotonic() + 30
    while (daemon.get("/v1/registers/late").json["next_attempt"] or 0) - time.time() < 3:
        assert time.monotonic() < deadline, "no long pause before the next attempt"
        time.sleep(0.05)
    row = '#registers tr[data-register="late"]'
    wait(browser, lambda d: "next try" in "".join(texts(d, row + " [data-field=offline]")), what="the next try")
    assert "does not open" in texts(browser, row + " .reason")[0]
    start_sim("late")
    next_attempt = daemon.get("/v1/registers/late").json["next_attempt"]
    browser.find_element(By.CSS_SELECTOR, row + " button.reopen").click()
    wait_state(browser, "late", "ready", timeout=next_attempt - time.time() - 0.5)
    assert texts(browser, row + " [data-field=offline]") == [""]
    assert console_errors(browser) == []


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def requests_sent(driver) -> list[tuple[str, dict]]:
    """The paths and headers of the requests the page sent since the last look."""
    sent = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            request = message["params"]["request"]
            sent.append((re.sub(r"^https?://[^/]+", "", request["url"]), request["headers"]))
    return sent


def test_the_live_feed_comes_back_with_its_last_id_and_reloads_after_a_restart(start_sim, start_daemon, browser):
    sim = start_sim("till-1")
    port = free_port()
    daemon = start_daemon({"till-1": sim.link}, listen=f"127.0.0.1:{port}")
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    daemon.call("till-1", "GetDateTime", ["1"])
    wait(browser, lambda d: "GetDateTime" in "".join(texts(d, "#journal tbody")), what="the call in the journal")
    first = [headers for path, headers in requests_sent(browser) if path == "/v1/events"]
    assert len(first) == 1 and "Last-Event-ID" not in first[0]

    daemon.stop()
    wait(browser, lambda d: "Live" not in d.find_element(By.ID, "connection").text, what="the feed to drop")
    daemon = start_daemon({"till-1": sim.link}, listen=f"127.0.0.1:{port}")
    wait(browser, lambda d: "Live" in d.find_element(By.ID, "connection").text, what="the feed to come back")
    wait_state(browser, "till-1", "ready")
    # It came back with the id it had seen; the restarted service, which does not hold the
    # events after it, told it to reload, and it loaded the journal anew (no event since
    # names a batch, which is what else loads it).
    sent: list[tuple[str, dict]] = []
    deadline = time.monotonic() + 10
    while True:
        sent += requests_sent(browser)
        again = [i for i, (path, _) in enumerate(sent) if path == "/v1/events"]
        if again and any(path.startswith("/v1/journal") for path, _ in sent[again[-1]:]):
            break
        assert time.monotonic() < deadline, sent
        time.sleep(0.2)
    ids = {sent[i][1].get("Last-Event-ID") for i in again}
    assert len(ids) == 1 and ids.pop().isdigit()


def documented_clients() -> dict[str, str]:
    """The browser clients docs/service.md shows for the event feed, without their example call."""
    text = (Path(__file__).resolve().parents[2] / "docs" / "service.md").read_text()
    section = text[text.index("### GET /v1/events"):text.index("### GET / (the console)")]
    blocks = re.findall(r"```js\n(.*?)```", section, re.S)
    assert len(blocks) == 2
    return dict(zip(["fetch", "EventSource"], (re.sub(r"^follow\(.*$", "", b, flags=re.M) for b in blocks)))


@pytest.mark.parametrize("client", ["fetch", "EventSource"])
def test_the_documented_browser_client_misses_no_end_across_a_restart(start_sim, start_daemon, browser, client):
    sim = start_sim("till-1")
    port = free_port()
    daemon = start_daemon({"till-1": sim.link}, listen=f"127.0.0.1:{port}")
    browser.get(f"http://127.0.0.1:{port}/healthz")  # a page of the service's origin
    handlers = "{reload: async () => { seen.reloads++; }, on: (type, d) => { if (type === 'batch') seen.ends.push(d.batch); }}"
    follow = (f"follow(location.origin, '', {handlers});" if client == "fetch"
              else f"follow(location.origin + '/v1/events', {handlers});")
    browser.execute_script("window.seen = {reloads: 0, ends: []};\n" + documented_clients()[client] + follow)
    seen = lambda: browser.execute_script("return window.seen")  # noqa: E731

    def batch_end_seen():
        r = daemon.post("/v1/registers/till-1/batches?wait=20000", {"calls": [{"name": "GetDateTime", "args": ["1"]}]})
        assert r.status == 200 and r.json["state"] == "done", r
        wait(browser, lambda d: r.json["id"] in seen()["ends"], what=f"the end of batch {r.json['id']}")

    wait(browser, lambda d: seen()["reloads"] == 1, what="the first load")
    batch_end_seen()
    daemon.stop()
    daemon = start_daemon({"till-1": sim.link}, listen=f"127.0.0.1:{port}")
    # Back with the id from before the restart: a reset, so it loads again; then live.
    wait(browser, lambda d: seen()["reloads"] == 2, what="the reload after the restart")
    batch_end_seen()
    assert seen()["reloads"] == 2
