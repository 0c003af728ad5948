"""ecrlinkd.exe as a Windows service under Wine's service manager: install, start, a call,
stop, uninstall. Only with ECRLINKD_WINE (the Windows build)."""
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import WINE_PREFIX, Daemon, program, port_of

pytestmark = pytest.mark.skipif(not WINE_PREFIX, reason="the service manager is Windows'")


def wine(*args: str, check: bool = True, cwd: Path | None = None) -> subprocess.CompletedProcess:
    r = subprocess.run([os.environ.get("ECR_WINE", "wine"), *args], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=120, cwd=cwd)
    assert not check or r.returncode == 0, (args, r.stdout, r.stderr)
    return r


def registered() -> str | None:
    r = wine("reg", "query", r"HKLM\System\CurrentControlSet\Services\ecrlinkd", check=False)
    return r.stdout if r.returncode == 0 else None


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def answers(daemon: Daemon) -> bool:
    try:
        return daemon.get("/healthz", timeout=5).status == 200
    except OSError:
        return False


def within(seconds: float, condition) -> bool:
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.2)
    return True


# Without --journal the service keeps it under ProgramData; a relative name is the one
# given at install (the service runs in another folder).
JOURNALS = [([], lambda folder: Path(WINE_PREFIX or "/") / "drive_c" / "ProgramData" / "ecrlink" / "ecrlinkd.db"),
            (["--journal", "svc.db"], lambda folder: folder / "svc.db")]


@pytest.mark.parametrize("options,journal_of", JOURNALS, ids=["default journal", "relative journal"])
def test_installed_service_starts_serves_a_call_stops_and_is_removed(folder, start_sim, options, journal_of):
    ecrlinkd = program("ECRLINKD", "ecrlinkd")[1:]  # the .exe without the Wine loader
    sim = start_sim("svc")
    port = free_port()
    journal = journal_of(folder)
    journal.unlink(missing_ok=True)
    wine(*ecrlinkd, "install-service", "--listen", f"127.0.0.1:{port}", "--register", f"svc={port_of(sim.link)}",
         *options, cwd=folder)
    try:
        entry = registered()
        assert entry and "service --listen" in entry and "0x2" in entry, entry  # 2: starts at boot
        wine("net", "start", "ecrlinkd")
        daemon = Daemon.__new__(Daemon)  # the service manager started it: only its address
        daemon.host, daemon.port, daemon.default_headers = "127.0.0.1", port, {}
        assert within(30, lambda: answers(daemon))
        daemon.wait_state("svc", {"ready"})
        r = daemon.call("svc", "GetDateTime", ["1"])
        assert r.status == 200 and r.json["outcome"] == "answered"
        assert journal.is_file()
        wine("net", "stop", "ecrlinkd")  # may return while the service is still stopping
        assert within(30, lambda: not answers(daemon))
    finally:
        removed = wine(*ecrlinkd, "uninstall-service", check=False)
    assert removed.returncode == 0, removed.stderr
    assert registered() is None


def test_uninstalling_a_service_that_is_not_there_fails():
    ecrlinkd = program("ECRLINKD", "ecrlinkd")[1:]
    r = wine(*ecrlinkd, "uninstall-service", check=False)
    assert r.returncode == 1 and "opening the service" in r.stderr
