"""The Linux packaging: the unit and example settings cmake --install puts in a prefix, as
systemd-analyze judges them, and the readiness the service tells systemd over the socket in
$NOTIFY_SOCKET."""
from __future__ import annotations

import errno
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import uuid
from pathlib import Path

import pytest

from conftest import WINE_PREFIX, Daemon, program, receipt, run_ecrlinkd, _stop

NOT_UNDER_WINE = pytest.mark.skipif(
    bool(WINE_PREFIX), reason="systemd and its unit are Linux's; the Windows build has no notify socket")
ANALYZE = shutil.which("systemd-analyze")
NEEDS_ANALYZE = pytest.mark.skipif(
    ANALYZE is None, reason="systemd-analyze is missing (Debian's systemd; scripts/install-deps.sh installs it)")


def build_tree() -> Path:
    """The build whose ecrlinkd is under test: ECRLINKD_BUILD, else the folder above its bin/."""
    if os.environ.get("ECRLINKD_BUILD"):
        return Path(os.environ["ECRLINKD_BUILD"])
    tree = Path(program("ECRLINKD", "ecrlinkd")[0]).resolve().parent.parent
    if not (tree / "CMakeCache.txt").is_file():
        pytest.skip(f"{tree} is not a build tree to install from (set ECRLINKD_BUILD)")
    return tree


@pytest.fixture(scope="module")
def prefix():
    with tempfile.TemporaryDirectory(prefix="ecrlinkd-prefix-") as path:
        done = subprocess.run(["cmake", "--install", str(build_tree()), "--prefix", path],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        yield Path(path)


def unit_lines(unit: Path, key: str) -> list[str]:
    return [line.split("=", 1)[1] for line in unit.read_text().splitlines() if line.startswith(key + "=")]


@NOT_UNDER_WINE
def test_install_puts_the_unit_with_the_prefix_and_the_example_settings(prefix):
    unit = prefix / "lib/systemd/system/ecrlinkd.service"
    (exec_start,) = unit_lines(unit, "ExecStart")
    assert exec_start == (f"{prefix}/bin/ecrlinkd --config /etc/ecrlinkd/ecrlinkd.json"
                          " --token-file ${CREDENTIALS_DIRECTORY}/token")
    assert os.access(prefix / "bin/ecrlinkd", os.X_OK)
    assert unit_lines(unit, "Type") == ["notify"]
    assert unit_lines(unit, "LoadCredential") == ["token:/etc/ecrlinkd/token"]
    assert not re.search(r"@[A-Z_]+@", unit.read_text()), "a placeholder was left unreplaced"
    assert (prefix / "share/ecrlinkd/ecrlinkd.json").is_file()
    assert (prefix / "share/ecrlinkd/ecrlinkd-alerts.yml").is_file()


@NOT_UNDER_WINE
def test_the_installed_program_takes_the_example_settings(prefix, folder):
    """The example as shipped, with only the journal and the port moved into the test's
    folder: its register's port need not exist for the service to start."""
    daemon = Daemon([str(prefix / "bin/ecrlinkd"), "--config", str(prefix / "share/ecrlinkd/ecrlinkd.json")],
                    folder, {})
    try:
        assert daemon.get("/healthz").status == 200
        assert [r["id"] for r in daemon.get("/v1/registers").json] == ["till-1"]
    finally:
        assert daemon.stop() == 0, daemon.stderr()


@NOT_UNDER_WINE
@NEEDS_ANALYZE
def test_systemd_analyze_verifies_the_installed_unit(prefix):
    done = subprocess.run([ANALYZE, "verify", str(prefix / "lib/systemd/system/ecrlinkd.service")],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "ecrlinkd.service" not in done.stderr, done.stderr


@NOT_UNDER_WINE
@NEEDS_ANALYZE
def test_systemd_analyze_security_rates_the_unit_ok(prefix):
    done = subprocess.run([ANALYZE, "security", "--offline=true", "--no-pager",
                           str(prefix / "lib/systemd/system/ecrlinkd.service")], capture_output=True, text=True)
    match = re.search(r"Overall exposure level for ecrlinkd\.service: (\d+\.\d+)", done.stdout)
    assert match, done.stdout + done.stderr
    assert float(match.group(1)) <= 3.0, done.stdout


def notify_socket(folder: Path, kind: str) -> tuple[socket.socket, str]:
    """A datagram socket of the test's own and the NOTIFY_SOCKET that names it."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    if kind == "path":
        name = str(folder / "notify")
        s.bind(name)
    else:
        name = f"@ecrlinkd-test-{uuid.uuid4().hex}"
        s.bind("\0" + name[1:])
    s.settimeout(10)
    return s, name


@NOT_UNDER_WINE
@pytest.mark.parametrize("kind", ["path", "abstract"])
def test_ready_once_listening_and_stopping_as_the_stop_begins(start_sim, start_daemon, folder, kind):
    sim = start_sim("till-1", script="code 0x67: delay 3s\n")  # the payment takes 3 s
    s, name = notify_socket(folder, kind)
    with s:
        daemon = start_daemon({"till-1": sim.link}, wait_ready=False, env={"NOTIFY_SOCKET": name})
        assert s.recv(4096) == b"READY=1"
        # Ready means serving: the port is bound and the register's worker started.
        assert daemon.get("/healthz").status == 200
        daemon.wait_state("till-1", {"ready"})
        where = daemon.post("/v1/registers/till-1/batches", {"calls": receipt()}).headers["location"]
        deadline = time.monotonic() + 10
        while daemon.get(where).json["steps"][2]["state"] != "sending":
            assert time.monotonic() < deadline
            time.sleep(0.02)
        os.kill(daemon.process.pid, signal.SIGTERM)
        # Told at once, not once the payment on the line is finished.
        s.settimeout(1.5)
        assert s.recv(4096) == b"STOPPING=1"
        assert daemon.process.poll() is None
        assert daemon.stop() == 0, daemon.stderr()
        s.settimeout(0.5)
        with pytest.raises(TimeoutError):
            print("also:", s.recv(4096))  # nothing else: the workers tell nothing
    assert "service manager" not in daemon.stderr()


@NOT_UNDER_WINE
@pytest.mark.parametrize("value, said", [
    ("{folder}/no-such-socket", "cannot tell READY=1 to the service manager at {folder}/no-such-socket: "
                                "No such file or directory"),
    ("notify", "NOTIFY_SOCKET notify is not a socket's path or abstract name"),
])
def test_a_notify_socket_that_cannot_be_reached_is_said_and_the_service_serves(start_sim, start_daemon, folder,
                                                                                value, said):
    sim = start_sim("till-1")
    daemon = start_daemon({"till-1": sim.link}, env={"NOTIFY_SOCKET": value.format(folder=folder)})
    assert daemon.get("/healthz").status == 200
    assert _stop(daemon.process) == 0
    assert said.format(folder=folder) in daemon.stderr(), daemon.stderr()

def set_acl(path: Path, entries: list[tuple[int, int, int]]) -> None:
    """Writes an access ACL as Linux keeps it (what setfacl does): (tag, rights, id) entries."""
    none = 0xFFFFFFFF
    raw = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, rights, none if who is None else who)
                                          for tag, rights, who in sorted(entries, key=lambda e: e[0]))
    os.setxattr(path, "system.posix_acl_access", raw)


USER_OBJ, USER, GROUP_OBJ, GROUP, MASK, OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
NOBODY = 65534


@NOT_UNDER_WINE
@pytest.mark.parametrize("grant, taken", [
    # systemd's credential: root's file, 0400, read for the service's user alone by an ACL entry
    # (its mode shows 0440: the mask in the group bits)
    ((USER, 4, os.geteuid()), True),
    ((USER, 4, NOBODY), False),
    ((GROUP, 4, NOBODY), False),
])
def test_a_token_with_an_acl_is_judged_by_who_it_lets_read(folder, start_sim, grant, taken):
    token = folder / "token"
    token.write_text("s3cret-token-0123456789")
    token.chmod(0o400)
    try:
        set_acl(token, [(USER_OBJ, 4, None), grant, (GROUP_OBJ, 0, None), (MASK, 4, None), (OTHER, 0, None)])
    except OSError as e:
        if e.errno != errno.EOPNOTSUPP:
            raise
        pytest.skip(f"the test's folder takes no ACL: {e}")
    assert token.stat().st_mode & 0o777 == 0o440
    ecrlinkd = program("ECRLINKD", "ecrlinkd")
    if taken:
        daemon = Daemon([*ecrlinkd, "--token-file", str(token)], folder, {"till-1": start_sim("till-1").link})
        try:
            assert daemon.get("/v1/registers").status == 401
            assert daemon.get("/v1/registers", headers={"Authorization": "Bearer s3cret-token-0123456789"}).status == 200
        finally:
            assert daemon.stop() == 0, daemon.stderr()
    else:
        r = run_ecrlinkd(["--token-file", str(token), "--journal", str(folder / "j.db")],
                         capture_output=True, text=True, timeout=30)
        assert r.returncode == 2 and f"--token-file {token}: readable by group or others" in r.stderr, r.stderr
