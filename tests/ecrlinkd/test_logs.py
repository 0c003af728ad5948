"""The service's log on stderr: one line per event, with its time and level, as key=value
text or JSON lines; never a call's arguments."""
import json
import os
import re
import signal
import subprocess
import time
from datetime import datetime, timezone

import pytest

from conftest import WINE_PREFIX, port_of, receipt_in_doubt, run_ecrlinkd

TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")
VALUE = r'(?:"(?:[^"\\]|\\.)*"|[^\s"=]+)'
TEXT_LINE = re.compile(rf"[a-z_]+={VALUE}(?: [a-z_]+={VALUE})*")
TEXT_FIELD = re.compile(rf"([a-z_]+)=({VALUE})")
PASSWORDS = ["PSW-71830264", "PSW-55012937", "PSW-90417736"]


def parse(line: str, form: str) -> dict:
    """A line's fields, every value as text (as the text form gives it)."""
    if form == "json":
        fields = json.loads(line)
        assert isinstance(fields, dict), line
        return {k: v if isinstance(v, str) else json.dumps(v) for k, v in fields.items()}
    assert TEXT_LINE.fullmatch(line), line
    # A quoted value's escapes are JSON's.
    return {k: json.loads(v) if v.startswith('"') else v for k, v in TEXT_FIELD.findall(line)}


def events(daemon, form: str) -> list[dict]:
    """Every line on the service's stderr (its workers' too), each of them parsed."""
    found = [parse(line, form) for line in daemon.stderr().splitlines()]
    for e in found:
        assert list(e)[:3] == ["time", "level", "event"], e
        assert TIME.fullmatch(e["time"]) and e["level"] in {"info", "warning", "error"}, e
    return found


def of(found: list[dict], event: str, **fields) -> list[dict]:
    return [e for e in found if e["event"] == event and all(e.get(k) == v for k, v in fields.items())]


def wait_for_event(daemon, form: str, event: str, timeout: float = 30, **fields) -> dict:
    deadline = time.monotonic() + timeout
    while not of(events(daemon, form), event, **fields):
        assert time.monotonic() < deadline, daemon.stderr()
        time.sleep(0.1)
    return of(events(daemon, form), event, **fields)[0]


# How the form is chosen: the default, the option, the config file, and the option over
# the file.
CHOSEN = [
    ("text", [], None),
    ("json", ["--log-format", "json"], None),
    ("json", [], {"log_format": "json"}),
    ("text", ["--log-format", "text"], {"log_format": "json"}),
]


@pytest.mark.parametrize("form, options, config", CHOSEN, ids=["default", "option", "file", "option over file"])
def test_start_ready_and_stop_are_logged_and_an_answered_call_is_not(folder, one_register, start_daemon,
                                                                        form, options, config):
    sim, first = one_register
    first.stop()
    extra = list(options)
    if config is not None:
        (folder / "config.json").write_text(json.dumps(config))
        extra += ["--config", str(folder / "config.json")]
    began = time.time()
    daemon = start_daemon({"till-1": sim.link}, extra)
    version = daemon.get("/healthz").json["version"]
    assert daemon.call("till-1", "GetDateTime", ["1"]).status == 200
    assert daemon.stop() == 0
    found = events(daemon, form)

    start = found[0]
    assert start["event"] == "service_start" and start["level"] == "info", found
    assert start["version"] == version, start
    assert start["listen"] == f"http://127.0.0.1:{daemon.port}", start
    assert start["journal"].replace("\\", "/").endswith("/journal.db"), start
    if not WINE_PREFIX:
        assert start["journal"] == str(daemon.journal), start
    stamp = datetime.strptime(start["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()
    assert began - 1 <= stamp <= time.time() + 1, start
    (ready,) = of(found, "register_state", register="till-1", state="ready")
    assert ready["was"] == "starting" and ready["level"] == "info" and "reason" not in ready, ready
    assert found[-1]["event"] == "service_stop" and found[-1]["level"] == "info", found
    # Neither the call nor the busy state it passed through: no access log.
    assert not [e for e in found if e["event"].startswith("call_") or e.get("state") == "busy"], found


@pytest.mark.parametrize("form", ["text", "json"])
def test_a_register_going_offline_and_back_is_logged_with_the_reason(folder, start_sim, start_daemon, form):
    link = folder / "late.port"
    daemon = start_daemon({"late": link}, ["--log-format", form], wait_ready=False)
    offline = wait_for_event(daemon, form, "register_state", register="late", state="offline")
    port = daemon.ports["late"]
    assert offline["level"] == "warning" and offline["was"] == "starting", offline
    assert offline["reason"].startswith(f"port {port} does not open: "), offline
    if not WINE_PREFIX:
        assert offline["reason"] == f"port {port} does not open: No such file or directory", offline
    assert TIME.fullmatch(offline["next_attempt"].replace("Z", ".000Z")), offline
    retry = wait_for_event(daemon, form, "open_retry", register="late")
    assert retry["port"] == port and retry["level"] == "warning" and int(retry["retry_in_s"]) >= 1, retry

    start_sim("late")
    daemon.post("/v1/registers/late/reopen")  # 409 when it opened meanwhile
    back = wait_for_event(daemon, form, "register_state", register="late", state="ready")
    assert back["was"] == "offline" and back["level"] == "info" and "reason" not in back, back
    # Each change once, however often the worker tried.
    assert len(of(events(daemon, form), "register_state", state="offline")) == 1


# A call with passwords that ends badly: each row is the register's behaviour, the status,
# the event, the outcome and the attempts (two repeats).
ENDINGS = [
    ("code 0x2b: silence\n", ["--repeats", "0"], 504, "call_in_doubt", "in-doubt", "no-answer", "1", "text"),
    ("code 0x2b: nak\n", [], 502, "call_failed", "failed", "nak", "3", "json"),
]


@pytest.mark.parametrize("script, options, status, event, state, outcome, attempts, form", ENDINGS,
                         ids=["in doubt", "failed"])
def test_a_call_that_ends_in_5xx_is_logged_without_its_arguments(start_sim, start_daemon, script, options, status,
                                                                  event, state, outcome, attempts, form):
    sim = start_sim("till-1", script)
    daemon = start_daemon({"till-1": sim.link}, [*options, "--log-format", form])
    r = daemon.call("till-1", "SetModePsw", ["1", *PASSWORDS])
    assert r.status == status, r
    line = wait_for_event(daemon, form, event)
    assert line == {**line, "level": "warning", "register": "till-1", "batch": r.json["batch"], "step": "0",
                    "call": "SetModePsw", "state": state, "outcome": outcome, "attempts": attempts}, line
    if state == "in-doubt":
        assert line["batch_state"] == "in-doubt", line
    assert daemon.stop() == 0
    logged = daemon.stderr()
    assert not [p for p in PASSWORDS if p in logged], logged


def test_a_batch_found_in_doubt_at_start_is_logged(start_sim, start_daemon):
    def in_json(registers, extra=None, **kw):
        return start_daemon(registers, [*(extra or []), "--log-format", "json"], **kw)

    sim, daemon, where = receipt_in_doubt(start_sim, in_json)
    batch = where.rsplit("/", 1)[1]
    found = events(daemon, "json")
    (doubt,) = of(found, "batch_in_doubt_at_start")
    assert doubt == {**doubt, "level": "warning", "register": "till-1", "batch": batch}, doubt
    # Found before the service says it listens: right after its start line.
    assert found.index(doubt) == 1 and found[0]["event"] == "service_start", found


def test_a_worker_that_dies_is_logged_as_restarted(one_register):
    sim, daemon = one_register
    os.kill(daemon.worker_of("till-1"), signal.SIGKILL)
    restart = wait_for_event(daemon, "text", "worker_restart", register="till-1")
    assert restart["level"] == "warning", restart
    wait_for_event(daemon, "text", "register_state", register="till-1", state="starting")
    daemon.wait_state("till-1", {"ready"})


def test_a_journal_deleted_under_the_service_is_an_error_in_the_log(one_register):
    sim, daemon = one_register
    daemon.journal.unlink()
    error = wait_for_event(daemon, "text", "journal_error", timeout=10)
    assert error["level"] == "error" and "was deleted or replaced" in error["error"], error
    assert error["journal"].replace("\\", "/").endswith("/journal.db"), error


def test_a_start_that_fails_is_logged_as_an_error(folder, one_register):
    sim, daemon = one_register
    r = run_ecrlinkd(["--listen", f"127.0.0.1:{daemon.port}", "--journal",
                      str(folder / "other.db"), "--register", f"till-1={port_of(sim.link)}", "--log-format", "json"],
                     cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r
    failed = json.loads(r.stderr.strip().splitlines()[-1])
    assert failed["event"] == "service_failed" and failed["level"] == "error", failed
    assert failed["error"] == f"127.0.0.1:{daemon.port} is in use", failed
