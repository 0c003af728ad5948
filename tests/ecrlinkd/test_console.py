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
# ecrsim's register profile: its calls, flags and actions in English and Russian.
PROFILE = Path(__file__).resolve().parents[2] / "tools" / "ecrsim" / "profile.json"


def with_profile(*extra: str) -> list[str]:
    return ["--profile", str(PROFILE), *extra]


def profile_label(call: str, language: str = "en") -> str:
    return json.loads(PROFILE.read_text())["calls"][call]["label"][language]


def chromium(lang: str = "en-GB", width: int = 1400):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # --lang sets navigator.languages; the accept-lang preference keeps it so in headless runs.
    options.add_experimental_option("prefs", {"intl.accept_languages": lang})
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                f"--window-size={width},1000", f"--lang={lang}", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-domain-reliability",
                f"--host-resolver-rules=MAP {OFF_LOOPBACK_NAME} 127.0.0.1, MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.implicitly_wait(0)
    return driver


@pytest.fixture
def browser():
    driver = chromium()
    yield driver
    driver.quit()


@pytest.fixture
def russian_browser():
    driver = chromium("ru")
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


def confirmation(driver) -> dict:
    """The confirmation dialog once it is open: its title, text and whether an id is to be typed."""
    wait(driver, lambda d: d.find_element(By.ID, "confirm-dialog").is_displayed(), what="the confirmation")
    return {"title": driver.find_element(By.ID, "confirm-title").text,
            "text": driver.find_element(By.ID, "confirm-text").text,
            "typed": driver.find_element(By.ID, "confirm-typed-row").is_displayed()}


def confirm(driver, typed: str | None = None) -> dict:
    asked = confirmation(driver)
    if typed is not None:
        fill(driver, "#confirm-typed", typed)
    driver.find_element(By.ID, "confirm-ok").click()
    wait(driver, lambda d: not d.find_element(By.ID, "confirm-dialog").is_displayed(), what="the dialog to close")
    return asked


def cancel(driver) -> dict:
    asked = confirmation(driver)
    driver.find_element(By.ID, "confirm-cancel").click()
    wait(driver, lambda d: not d.find_element(By.ID, "confirm-dialog").is_displayed(), what="the dialog to close")
    return asked


def posts(driver) -> list[str]:
    """The paths of the API POSTs the page sent since the last look."""
    sent = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent" and message["params"]["request"]["method"] == "POST":
            sent.append(re.sub(r"^https?://[^/]+", "", message["params"]["request"]["url"]))
    return sent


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
    daemon = start_daemon({"till-1": one.link, "till-2": two.link}, with_profile("--probe-interval", "1"))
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
    # The answer in words, its fields by the profile's labels.
    outcome = browser.find_element(By.ID, "call-outcome").text
    assert outcome.startswith("✓ " + profile_label("GetDateTime") + ": answered") and "Date: " + date in outcome
    shot(browser, "call-view", "call")

    # A receipt with a sale by article and one with a text that looks like markup: it is
    # printed as text and shown as text.
    Select(browser.find_element(By.ID, "receipt-register")).select_by_value("till-1")
    assert browser.find_element(By.ID, "receipt-password").get_attribute("value") == ""
    fill(browser, "#receipt-password", "1")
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
    assert [s.split(":")[0] for s in steps] == [profile_label(c) for c in (
        "OpenFiscalReceipt", "SellItem", "PrintFiscalText", "SellItem", "Total", "CloseFiscalReceipt")]
    assert all("✓ answered" in s for s in steps), steps
    shot(browser, "receipt-view", "receipt")
    assert one.receipts() == 1 and one.sales() == 2 and two.receipts() == 0
    assert "Чай <b>x</b>" in one.tape()
    assert browser.find_elements(By.CSS_SELECTOR, "#receipt-steps b") == []

    # The journal has both registers; the filter keeps one.
    journal = lambda: "".join(texts(browser, "#journal tbody"))  # noqa: E731
    close = profile_label("CloseFiscalReceipt")
    wait(browser, lambda d: close in journal(), what="the receipt in the journal")
    Select(browser.find_element(By.ID, "journal-register")).select_by_value("till-2")
    wait(browser, lambda d: close not in journal(), what="the register filter")
    registers = set(texts(browser, "#journal tbody td:nth-child(3)"))
    assert registers == {"till-2"}
    Select(browser.find_element(By.ID, "journal-register")).select_by_value("")
    Select(browser.find_element(By.ID, "journal-outcome")).select_by_value("answered")
    wait(browser, lambda d: close in journal(), what="the outcome filter")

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
    rejected = browser.find_element(By.ID, "token-rejected")
    assert not rejected.is_displayed()  # none was given yet: nothing was refused
    shot(browser, "token-dialog", "token")
    # The dialog has the focus: the token is typed and sent with Enter alone. A wrong one
    # is asked again, saying that it was not accepted.
    browser.switch_to.active_element.send_keys("wrong-token-0123456789" + Keys.ENTER)
    wait(browser, lambda d: d.execute_script(
        "return document.getElementById('token-dialog').open && sessionStorage.length === 0 && "
        "document.getElementById('token-input').value === ''"), what="the token asked again")
    wait(browser, lambda d: rejected.is_displayed(), what="the wrong token's message")
    assert "not accepted" in rejected.text
    shot(browser, "token-dialog", "token-rejected")
    browser.switch_to.active_element.send_keys("s3cret-token-0123456789" + Keys.ENTER)
    wait_state(browser, "till-1", "ready")
    assert not browser.find_element(By.ID, "token-dialog").is_displayed()
    storage = browser.execute_script("return [JSON.stringify(sessionStorage), JSON.stringify(localStorage), "
                                     "document.cookie, location.href]")
    assert json.loads(storage[0]) == {"ecrlinkd.token": "s3cret-token-0123456789"}
    assert "s3cret" not in storage[1] + storage[2] + storage[3]
    # A call with its Idempotency-Key goes through with the token. Without a profile it
    # may change the register, so it is confirmed first.
    Select(browser.find_element(By.ID, "call-name")).select_by_value("OpenDrawer")
    fill(browser, "#arg-s1", "1")
    browser.find_element(By.ID, "call-send").click()
    confirm(browser)
    wait(browser, lambda d: "Outcome" in d.find_element(By.ID, "call-result").text, what="the OpenDrawer answer")
    assert "HTTP 200" in browser.find_element(By.ID, "call-result").text
    assert sim.tape().count("(cash drawer opened)") == 1
    # A reload in the same tab goes on with the kept token; it is not asked again.
    browser.refresh()
    wait_state(browser, "till-1", "ready")
    assert not browser.find_element(By.ID, "token-dialog").is_displayed()
    # The one request without the token is the browser's only complaint.
    assert all("401" in e for e in console_errors(browser))


def test_a_refused_sale_is_marked_and_the_receipt_left_open_is_cancelled_from_its_card(start_sim, start_daemon,
                                                                                       browser):
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, with_profile())
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    # An article never programmed, without a price: the register answers "not found".
    fill(browser, "#receipt-password", "1")
    browser.find_element(By.ID, "add-article").click()
    line = browser.find_elements(By.CSS_SELECTOR, "#receipt-lines li")[-1]
    fill(browser, "[name=article]", "999", line)
    fill(browser, "[name=quantity]", "1", line)
    browser.find_element(By.ID, "receipt-send").click()
    state = browser.find_element(By.ID, "receipt-state")
    wait(browser, lambda d: state.text.endswith(": stopped"), what="the receipt to stop")
    outcomes = browser.execute_script(
        "return [...document.querySelectorAll('#receipt-steps li')].map((e) => e.dataset.outcome)")
    assert outcomes[:3] == ["answered", "refused", "skipped"], outcomes
    # Each line's mark is in its words, once (the list's own marker adds none).
    lines = texts(browser, "#receipt-steps li")
    assert [line.count("✓") + line.count("✗") for line in lines[:2]] == [1, 1], lines
    # The refusal in the profile's words, not as a flag code.
    assert "✗ refused by the register: Not found" in texts(browser, "#receipt-steps li")[1]
    assert sim.sales() == 0

    # The receipt is still open on the register: the card says so and offers to cancel it.
    card = browser.find_element(By.ID, "receipt-open")
    assert card.is_displayed() and "left open" in card.text
    cancel_button = browser.find_element(By.ID, "receipt-cancel")
    assert cancel_button.text == "Cancel the open receipt"
    shot(browser, "receipt-view", "receipt-left-open")
    # Asked first (the profile's words), then it runs once.
    cancel_button.click()
    asked = confirm(browser)
    assert "void" in asked["text"] and not asked["typed"]
    result = browser.find_element(By.ID, "receipt-cancel-result")
    wait(browser, lambda d: result.text.startswith("✓"), what="the cancel's answer")
    assert "Cancel the open receipt: answered" in result.text
    assert sim.tape().count("*** CANCELLED ***") == 1
    assert not cancel_button.is_displayed()
    # A receipt that closed leaves nothing open.
    line = browser.find_elements(By.CSS_SELECTOR, "#receipt-lines li")[-1]
    fill(browser, "[name=price]", "2.00", line)
    browser.find_element(By.ID, "receipt-send").click()
    wait(browser, lambda d: state.text.endswith(": done"), what="the second receipt")
    assert not card.is_displayed() and sim.receipts() == 2
    assert console_errors(browser) == []


@pytest.mark.parametrize("how", ["never there", "stopped"])
def test_an_offline_register_shows_why_and_is_retried_from_the_page(folder, start_sim, start_daemon, browser, how):
    link = folder / "late.port"
    if how == "stopped":
        # A register that answered, then went dead: its idle probe finds it.
        sim = start_sim("late")
        daemon = start_daemon({"late": sim.link}, with_profile("--probe-interval", "1"))
        open_console(browser, daemon)
        wait_state(browser, "late", "ready")
        sim.stop()
    else:
        daemon = start_daemon({"late": link}, with_profile(), wait_ready=False)
        open_console(browser, daemon)
    wait_state(browser, "late", "offline")
    # Its port does not open (now); once its pause is long, the register comes and the
    # button opens it well before the service would have tried again.
    deadline = time.monotonic() + 30
    while (daemon.get("/v1/registers/late").json["next_attempt"] or 0) - time.time() < 3:
        assert time.monotonic() < deadline, "no long pause before the next attempt"
        time.sleep(0.05)
    row = '#registers tr[data-register="late"]'
    wait(browser, lambda d: "next try" in "".join(texts(d, row + " [data-field=offline]")), what="the next try")
    assert re.search(r"does not open|no answer since", texts(browser, row + " .reason")[0])
    shot(browser, "registers-view", "register-offline")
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
    # While the service cannot be reached a banner says so, and the register's state is
    # unknown rather than the "ready" it had; it stays so through the page's retries.
    banner = browser.find_element(By.ID, "service-down")
    wait(browser, lambda d: banner.is_displayed(), what="the banner")
    wait_state(browser, "till-1", "unknown")
    time.sleep(3)
    assert banner.is_displayed() and state_of(browser, "till-1") == "unknown"
    shot(browser, "service-down", "service-down")
    shot(browser, "registers-view", "registers-unknown")
    daemon = start_daemon({"till-1": sim.link}, listen=f"127.0.0.1:{port}")
    wait(browser, lambda d: "Live" in d.find_element(By.ID, "connection").text, what="the feed to come back")
    wait_state(browser, "till-1", "ready")
    assert not banner.is_displayed()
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


def z_reports(sim) -> int:
    return sim.tape().count("Z REPORT")


def test_the_profiles_actions_ask_as_they_say_and_the_z_report_needs_the_registers_id(one_register_with_profile,
                                                                                     browser):
    sim, daemon = one_register_with_profile
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    labels = [b.text for b in browser.find_elements(By.CSS_SELECTOR, "#actions button")]
    assert labels == ["X report", "Z report", "Cancel the open receipt", "Open the drawer", "Set the clock",
                      "Test print", "Read the status"]
    shot(browser, "tools-view", "actions")
    button = lambda action: browser.find_element(By.CSS_SELECTOR, f'#actions [data-action="{action}"]')  # noqa: E731
    result = browser.find_element(By.ID, "action-result")

    # The X report's call is the Z report's too, and the profile guards that call for Try
    # a call; the X report action closes nothing and says nothing of a guard: it runs at
    # once. Its answer is told in words.
    button("x-report").click()
    wait(browser, lambda d: result.text.startswith("✓ X report: answered"), what="the X report")
    assert not browser.find_element(By.ID, "confirm-dialog").is_displayed()
    assert "Day number: " in result.text and "X REPORT" in sim.tape()
    # Read the status has nothing to guard: it runs at once.
    button("read-status").click()
    wait(browser, lambda d: result.text.startswith("✓ Read the status: answered"), what="the status read")
    assert not browser.find_element(By.ID, "confirm-dialog").is_displayed()

    # The Z report says what it does and waits for the register's id; cancelled, nothing
    # is sent.
    posts(browser)
    button("z-report").click()
    asked = cancel(browser)
    assert asked["title"] == "Z report on till-1" and "closes the fiscal day" in asked["text"] and asked["typed"]
    assert not any("/calls/" in p for p in posts(browser)) and z_reports(sim) == 0

    button("z-report").click()
    confirmation(browser)
    ok = browser.find_element(By.ID, "confirm-ok")
    for typed, works in [("", False), ("till-2", False), ("till-", False), ("till-1", True)]:
        fill(browser, "#confirm-typed", typed)
        assert ok.is_enabled() == works, typed
    shot(browser, "confirm-dialog", "confirm-z-report")
    ok.click()
    wait(browser, lambda d: result.text.startswith("✓ Z report: answered"), what="the Z report")
    assert z_reports(sim) == 1

    # A second press is a second confirmation and a new request, not a replay of the first.
    button("z-report").click()
    confirm(browser, typed="till-1")
    wait(browser, lambda d: z_reports(sim) == 2, what="the second Z report")
    # (the journal keeps the arguments in the call's order: s1, i1)
    z_batches = [e["batch"] for e in daemon.get("/v1/journal").json if e["name"] == "DoZXReport" and e["args"][1] == 0]
    assert len(z_batches) == 2 and len(set(z_batches)) == 2

    # The drawer asks, without an id; the test print is one batch of three calls.
    button("open-drawer").click()
    assert not confirm(browser)["typed"]
    wait(browser, lambda d: "(cash drawer opened)" in sim.tape(), what="the drawer")
    button("test-print").click()
    wait(browser, lambda d: result.text.startswith("✓ Test print: done"), what="the test print")
    assert len(texts(browser, "#action-steps li")) == 3 and "TEST PRINT" in sim.tape()
    test_prints = {e["batch"] for e in daemon.get("/v1/journal").json if e["name"] == "PrintText"}
    assert len(test_prints) == 1

    # Refused by the register (a report while a receipt is open): said so, in its words.
    assert daemon.call("till-1", "OpenFiscalReceipt", ["1", 1, 0, 0]).status == 200
    button("x-report").click()
    wait(browser, lambda d: result.text.startswith("✗ X report: refused by the register"), what="the refusal")
    assert "Not possible now" in result.text
    # The refusal's 422 is the browser's only complaint.
    assert all("status of 422" in e for e in console_errors(browser))


@pytest.fixture
def one_register_with_profile(start_sim, start_daemon):
    sim = start_sim("till-1")
    return sim, start_daemon({"till-1": sim.link}, with_profile())


def test_the_identity_and_the_clock_against_this_computers_are_shown_and_the_clock_set(one_register_with_profile,
                                                                                      browser):
    sim, daemon = one_register_with_profile
    assert daemon.call("till-1", "SetFiscalNumber", ["1", "FN-0042"]).status == 200
    # The register's clock an hour and a half behind this computer's.
    behind = time.localtime(time.time() - 5400)
    assert daemon.call("till-1", "SetDateTime", ["1", time.strftime("%d.%m.%y", behind),
                                                 time.strftime("%H:%M:%S", behind)]).status == 200
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    browser.find_element(By.ID, "read-identity").click()
    # The difference as the page shows it, read at one moment (the panel is redrawn).
    difference = lambda: browser.execute_script(  # noqa: E731
        "const e = document.querySelector('#clock dd[data-seconds]'); return e && [Number(e.dataset.seconds), e.textContent]")
    wait(browser, lambda d: difference(), what="the clock")
    facts = dict(zip(texts(browser, "#identity dt"), texts(browser, "#identity dd")))
    assert facts["Serial number"] == "SIM00000001" and facts["Fiscal number"] == "FN-0042"
    seconds, words = difference()
    assert -5400 - 5 <= seconds <= -5400 + 5
    assert re.fullmatch(r"1 h (29|30) min \d+ s behind this computer", words), words
    shot(browser, "tools-view", "identity-and-clock")

    # Set clock asks, then sets the register's clock from this computer's and reads it again.
    browser.find_element(By.ID, "clock-set").click()
    assert "clock" in confirm(browser)["text"]
    wait(browser, lambda d: (difference() or [99])[0] in (-1, 0, 1), what="the clock set")
    date, _ = daemon.call("till-1", "GetDateTime", ["1"]).json["fields"]
    assert date == time.strftime("%d.%m.%y")
    assert "in step" in difference()[1]
    assert console_errors(browser) == []


def test_the_services_facts_are_shown_as_far_as_it_gives_them(one_register_with_profile, browser):
    _, daemon = one_register_with_profile
    open_console(browser, daemon)
    facts = lambda: dict(zip(texts(browser, "#service-facts dt"), texts(browser, "#service-facts dd")))  # noqa: E731
    wait(browser, lambda d: "Version" in facts(), what="the service's facts")
    given = daemon.get("/v1/service").json
    shown = facts()
    assert shown["Version"] == given["version"]
    # The profile's path as the service gives it (a Windows path under Wine).
    assert given["profile"]["path"] in shown["Register profile"]
    assert "ecrsim, the virtual register" in shown["Register profile"]
    # What this service gives is shown; what it does not is said to be missing, never made up.
    for member, term in [("listen", "Listening on"), ("origins", "Allowed origins")]:
        if member in given:
            assert shown[term] == (", ".join(given[member]) if isinstance(given[member], list) else given[member]) \
                or given[member] == [], (member, shown[term])
        else:
            assert shown[term] == "not reported by this service"
    if "journal" in given:
        assert shown["Journal"].startswith(given["journal"]["path"])
    shot(browser, "service-view", "service")
    assert console_errors(browser) == []


def test_the_service_panel_says_where_shipping_to_the_central_journal_stands(postgres, start_sim, start_daemon,
                                                                              browser):
    # The central database is reached but has no schema yet: it refuses the first shipment.
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--upstream", postgres.url, "--upstream-password-file",
                                                 str(postgres.password_file), "--site", "store-1"])
    open_console(browser, daemon)
    shown = lambda: dict(zip(texts(browser, "#service-facts dt"),  # noqa: E731
                             texts(browser, "#service-facts dd"))).get("Central journal", "")
    wait(browser, lambda d: shown() == f"up; nothing waiting; site store-1, to {postgres.url}", what="shipping up")
    assert daemon.call("till-1", "GetDateTime", ["1"]).status == 200
    wait(browser, lambda d: shown().startswith("down: ") and " rows waiting, the oldest change for " in shown(),
         timeout=30, what="shipping down")
    assert "month_partitions" in shown() and postgres.password not in shown()
    assert console_errors(browser) == []


def choose_call(driver, name: str) -> None:
    Select(driver.find_element(By.ID, "call-name")).select_by_value(name)


# A field the page refuses, and what it says; nothing is sent for any of them.
REFUSED_FIELDS = [
    ("SaleArticle", {"i1": "1", "x1": "4,20"}, "x1", "«4,20» is not an amount; write it as 4.20"),
    ("SaleArticle", {"i1": "1", "x1": "4.205"}, "x1", "at most 2 decimals"),
    ("SaleArticle", {"i1": "1", "x1": "-1"}, "x1", "at least 0"),
    ("SaleArticle", {"i1": "one"}, "i1", "«one» is not a whole number"),
    ("SaleArticle", {"i1": "2147483648"}, "i1", "at most 2147483647"),
    ("GetHeaderFooter", {"i1": "17"}, "i1", "at most 16"),
    ("SetDateTime", {"s2": "1.1.26"}, "s2", "at least 8 characters"),
    ("PrintFiscalText", {"s2": "Tea 日本"}, "s2", "«日», which the register's code page (Windows-1251) cannot hold"),
    ("PrintFiscalText", {"s2": "a;b"}, "s2", "«;», which separates the fields on the line"),
    ("PrintFiscalText", {"s2": "a\tb"}, "s2", "a control character (U+0009)"),
]


def test_fields_are_checked_in_the_page_before_anything_is_sent(one_register_with_profile, browser):
    sim, daemon = one_register_with_profile
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    error = browser.find_element(By.ID, "call-error")
    posts(browser)
    for call, fills, field, message in REFUSED_FIELDS:
        choose_call(browser, call)
        for name, value in fills.items():
            # A control character cannot be typed into a field: it is put there as pasted text would be.
            browser.execute_script("document.getElementById(arguments[0]).value = arguments[1]", f"arg-{name}", value)
        browser.find_element(By.ID, "call-send").click()
        wait(browser, lambda d: message in error.text, what=f"the refusal of {call} {fills}: {message}")
        assert browser.find_element(By.ID, f"arg-{field}").get_attribute("aria-invalid") == "true"
        assert browser.switch_to.active_element.get_attribute("id") == f"arg-{field}"
        assert posts(browser) == [], (call, fills)
    shot(browser, "call-view", "call-refused-field")

    # The receipt builder checks its fields the same way, the password first (never filled in).
    state = browser.find_element(By.ID, "receipt-state")
    browser.find_element(By.ID, "add-text").click()
    line = browser.find_elements(By.CSS_SELECTOR, "#receipt-lines li")[-1]
    fill(browser, "[name=text]", "Tea ✓", line)
    fill(browser, "[name=price]", "1.00", line)
    for fix, said in [(None, "Operator number: must be given"), (("#receipt-password", "1"), "Windows-1251"),
                      (("[name=text]", "Tea"), None)]:
        if fix:
            fill(browser, fix[0], fix[1], line if fix[0].startswith("[") else None)
        if said is None:
            break
        browser.find_element(By.ID, "receipt-send").click()
        wait(browser, lambda d: said in state.text, what=f"the receipt refused: {said}")
        assert state.text.startswith("Not sent: ") and posts(browser) == []
    browser.find_element(By.ID, "add-payment").click()
    payment = browser.find_elements(By.CSS_SELECTOR, "#receipt-payments li")[-1]
    # The payment kinds are the profile's.
    assert [o.text for o in Select(payment.find_element(By.NAME, "kind")).options] == ["Cash", "Card"]
    fill(browser, "[name=amount]", "1,00", payment)
    browser.find_element(By.ID, "receipt-send").click()
    wait(browser, lambda d: "not an amount" in state.text, what="the payment refused")
    fill(browser, "[name=amount]", "1.00", payment)
    browser.find_element(By.ID, "receipt-send").click()
    wait(browser, lambda d: state.text.endswith(": done"), what="the receipt")
    assert sim.receipts() == 1 and "Tea" in sim.tape()
    assert console_errors(browser) == []


def test_try_a_call_lists_calls_by_what_they_do_and_asks_before_any_that_is_not_a_read(one_register_with_profile,
                                                                                     browser):
    sim, daemon = one_register_with_profile
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    groups = dict(browser.execute_script(
        "return [...document.querySelectorAll('#call-name optgroup')]"
        ".map((g) => [g.label, [...g.children].map((o) => o.value)])"))
    assert list(groups) == ["Reads (change nothing)", "Changes the register", "Dangerous (asks first)",
                            "Not described: may change the register"]
    assert "GetDateTime" in groups["Reads (change nothing)"] and "SellItem" in groups["Changes the register"]
    assert {"DoZXReport", "FiscalClosure", "OperationCancel"} <= set(groups["Dangerous (asks first)"])
    option = browser.find_element(By.CSS_SELECTOR, '#call-name option[value="DoZXReport"]')
    assert option.text == "Z or X report (DoZXReport)"
    # Parameters by their labels; named values are a choice.
    choose_call(browser, "DoZXReport")
    assert texts(browser, "#call-args label") == ["Operator or password", "Report"]
    assert [o.text for o in Select(browser.find_element(By.ID, "arg-i1")).options] == [
        "Z report: closes the fiscal day (0)", "X report: only shows the day (1)"]
    shot(browser, "call-view", "call-dangerous")

    cases = [  # call, arguments, what is asked (None: nothing), whether the id is typed
        ("SetHeaderFooter", {"i1": "3", "s2": "WELCOME"}, "changes the register", False),
        ("DoZXReport", {"s1": "1"}, "closes the fiscal day", True),
        (groups["Not described: may change the register"][0], {}, "not described by the register profile", False),
    ]
    posts(browser)
    for call, fills, asked, typed in cases:
        choose_call(browser, call)
        for name, value in fills.items():
            fill(browser, f"#arg-{name}", value)
        for field in browser.find_elements(By.CSS_SELECTOR, "#call-args input"):
            if not field.get_attribute("value"):
                field.send_keys("1")
        browser.find_element(By.ID, "call-send").click()
        got = cancel(browser)
        assert asked in got["text"] and got["typed"] == typed, (call, got)
        assert posts(browser) == [] and browser.find_element(By.ID, "call-error").text == "Not sent: cancelled."
    # Confirmed, the change runs once.
    choose_call(browser, "SetHeaderFooter")
    fill(browser, "#arg-s1", "1")
    fill(browser, "#arg-i1", "3")
    fill(browser, "#arg-s2", "WELCOME")
    browser.find_element(By.ID, "call-send").click()
    confirm(browser)
    wait(browser, lambda d: d.find_element(By.ID, "call-outcome").text.startswith("✓"), what="the header line")
    assert daemon.call("till-1", "GetHeaderFooter", ["1", 3]).json["fields"][0] == "WELCOME"
    assert console_errors(browser) == []


def test_without_a_profile_every_call_asks_unless_the_operator_listed_it_as_a_read(one_register, browser):
    _, daemon = one_register
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    choose_call(browser, "GetDateTime")
    fill(browser, "#arg-s1", "1")
    browser.find_element(By.ID, "call-send").click()
    assert "not on this browser's list of calls that only read" in cancel(browser)["text"]
    # Listed as a read, it goes at once; the list stays in this browser.
    browser.find_element(By.ID, "call-reads").click()
    assert browser.execute_script("return localStorage.getItem('ecrlinkd.reads')") == '["GetDateTime"]'
    browser.find_element(By.ID, "call-send").click()
    wait(browser, lambda d: d.find_element(By.ID, "call-outcome").text.startswith("✓ GetDateTime: answered"),
         what="the read")
    assert not browser.find_element(By.ID, "confirm-dialog").is_displayed()
    browser.refresh()
    wait_state(browser, "till-1", "ready")
    choose_call(browser, "GetDateTime")
    assert browser.find_element(By.ID, "call-reads").is_selected()
    assert browser.find_element(By.ID, "call-kind").text == "Reads (change nothing)"
    # Without a profile the page has no actions, and says where they come from.
    assert "--profile" in browser.find_element(By.ID, "actions").text
    assert console_errors(browser) == []


def test_a_russian_browser_gets_the_profiles_russian_and_its_comma_amounts_are_sent_as_numbers(
        one_register_with_profile, russian_browser):
    sim, daemon = one_register_with_profile
    browser = russian_browser
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    assert browser.find_element(By.CSS_SELECTOR, '#call-name option[value="GetDateTime"]').text == \
        "Прочитать дату и время (GetDateTime)"
    assert browser.find_element(By.CSS_SELECTOR, '#actions [data-action="z-report"]').text == "Z-отчёт"
    # Dates as Russian writes them.
    last_answer = browser.find_element(By.CSS_SELECTOR, '#registers tr[data-register="till-1"] td:nth-child(6)')
    assert re.match(r"\d{2}\.\d{2}\.\d{4}, \d{2}:\d{2}:\d{2}$", last_answer.text), last_answer.text

    fill(browser, "#receipt-password", "1")
    browser.find_element(By.ID, "add-text").click()
    line = browser.find_elements(By.CSS_SELECTOR, "#receipt-lines li")[-1]
    assert texts(browser, "#receipt-lines li [data-from]") == ["Текст", "Код товара", "Количество", "Цена"]
    fill(browser, "[name=text]", "Чай", line)
    fill(browser, "[name=quantity]", "1,5", line)
    fill(browser, "[name=price]", "4,20", line)
    browser.find_element(By.ID, "add-payment").click()
    payment = browser.find_elements(By.CSS_SELECTOR, "#receipt-payments li")[-1]
    assert [o.text for o in Select(payment.find_element(By.NAME, "kind")).options] == ["Наличные", "Карта"]
    fill(browser, "[name=amount]", "10,00", payment)
    shot(browser, "receipt-view", "receipt-russian")
    browser.find_element(By.ID, "receipt-send").click()
    state = browser.find_element(By.ID, "receipt-state")
    wait(browser, lambda d: state.text.endswith(": done"), what="the receipt")
    sent = {e["name"]: e["args"] for e in daemon.get("/v1/journal").json}
    assert sent["SellItem"][2:] == ["1.5", "4.20"] and sent["Total"][2] == 10
    assert re.search(r"1\.500 x 4\.20 +=6\.30", sim.tape()) and "Чай" in sim.tape()
    assert console_errors(browser) == []


@pytest.mark.parametrize("width", [360, 1400])
def test_the_page_fits_its_width_without_scrolling_sideways(start_sim, start_daemon, browser, width):
    one, two = start_sim("till-1"), start_sim("till-2")
    daemon = start_daemon({"till-1": one.link, "till-2": two.link}, with_profile())
    browser.set_window_size(width, 1000)
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    assert browser.execute_script("return window.innerWidth") == width
    # Filled as in use: the identity and clock read, a call answered, a receipt left open.
    browser.find_element(By.ID, "read-identity").click()
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#clock dd[data-seconds]"), what="the clock")
    fill(browser, "#arg-s1", "1")
    browser.find_element(By.ID, "call-send").click()
    wait(browser, lambda d: d.find_element(By.ID, "call-outcome").text.startswith("✓"), what="the call's answer")
    fill(browser, "#receipt-password", "1")
    browser.find_element(By.ID, "add-article").click()
    fill(browser, "#receipt-lines [name=article]", "999")
    browser.find_element(By.ID, "receipt-send").click()
    wait(browser, lambda d: d.find_element(By.ID, "receipt-open").is_displayed(), what="the receipt left open")
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#journal tbody tr"), what="the journal")
    assert browser.execute_script("return document.documentElement.scrollWidth <= window.innerWidth"), \
        browser.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
    # On a narrow screen each register is a card whose cells name their column.
    cards = browser.execute_script(
        "return getComputedStyle(document.querySelector('#registers thead')).display === 'none'")
    assert cards == (width < 600)
    if width < 600:
        assert texts(browser, '#registers tr[data-register="till-1"] [data-field=state]') == ["ready"]
        label = browser.execute_script("return getComputedStyle(document.querySelector("
                                       "'#registers tr[data-register=\"till-1\"] [data-field=state]'), '::before').content")
        assert label == '"State: "'
    for view in ("registers-view", "tools-view", "service-view", "call-view", "receipt-view"):
        shot(browser, view, f"{view.removesuffix('-view')}-{width}")
    assert console_errors(browser) == []


def test_an_action_of_the_profiles_own_is_a_button_and_its_clock_arguments_come_from_this_computer(
        folder, start_sim, start_daemon, browser):
    # A profile of only one action, of an id the console does not know: three calls, one
    # of them printing this computer's date and time.
    profile = folder / "stamp.json"
    profile.write_text(json.dumps({"format": 1, "register": {"label": "A till"}, "actions": {"stamp": {
        "label": {"en": "Print the date", "ru": "Напечатать дату"},
        "calls": [{"call": "OpenNonFiscalReceipt", "args": {"s1": "1"}},
                  {"call": "PrintText", "args": {"s1": "1", "s2": {"now": "STAMP %d.%m.%Y %H:%M"}}},
                  {"call": "CloseNonFiscalReceipt", "args": {"s1": "1"}}]}}}))
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, ["--profile", str(profile)])
    open_console(browser, daemon)
    wait_state(browser, "till-1", "ready")
    assert [b.text for b in browser.find_elements(By.CSS_SELECTOR, "#actions button")] == ["Print the date"]
    # Nothing to read for identity or clock in this profile: those panels are not offered.
    assert not browser.find_element(By.ID, "read-identity").is_displayed()
    before = time.time()
    browser.find_element(By.CSS_SELECTOR, '#actions [data-action="stamp"]').click()
    result = browser.find_element(By.ID, "action-result")
    wait(browser, lambda d: result.text.startswith("✓ Print the date: done"), what="the stamp")
    printed = re.search(r"STAMP (\d\d\.\d\d\.\d{4} \d\d:\d\d)", sim.tape()).group(1)
    assert printed in {time.strftime("%d.%m.%Y %H:%M", time.localtime(t)) for t in (before, time.time())}
    assert len({e["batch"] for e in daemon.get("/v1/journal").json}) == 1
    assert console_errors(browser) == []
