"""The console's journal in a real browser, against ecrsim with its register profile:
outcomes in the profile's words, the day's receipts, and a batch in doubt resolved by a
person. Screenshots as test_console.py takes them (CONSOLE_SCREENSHOTS)."""
import datetime
import json
import re
import time

import pytest

from conftest import ROOT, receipt
from test_console import browser, console_errors, open_console, requests_sent, shot, texts, wait  # noqa: F401
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

PROFILE = ROOT / "tools" / "ecrsim" / "profile.json"
BAD = "rgb(207, 34, 46)"  # --bad in console.css
OK = "rgb(26, 127, 55)"  # --ok
MUTED = "rgb(89, 99, 110)"  # --muted


def with_profile(start_sim, start_daemon, script=None):
    """One ecrsim and an ecrlinkd serving it as till-1 with ecrsim's profile."""
    sim = start_sim("till-1", script)
    return sim, start_daemon({"till-1": sim.link}, ["--profile", str(PROFILE)])


@pytest.fixture
def profiled(start_sim, start_daemon):
    return with_profile(start_sim, start_daemon)


def sale(items: list[tuple[int, str]], payment: list) -> list[dict]:
    """A receipt: open, a sale per (article, price), one payment (type, amount), close."""
    calls = [{"name": "OpenFiscalReceipt", "args": ["1", 1, 0, 0]}]
    calls += [{"name": "SellItem", "args": {"s1": "1", "i1": a, "s2": "1", "s3": p}} for a, p in items]
    return calls + [{"name": "Total", "args": ["1", *payment]}, {"name": "CloseFiscalReceipt", "args": ["1", 0]}]


def run_batch(daemon, calls) -> dict:
    r = daemon.post("/v1/registers/till-1/batches?wait=20000", {"calls": calls})
    assert r.status == 200, r
    return r.json


def receipt_rows(driver) -> dict[str, dict[str, str]]:
    """Each receipt's cells by field ("label|value"), by batch id in the page's order,
    read at one moment."""
    return dict(driver.execute_script("""
        const rows = [];
        for (const r of document.querySelectorAll('#receipts .receipt')) {
          const cells = {};
          for (const c of r.querySelectorAll('summary .cell'))
            cells[c.dataset.field] = c.querySelector('.cell-label').textContent + '|' + c.querySelector('.value').textContent;
          cells.text = r.textContent;
          rows.push([r.dataset.batch, cells]);
        }
        return rows;"""))


def drawn(driver, element) -> bool:
    """Whether the element has a box on the page (Selenium's own look misjudges <details>)."""
    return driver.execute_script("return arguments[0].checkVisibility()", element)


def show(driver, tab: str) -> None:
    driver.find_element(By.CSS_SELECTOR, f'#journal-tabs [data-tab="{tab}"]').click()


def choose_outcome(driver, value: str) -> None:
    Select(driver.find_element(By.ID, "journal-outcome")).select_by_value(value)


def fits(driver, width: int) -> None:
    """At this width, nothing of the journal reaches past the window's right edge."""
    driver.set_window_size(width, 1000)
    wait(driver, lambda d: d.execute_script("return window.innerWidth") <= width, what=f"the window at {width} px")
    over = driver.execute_script("""
        const right = innerWidth;
        return [...document.querySelectorAll('#journal-view, #journal-view *')]
          .filter((e) => e.getClientRects().length && e.getBoundingClientRect().right > right + 0.5)
          .map((e) => e.tagName + '.' + e.className + ' ' + e.getBoundingClientRect().right);""")
    assert over == [], (width, over)


def test_refusals_show_as_refused_in_the_profile_s_words_and_the_filter_finds_them(start_sim, start_daemon, browser):
    # The drawer NAKs every time: a call that failed, not refused.
    sim, daemon = with_profile(start_sim, start_daemon, "code 0x83: nak\n")
    assert daemon.call("till-1", "OpenDrawer", ["1"]).status == 502
    # A single call refused (no receipt is open: "Not possible now"), a receipt stopped by
    # a sale of an article never programmed ("Not found") after its Open answered, and a
    # call answered.
    single = daemon.call("till-1", "SellItem", ["1", 999, "1", ""])
    assert single.status == 422, single
    stopped = run_batch(daemon, sale([(999, "")], [0, 0]))
    assert stopped["state"] == "stopped"
    answered = daemon.call("till-1", "GetDateTime", ["1"]).json["batch"]

    open_console(browser, daemon)
    wait(browser, lambda d: len(receipt_rows(d)) == 4, what="the four batches")
    rows = receipt_rows(browser)
    assert rows[single.json["batch"]]["state"] == "State|✗ stopped"
    assert "refused by the register: Not possible now" in rows[single.json["batch"]]["text"]
    assert "refused by the register: Not found" in rows[stopped["id"]]["text"]
    assert texts(browser, f'.receipt[data-batch="{stopped["id"]}"] [data-field=state] .left-open') == ["receipt left open"]
    assert texts(browser, "#receipts [data-field=state] .left-open") == ["receipt left open"]
    assert rows[answered]["state"] == "State|✓ done"

    show(browser, "steps-panel")
    cases = [  # the filter's choice, the calls and outcome texts it keeps (newest first), their colour
        ("refused", [("Sell, quantity and price as text", "✗ refused by the register: Not found"),
                     ("Sell, quantity and price as text", "✗ refused by the register: Not possible now")], BAD),
        ("skipped", [("Close the fiscal receipt", "– not run"), ("Payment", "– not run")], MUTED),
        ("answered", [("Read the date and time", "✓ answered"), ("Open a fiscal receipt", "✓ answered")], OK),
        ("failed", [("Open the cash drawer", "✗ no answer, not run")], BAD),
    ]
    for choice, kept, colour in cases:
        choose_outcome(browser, choice)
        wait(browser, lambda d: [tuple(r) for r in d.execute_script(
            "return [...document.querySelectorAll('#journal tbody tr')].map((r) => [r.cells[4].textContent, r.cells[5].textContent])")]
            == kept, what=f"the outcome filter {choice}")
        colours = browser.execute_script("return [...document.querySelectorAll('#journal tbody tr td:nth-child(6)')]"
                                         ".map((c) => getComputedStyle(c).color)")
        assert colours == [colour] * len(kept), choice
    choose_outcome(browser, "refused")
    # The receipts view keeps the batches with a refused step, each in its words.
    show(browser, "receipts-panel")
    wait(browser, lambda d: set(receipt_rows(d)) == {single.json["batch"], stopped["id"]}, what="refused receipts")
    shot(browser, "journal-view", "journal-refused")
    assert sim.sales() == 0
    assert console_errors(browser) == []


def speak(driver, language: str) -> None:
    """The browser's language and locale from now on (headless Chromium ignores --lang)."""
    agent = driver.execute_script("return navigator.userAgent")
    driver.execute_cdp_cmd("Network.setUserAgentOverride", {"userAgent": agent, "acceptLanguage": f"{language},en"})
    driver.execute_cdp_cmd("Emulation.setLocaleOverride", {"locale": language})


LANGUAGES = {  # what ecrsim's profile and the browser's locale make of the same receipts
    "en-US": {"total": "Subtotal", "change": "Change", "cash": "Cash 5.00", "card": "Card 1.25",
              "amounts": ["2.50", "2.50", "1.25", "0.00"], "day": "3.75", "time": r"\d{1,2}:\d\d:\d\d [AP]M",
              "sale": "Sell, quantity and price as text", "answer": "Sum 2.50, Subtotal 2.50",
              "open": "Fiscal receipt open"},
    "ru-RU": {"total": "Промежуточный итог", "change": "Сдача", "cash": "Наличные 5,00", "card": "Карта 1,25",
              "amounts": ["2,50", "2,50", "1,25", "0,00"], "day": "3,75", "time": r"\d\d:\d\d:\d\d",
              "sale": "Продажа, количество и цена текстом", "answer": "Сумма 2.50, Промежуточный итог 2.50",
              "open": "Открыт фискальный чек"},
}


@pytest.mark.parametrize("language", LANGUAGES)
def test_the_day_s_receipts_with_total_payment_and_steps(profiled, browser, language):
    sim, daemon = profiled
    words = LANGUAGES[language]
    speak(browser, language)
    cash = run_batch(daemon, sale([(101, "2.50")], [0, 5.0]))
    card = run_batch(daemon, sale([(102, "0.75"), (103, "0.50")], [1, 1.25]))
    refused = run_batch(daemon, sale([(999, "")], [0, 0]))
    cancel = daemon.call("till-1", "OperationCancel", ["1", 0])  # what the refused receipt left open
    assert sim.receipts() == 3 and cancel.status == 200, cancel

    open_console(browser, daemon)
    wait(browser, lambda d: len(receipt_rows(d)) == 4, what="the day's receipts")
    rows = receipt_rows(browser)
    total, change = words["total"], words["change"]
    a = words["amounts"]
    expected = {  # field: label|value, as ecrsim's profile names them
        cash["id"]: {"total": f"{total}|{a[0]}", "payment": "Payment|" + words["cash"], "change": f"{change}|{a[1]}",
                     "steps": "Steps|4"},
        card["id"]: {"total": f"{total}|{a[2]}", "payment": "Payment|" + words["card"], "change": f"{change}|{a[3]}",
                     "steps": "Steps|5"},
        refused["id"]: {"total": "Total|—", "payment": "Payment|—", "steps": "Steps|4"},
    }
    for batch, cells in expected.items():
        assert {k: rows[batch][k] for k in cells} == cells, rows[batch]
    # Newest first; a short id with the whole one in its title; the time in the browser's way.
    assert list(rows) == [cancel.json["batch"], refused["id"], card["id"], cash["id"]]
    assert rows[cash["id"]]["batch"] == "Batch|" + cash["id"][:8] + "…"
    row = browser.find_element(By.CSS_SELECTOR, f'.receipt[data-batch="{cash["id"]}"]')
    assert row.find_element(By.CSS_SELECTOR, "[data-field=batch]").get_attribute("title") == cash["id"]
    assert re.fullmatch("Time\\|" + words["time"], rows[cash["id"]]["time"]), rows[cash["id"]]["time"]
    # Only the closed receipts count in the day's total.
    assert browser.find_element(By.ID, "receipts-summary").text == "4 receipts; total of the 2 closed: " + words["day"]

    # It opens to its steps, in the profile's words, and stays open across redraws.
    assert not drawn(browser, row.find_element(By.CSS_SELECTOR, "ol"))
    row.find_element(By.TAG_NAME, "summary").click()
    steps = row.find_elements(By.CSS_SELECTOR, "ol li")
    assert steps[1].text.split(" · ") == [
        words["sale"] + ": ✓ answered", "status: " + words["open"], "answered " + words["answer"]]
    assert all(": ✓ answered" in s.text for s in steps) and len(steps) == 4
    daemon.call("till-1", "GetDateTime", ["1"])
    wait(browser, lambda d: len(receipt_rows(d)) == 5, what="a redraw")
    assert drawn(browser, browser.find_element(By.CSS_SELECTOR, f'.receipt[data-batch="{cash["id"]}"] ol'))
    shot(browser, "journal-view", "receipts-" + language)

    # Another day has none of them.
    yesterday = (datetime.date.today() - datetime.timedelta(days=1))
    browser.execute_script("const d = document.getElementById('receipts-day'); d.value = arguments[0];"
                           "d.dispatchEvent(new Event('change'));", yesterday.isoformat())
    wait(browser, lambda d: not receipt_rows(d), what="the other day")
    assert browser.find_element(By.ID, "receipts-summary").text == "0 receipts; no total."
    assert console_errors(browser) == []


@pytest.mark.parametrize("width", [360, 800, 1400])
def test_the_journal_fits_the_window(profiled, browser, width):
    sim, daemon = profiled
    run_batch(daemon, sale([(101, "2.50")], [0, 5.0]))
    run_batch(daemon, sale([(999, "")], [0, 0]))
    daemon.call("till-1", "OperationCancel", ["1", 0])
    browser.set_window_size(width, 1000)
    open_console(browser, daemon)
    wait(browser, lambda d: len(receipt_rows(d)) == 3, what="the receipts")
    for row in browser.find_elements(By.CSS_SELECTOR, ".receipt summary"):
        row.click()
    fits(browser, width)
    shot(browser, "journal-view", f"receipts-{width}")
    show(browser, "steps-panel")
    fits(browser, width)
    shot(browser, "journal-view", f"steps-{width}")
    assert console_errors(browser) == []


def test_the_day_s_export_is_saved_with_its_rows(profiled, folder, browser):
    sim, daemon = profiled
    downloads = folder / "downloads"
    downloads.mkdir()
    browser.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    batch = run_batch(daemon, sale([(101, "2.50")], [0, 5.0]))
    open_console(browser, daemon)
    wait(browser, lambda d: batch["id"] in receipt_rows(d), what="the receipt")
    for button, read in (("export-jsonl", lambda t: [json.loads(line) for line in t.splitlines()]),
                         ("export-csv", lambda t: t.splitlines()[1:])):
        before = set(downloads.iterdir())
        browser.find_element(By.ID, button).click()
        wait(browser, lambda d: [p for p in set(downloads.iterdir()) - before if not p.name.endswith(".crdownload")],
             what=f"the {button} file")
        (saved,) = set(downloads.iterdir()) - before
        rows = read(saved.read_text(encoding="utf-8"))
        assert len(rows) == 4, rows
        assert all((r["batch"] if isinstance(r, dict) else r.split(",")[5]) == batch["id"] for r in rows)
    assert "Saved" in browser.find_element(By.ID, "receipts-export-state").text
    assert console_errors(browser) == []


def receipt_in_doubt_with_one_behind(start_sim, start_daemon, extra):
    """As conftest's receipt_in_doubt, with a batch queued behind the receipt when the
    service was killed: after the restart it is held by the receipt in doubt."""
    sim = start_sim("till-1", script="code 0x67: delay 3s\n")
    daemon = start_daemon({"till-1": sim.link})
    first = daemon.post("/v1/registers/till-1/batches", {"calls": receipt()})
    behind = daemon.post("/v1/registers/till-1/batches", {"calls": [{"name": "GetDateTime", "args": ["1"]}]})
    assert first.status == behind.status == 202, (first, behind)
    where = first.headers["location"]
    deadline = time.monotonic() + 10
    while daemon.get(where).json["steps"][2]["state"] != "sending":
        assert time.monotonic() < deadline
        time.sleep(0.02)
    daemon.kill_mid_call()
    return sim, start_daemon({"till-1": sim.link}, extra), where, behind.json["id"]


@pytest.mark.parametrize("then, profile", [("continue", True), ("stop", False)])
def test_a_batch_in_doubt_is_resolved_step_by_step_from_the_page(start_sim, start_daemon, browser, then, profile):
    sim, daemon, where, behind = receipt_in_doubt_with_one_behind(
        start_sim, start_daemon, ["--profile", str(PROFILE)] if profile else [])
    batch_id = where.rsplit("/", 1)[1]
    assert daemon.get(f"/v1/batches/{behind}").json["held_by"] == batch_id
    # A later call, so that the journal's newest line is not the batch in doubt.
    assert daemon.post("/v1/registers/till-1/calls/GetDateTime?while_held=true", {"args": ["1"]}).status == 200

    open_console(browser, daemon)
    card = wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#in-doubt .in-doubt"), what="the card")[0]
    assert browser.find_element(By.CSS_SELECTOR, "#journal-view > :nth-child(2)").get_attribute("id") == "in-doubt"
    assert card.get_attribute("data-batch") == batch_id
    steps = texts(browser, "#in-doubt .doubt-steps li")
    labels = (["Open a fiscal receipt", "Sell, quantity and price as text", "Payment", "Close the fiscal receipt"]
              if profile else ["OpenFiscalReceipt", "SellItem", "Total", "CloseFiscalReceipt"])
    assert [s.split(" · ")[0] for s in steps] == [
        labels[0] + ": ✓ answered", labels[1] + ": ✓ answered", labels[2] + ": ! in doubt", labels[3] + ": … waiting"]
    offered = [i.get_attribute("value") for i in card.find_elements(By.CSS_SELECTOR, ".doubt-ran input")]
    assert offered == ["2", "3"]
    # The outcome filter finds the step in doubt and the batch held behind it.
    for outcome, batch, state in (("in-doubt", batch_id, "! in doubt"), ("held", behind, "… held")):
        choose_outcome(browser, outcome)
        wait(browser, lambda d: list(receipt_rows(d)) == [batch], what=f"the batch {outcome}")
        assert receipt_rows(browser)[batch]["state"] == "State|" + state
    choose_outcome(browser, "")
    paid = False
    if profile:
        assert "answered Receipt number 1" in steps[0]
        # The register's status, read past the hold: whether the payment ran shows as
        # "Receipt paid in full". A person picks what ran from it.
        words = card.find_element(By.CSS_SELECTOR, ".status-words")
        wait(browser, lambda d: "read at" in words.text, what="the status read")
        assert "Fiscal receipt open" in words.text, words.text
        paid = "Receipt paid in full" in words.text
        requests_sent(browser)  # forget what was sent before
        card.find_element(By.CSS_SELECTOR, ".read-status").click()
        wait(browser, lambda d: "read at" in words.text, what="the second read")
        reads = [p for p, _ in requests_sent(browser) if "/calls/" in p]
        assert reads == ["/v1/registers/till-1/calls/GetDateTime?while_held=true"]
    else:
        assert card.find_elements(By.CSS_SELECTOR, ".doubt-status") == []
    shot(browser, "journal-view", "in-doubt" if profile else "in-doubt-without-profile")

    k = "3" if paid else "2"
    card.find_element(By.CSS_SELECTOR, f'.doubt-ran input[value="{k}"]').click()
    card.find_element(By.CSS_SELECTOR, f'.doubt-then input[value="{then}"]').click()
    card.find_element(By.TAG_NAME, "textarea").send_keys("checked the printout")
    requests_sent(browser)  # forget what was sent before
    card.find_element(By.CSS_SELECTOR, "button.record").click()
    dialog = browser.find_element(By.ID, "confirm-dialog")
    wait(browser, lambda d: dialog.is_displayed(), what="the confirmation")
    assert re.match(rf"Steps 1\.\.{k} ran on till-1\.", browser.find_element(By.ID, "confirm-text").text)
    # Cancelled, nothing is recorded; confirmed, it is, with a key of its own.
    browser.find_element(By.ID, "confirm-cancel").click()
    assert daemon.get(where).json["state"] == "in-doubt"
    card.find_element(By.CSS_SELECTOR, "button.record").click()
    wait(browser, lambda d: dialog.is_displayed(), what="the confirmation again")
    browser.find_element(By.ID, "confirm-ok").click()
    wait(browser, lambda d: not d.find_elements(By.CSS_SELECTOR, "#in-doubt .in-doubt"), what="the card to leave")

    batch = daemon.get(where).json
    assert batch["resolution"]["ran_through"] == int(k) and batch["resolution"]["then"] == then
    assert batch["resolution"]["note"] == "checked the printout"
    resolves = [h for p, h in requests_sent(browser) if p.endswith("/resolve")]
    assert len(resolves) == 1 and resolves[0]["Idempotency-Key"].startswith("console-")
    tape = sim.tape()
    if then == "continue":
        wait(browser, lambda d: daemon.get(where).json["state"] == "done", what="the rest to run")
        wait(browser, lambda d: "-" * 32 in sim.tape(), what="the receipt's end on the tape")
        tape = sim.tape()
        # One whole receipt: opened, sold, paid and closed once each.
        assert [tape.count(w) for w in ("RECEIPT ", "TOTAL", "CASH", "-" * 32)] == [1, 1, 1, 1], tape
    else:
        assert batch["state"] == batch["resolved"] == "stopped" and "-" * 32 not in tape
    wait(browser, lambda d: daemon.get(f"/v1/batches/{behind}").json["state"] == "done", what="the queue to go on")
    # Resolved, not red: in the receipts view and among the steps.
    wait(browser, lambda d: "(resolved)" in receipt_rows(d).get(batch_id, {}).get("state", ""), what="resolved")
    assert browser.execute_script("return getComputedStyle(document.querySelector(arguments[0])).color",
                                  f'.receipt[data-batch="{batch_id}"] [data-field=state]') == OK
    choose_outcome(browser, "in-doubt")
    show(browser, "steps-panel")
    wait(browser, lambda d: not texts(d, "#journal tbody tr"), what="no step in doubt")
    assert console_errors(browser) == []
