"""ecrlinkd.exe as a Windows service under Wine's service manager: install, start, a call,
stop, uninstall; the account, the states it reports, its exit code, where it may be
installed from. Only with ECRLINKD_WINE (the Windows build)."""
import contextlib
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import WINE_PREFIX, Daemon, program, port_of

pytestmark = pytest.mark.skipif(not WINE_PREFIX, reason="the service manager is Windows'")

SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\ecrlinkd"
# Where a service's program belongs: the prefix's C:\Program Files\ecrlink.
INSTALLED = r"C:\Program Files\ecrlink\ecrlinkd.exe"


def wine(*args: str, check: bool = True, cwd: Path | None = None) -> subprocess.CompletedProcess:
    r = subprocess.run([os.environ.get("ECR_WINE", "wine"), *args], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=120, cwd=cwd)
    assert not check or r.returncode == 0, (args, r.stdout, r.stderr)
    return r


def registered() -> str | None:
    r = wine("reg", "query", SERVICE_KEY, check=False)
    return r.stdout if r.returncode == 0 else None


def status() -> dict:
    """What `sc query` tells: the state's name, the exit codes, the checkpoint."""
    fields = dict(re.findall(r"^\s*([A-Z0-9_]+)\s*: (.*?)\s*$", wine("sc", "query", "ecrlinkd").stdout, re.M))
    return {"state": fields["STATE"].split()[-1], "win32_exit": int(fields["WIN32_EXIT_CODE"].split()[0]),
            "service_exit": int(fields["SERVICE_EXIT_CODE"].split()[0]), "checkpoint": int(fields["CHECKPOINT"], 16)}


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bound(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


def within(seconds: float, condition) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


def service_at(port: int) -> Daemon:
    daemon = Daemon.__new__(Daemon)  # the service manager started it: only its address
    daemon.host, daemon.port, daemon.default_headers = "127.0.0.1", port, {}
    return daemon


def states_until(final: set[str], seconds: float = 60) -> list[dict]:
    """`sc query` again and again until the state is one of `final`: every answer."""
    seen = [status()]
    deadline = time.monotonic() + seconds
    while seen[-1]["state"] not in final:
        assert time.monotonic() < deadline, seen[-1]
        seen.append(status())
    return seen


@pytest.fixture(scope="module")
def installed_program():
    """ecrlinkd.exe and its DLL copied to where a service's program belongs."""
    built = Path(program("ECRLINKD", "ecrlinkd")[-1]).parent
    target = Path(WINE_PREFIX) / "drive_c" / "Program Files" / "ecrlink"
    target.mkdir(parents=True, exist_ok=True)
    for name in ("ecrlinkd.exe", "ecrlink.dll"):
        shutil.copy2(built / name, target / name)
    yield INSTALLED
    shutil.rmtree(target)


@pytest.fixture
def service(installed_program, folder):
    """Installs the service with the options given, from C:\\Program Files\\ecrlink;
    stops and removes it at the end."""
    installs = []

    def install(*options: str) -> subprocess.CompletedProcess:
        r = wine(installed_program, "install-service", *options, cwd=folder)
        assert r.returncode == 0, r.stderr
        installs.append(r)
        return r

    yield install
    if installs:
        removed = wine(installed_program, "uninstall-service", check=False)
        assert removed.returncode == 0, removed.stderr
        assert registered() is None


# Without --journal the service keeps it under ProgramData; a relative name is the one
# given at install (the service runs in another folder). The installer makes its folder.
JOURNALS = [([], lambda folder: Path(WINE_PREFIX or "/") / "drive_c" / "ProgramData" / "ecrlink" / "ecrlinkd.db"),
            (["--journal", "data/svc.db"], lambda folder: folder / "data" / "svc.db")]


@pytest.mark.parametrize("options,journal_of", JOURNALS, ids=["default journal", "relative journal"])
def test_installed_service_starts_serves_a_call_stops_and_is_removed(folder, start_sim, service, installed_program,
                                                                    options, journal_of):
    sim = start_sim("svc")
    port = free_port()
    journal = journal_of(folder)
    journal.unlink(missing_ok=True)
    setting = ["--listen", f"127.0.0.1:{port}", "--register", f"svc={port_of(sim.link)}", *options]
    service(*setting)
    assert journal.parent.is_dir()
    entry = registered()
    assert entry and "service --listen" in entry and re.search(r"Start\s+REG_DWORD\s+0x2\b", entry), entry
    assert re.search(r"ObjectName\s+REG_SZ\s+NT AUTHORITY\\LocalService$", entry, re.M), entry
    again = wine(installed_program, "install-service", *setting, check=False, cwd=folder)
    assert again.returncode == 1 and "the service ecrlinkd is already installed" in again.stderr, again.stderr

    wine("net", "start", "ecrlinkd")  # returns once the service said it is starting
    seen = [s["state"] for s in states_until({"RUNNING", "STOPPED"})]
    assert seen[-1] == "RUNNING" and set(seen) <= {"START_PENDING", "RUNNING"}, seen
    assert bound(port)  # RUNNING only once it listens
    daemon = service_at(port)
    daemon.wait_state("svc", {"ready"})
    r = daemon.call("svc", "GetDateTime", ["1"])
    assert r.status == 200 and r.json["outcome"] == "answered"
    assert journal.is_file()
    wine("net", "stop", "ecrlinkd")
    final = states_until({"STOPPED"})[-1]
    assert (final["win32_exit"], final["service_exit"]) == (0, 0), final
    assert not bound(port)


def test_a_start_reports_start_pending_with_advancing_checkpoints_while_its_journal_is_held(folder, service):
    port = free_port()
    service("--listen", f"127.0.0.1:{port}", "--register", "svc=COM39", "--journal", "svc.db")
    wine("net", "start", "ecrlinkd")  # once, to make the journal
    assert states_until({"RUNNING", "STOPPED"})[-1]["state"] == "RUNNING"
    wine("net", "stop", "ecrlinkd")
    states_until({"STOPPED"})
    # Another program writing the journal keeps the start waiting (up to SQLite's busy
    # timeout of 5 s): the service is starting meanwhile, and does not serve yet.
    holder = sqlite3.connect(folder / "svc.db", isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    try:
        wine("net", "start", "ecrlinkd")
        pending = [status()]
        deadline = time.monotonic() + 4
        while pending[-1]["state"] == "START_PENDING" and pending[-1]["checkpoint"] < 3:
            assert time.monotonic() < deadline, pending
            pending.append(status())
        assert pending[-1]["state"] == "START_PENDING", pending
    finally:
        holder.execute("COMMIT")  # a failed check leaves no service stuck behind the lock
        holder.close()
    seen = states_until({"RUNNING", "STOPPED"})
    assert seen[-1]["state"] == "RUNNING" and bound(port), seen
    checkpoints = [s["checkpoint"] for s in pending + seen if s["state"] == "START_PENDING"]
    assert checkpoints == sorted(checkpoints), checkpoints
    wine("net", "stop", "ecrlinkd")
    states_until({"STOPPED"})


def test_a_stop_reports_stop_pending_with_advancing_checkpoints_while_the_call_on_the_line_finishes(
        folder, start_sim, service):
    sim = start_sim("svc", script="code 0x61: delay 4s\n")
    port = free_port()
    service("--listen", f"127.0.0.1:{port}", "--register", f"svc={port_of(sim.link)}", "--journal", "svc.db")
    wine("net", "start", "ecrlinkd")
    assert states_until({"RUNNING", "STOPPED"})[-1]["state"] == "RUNNING"
    daemon = service_at(port)
    daemon.wait_state("svc", {"ready"})
    answers = []
    caller = threading.Thread(target=lambda: answers.append(daemon.call("svc", "PrintText", ["1", "SLOW"])))
    caller.start()
    deadline = time.monotonic() + 10
    while not any(e["state"] == "sending" for e in daemon.get("/v1/journal").json):
        assert time.monotonic() < deadline
        time.sleep(0.02)
    wine("sc", "stop", "ecrlinkd")
    seen = states_until({"STOPPED"})
    caller.join()
    assert answers[0].status == 200 and answers[0].json["outcome"] == "answered", answers[0]
    checkpoints = [s["checkpoint"] for s in seen if s["state"] == "STOP_PENDING"]
    assert len(set(checkpoints)) >= 2 and checkpoints == sorted(checkpoints), seen
    assert (seen[-1]["win32_exit"], seen[-1]["service_exit"]) == (0, 0), seen[-1]


ERROR_SERVICE_SPECIFIC_ERROR = 1066


@contextlib.contextmanager
def _port_taken(folder: Path, port: int):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", port))
        listener.listen()
        yield ["--register", "svc=COM39"], lambda: None


@contextlib.contextmanager
def _config_broken_after_install(folder: Path, port: int):
    config = folder / "svc.json"
    config.write_text(json.dumps({"registers": [{"id": "svc", "port": "COM39"}]}))
    yield ["--config", str(config)], lambda: config.write_text('{"registres": []}')


# Each row: what keeps the service from serving (the options it is installed with and
# what is done before it starts), and the exit code it stops with.
CANNOT_SERVE = [(_port_taken, 1), (_config_broken_after_install, 2)]


@pytest.mark.parametrize("cause,code", CANNOT_SERVE, ids=["port taken", "config broken"])
def test_a_service_that_cannot_serve_stops_with_its_exit_code(folder, service, cause, code):
    port = free_port()
    with cause(folder, port) as (options, before_start):
        service("--listen", f"127.0.0.1:{port}", "--journal", "svc.db", *options)
        before_start()
        wine("net", "start", "ecrlinkd", check=False)
        final = states_until({"STOPPED"})[-1]
    assert (final["win32_exit"], final["service_exit"]) == (ERROR_SERVICE_SPECIFIC_ERROR, code), final


def test_failure_actions_apply_to_a_stop_with_an_error_too(folder, service):
    installed = service("--register", "svc=COM39", "--journal", "svc.db")
    r = wine("reg", "query", SERVICE_KEY, "/v", "FailureActionsOnNonCrashFailures", check=False)
    if r.returncode != 0:
        # Said in words at install, not passed over.
        assert "restart on failure could not be set: Invalid level" in installed.stderr, installed.stderr
        pytest.skip("Wine's service manager keeps no failure actions (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG: "
                    "invalid level); docs/windows.md marks this untested")
    assert re.search(r"FailureActionsOnNonCrashFailures\s+REG_DWORD\s+0x1\b", r.stdout), r.stdout


def test_install_refuses_a_program_outside_program_files_and_says_where_to_copy_it(folder):
    ecrlinkd = program("ECRLINKD", "ecrlinkd")[1:]  # the build's .exe without the Wine loader
    r = wine(*ecrlinkd, "install-service", "--register", "svc=COM39", check=False, cwd=folder)
    assert r.returncode == 2, r
    assert r"is not under %ProgramFiles%" in r.stderr and r"copy ecrlinkd.exe and ecrlink.dll to " \
        r"C:\Program Files\ecrlink" in r.stderr and "--here" in r.stderr, r.stderr
    assert registered() is None
    # --here registers it where it is.
    r = wine(*ecrlinkd, "install-service", "--here", "--register", "svc=COM39", check=False, cwd=folder)
    try:
        assert r.returncode == 0, r.stderr
        assert "--here" not in registered()  # the installer's alone
    finally:
        wine(*ecrlinkd, "uninstall-service", check=False)


def test_uninstalling_a_service_that_is_not_there_fails_and_says_so():
    ecrlinkd = program("ECRLINKD", "ecrlinkd")[1:]
    r = wine(*ecrlinkd, "uninstall-service", check=False)
    assert r.returncode == 1, r
    assert r.stderr.strip() == "ecrlinkd: opening the service: the service ecrlinkd is not installed", r.stderr


def test_the_service_logs_to_a_file_beside_its_journal(folder, start_sim, service):
    sim = start_sim("svc")
    port = free_port()
    service("--listen", f"127.0.0.1:{port}", "--register", f"svc={port_of(sim.link)}", "--journal", "svc.db",
            "--log-format", "json")
    log = folder / "ecrlinkd.log"
    wine("net", "start", "ecrlinkd")
    daemon = service_at(port)
    assert within(30, lambda: bound(port))
    daemon.wait_state("svc", {"ready"})
    wine("net", "stop", "ecrlinkd")
    assert within(30, lambda: log.is_file() and '"service_stop"' in log.read_text())
    found = [json.loads(line) for line in log.read_text().splitlines()]
    assert found[0]["event"] == "service_start" and found[0]["listen"] == f"http://127.0.0.1:{port}", found
    assert found[0]["journal"].replace("\\", "/").endswith("/svc.db"), found
    assert [f for f in found if f["event"] == "register_state" and f.get("register") == "svc"
            and f.get("state") == "ready"], found
    assert found[-1]["event"] == "service_stop", found
