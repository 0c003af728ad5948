"""ecrlinkd against real ecrsim processes.

ECRLINKD and ECRSIM name the programs under test (ctest sets both); without them the
tests look in build/native/bin/ of the source tree. ECRLINKD may be any command that
runs the service, so the same suite can drive another build of it. With ECRLINKD_WINE
set to a Wine prefix, ECRLINKD is the Windows build run by Wine: each ecrsim's
pseudo-terminal is a COM port of that prefix (a link in its dosdevices folder), and the
service is stopped with SIGINT, which Wine hands to it as Ctrl-C (SIGTERM would end the
process at once)."""
from __future__ import annotations

import http.client
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import atexit
import itertools
import time
from pathlib import Path

import pytest

sys.dont_write_bytecode = True

ROOT = Path(__file__).resolve().parents[2]
DEFAULT_BIN = ROOT / "build" / "native" / "bin"

sys.path.insert(0, str(ROOT / "tests" / "support"))
from ready_line import ready_line  # noqa: E402


def program(variable: str, name: str) -> list[str]:
    if os.environ.get(variable):
        # The programs run in each test's own folder: a path given from here is made whole.
        return [str(Path(w).resolve()) if not os.path.isabs(w) and Path(w).exists() else w
                for w in shlex.split(os.environ[variable])]
    path = DEFAULT_BIN / name
    if not path.is_file():
        pytest.skip(f"{name} is not built (set {variable})")
    return [str(path)]


WINE_PREFIX = os.environ.get("ECRLINKD_WINE")


def run_ecrlinkd(args: list[str], check: bool = False, **options) -> subprocess.CompletedProcess:
    """ecrlinkd with `args`, run to its end (options as subprocess.run's, output captured).
    Under Wine on a loaded machine a start now and then ends with status 1 and no output at
    all; ecrlinkd never ends so by itself (each failure of its own names what was wrong),
    so such a start is made once more, and said so."""
    command = [*program("ECRLINKD", "ecrlinkd"), *args]
    r = subprocess.run(command, **options)
    if WINE_PREFIX and r.returncode == 1 and r.stdout is not None and not r.stdout and not r.stderr:
        print(f"Wine ended {shlex.join(command)} with status 1 and no output; running it again", file=sys.stderr)
        r = subprocess.run(command, **options)
    if check:
        r.check_returncode()
    return r


STOP_SIGNAL = signal.SIGINT if WINE_PREFIX else signal.SIGTERM
_com_ports: dict[Path, str] = {}
_com_numbers = itertools.count(31)  # COM21 and COM22 belong to the library's tests


def _remove_com_links() -> None:
    for name in _com_ports.values():
        (Path(WINE_PREFIX) / "dosdevices" / name.lower()).unlink(missing_ok=True)


def port_of(link: Path | str) -> str:
    """The name the service opens the device at `link` by: natively the link itself; under
    Wine a COM port of the prefix whose link points at it (made before the device may be)."""
    if not WINE_PREFIX or not isinstance(link, Path):
        return str(link)
    if link not in _com_ports:
        if not _com_ports:
            atexit.register(_remove_com_links)
        name = f"COM{next(_com_numbers)}"
        device = Path(WINE_PREFIX) / "dosdevices" / name.lower()
        device.unlink(missing_ok=True)
        device.symlink_to(link)
        _com_ports[link] = name
    return _com_ports[link]


def _stop(process: subprocess.Popen, sig=STOP_SIGNAL) -> int:
    if process.poll() is None:
        os.kill(process.pid, sig)
        try:
            process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            os.kill(process.pid, signal.SIGKILL)
            process.wait()
    return process.returncode


class Sim:
    """ecrsim serving a pseudo-terminal behind a link of the test's own."""

    def __init__(self, program: list[str], folder: Path, name: str, script: str | None = None):
        self.link = folder / f"{name}.port"
        self.tape_path = folder / f"{name}.tape"
        args = [*program, "--link", str(self.link), "--tape", str(self.tape_path)]
        if script is not None:
            script_path = folder / f"{name}.script"
            script_path.write_text(script)
            args += ["--script", str(script_path)]
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        ready_line(self.process, "ecrsim")

    @property
    def port(self) -> str:
        return port_of(self.link)

    def tape(self) -> str:
        return self.tape_path.read_text(encoding="utf-8", errors="replace")

    def receipts(self) -> int:
        return len(re.findall(r"^RECEIPT \d+", self.tape(), re.M))

    def sales(self) -> int:
        return len(re.findall(r"^ +\d+\.\d{3} x ", self.tape(), re.M))

    def stop(self) -> None:
        _stop(self.process)


class Response:
    def __init__(self, status: int, headers: dict[str, str], body: bytes):
        self.status = status
        self.headers = headers
        self.raw = body
        try:
            self.json = json.loads(body) if body else None
        except ValueError:
            self.json = None

    def __repr__(self) -> str:
        return f"<{self.status} {self.raw[:300]!r}>"


class Daemon:
    """ecrlinkd started by the test; `address` comes from its first line."""

    def __init__(self, program: list[str], folder: Path, registers: dict[str, Path | str],
                 extra: list[str] | None = None, listen: str = "127.0.0.1:0", new_session: bool = False,
                 env: dict[str, str] | None = None, journal: Path | None = None):
        """With `new_session` it leads a process group of its own, as under systemd: a
        signal to the group reaches it and its workers, and not the tests. `env` is added
        to the test's environment. The journal is journal.db in `folder` unless given."""
        self.folder = folder
        self.journal = journal or folder / "journal.db"
        args = [*program, "--listen", listen, "--journal", str(self.journal)]
        self.ports = {name: port_of(port) for name, port in registers.items()}
        for name, port in self.ports.items():
            args += ["--register", f"{name}={port}"]
        args += extra or []
        self.default_headers: dict[str, str] = {}
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=self.errors, cwd=folder, start_new_session=new_session,
                                        env={**os.environ, **env} if env else None)
        line = ready_line(self.process, "ecrlinkd")
        match = re.fullmatch(r"listening on (https?)://([\d.]+):(\d+)", line)
        assert match, line
        self.scheme, self.host, self.port = match.group(1), match.group(2), int(match.group(3))
        if self.host == "0.0.0.0":
            self.host = "127.0.0.1"  # every address of the machine: the tests use loopback only

    def connection(self, timeout: float = 60.0) -> http.client.HTTPConnection:
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method: str, path: str, body=None, headers: dict[str, str] | None = None,
                raw: bytes | None = None, timeout: float = 60.0) -> Response:
        conn = self.connection(timeout)
        try:
            data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
            sent = {"Content-Type": "application/json", **self.default_headers, **(headers or {})}
            conn.request(method, path, body=data, headers={k: v for k, v in sent.items() if v is not None})
            r = conn.getresponse()
            return Response(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
        finally:
            conn.close()

    def get(self, path: str, **kw) -> Response:
        return self.request("GET", path, **kw)

    def post(self, path: str, body=None, **kw) -> Response:
        return self.request("POST", path, body, **kw)

    def call(self, register: str, name: str, args, **kw) -> Response:
        return self.post(f"/v1/registers/{register}/calls/{name}", {"args": args}, **kw)

    def wait_state(self, register: str, states: set[str], timeout: float = 20.0) -> str:
        deadline = time.monotonic() + timeout
        state = None
        while time.monotonic() < deadline:
            state = self.get(f"/v1/registers/{register}").json["state"]
            if state in states:
                return state
            time.sleep(0.05)
        raise AssertionError(f"register {register} stayed {state}, not {states}")

    def worker_pids(self) -> list[int]:
        """The running workers of this service's registers, found by their command lines
        (under Wine a started process is not the child of the one that started it)."""
        return [pid for pid, words in _command_lines() if _is_worker(words, self.ports.values())]

    def worker_of(self, register: str) -> int:
        (pid,) = [pid for pid, words in _command_lines() if _is_worker(words, [self.ports[register]])]
        return pid

    def stderr(self) -> str:
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def stop(self, sig=STOP_SIGNAL) -> int:
        return _stop(self.process, sig)

    def kill_mid_call(self, timeout: float = 30.0) -> None:
        """SIGKILL while a call is on the line. Its worker leaves the call only when the
        register has answered, then finds its service gone and ends; until then it holds
        the port, and a service started at once would find the port in use and try again
        later (under Wine, seconds later). So this waits for the workers to end."""
        self.stop(signal.SIGKILL)
        deadline = time.monotonic() + timeout
        while self.worker_pids() and time.monotonic() < deadline:
            time.sleep(0.05)


def _ours(entry: Path) -> bool:
    """Under Wine, COM names repeat in other prefixes: a process of ours runs in our prefix."""
    return not WINE_PREFIX or f"WINEPREFIX={WINE_PREFIX}".encode() in (entry / "environ").read_bytes().split(b"\0")


def _command_lines() -> list[tuple[int, list[str]]]:
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                words = (entry / "cmdline").read_bytes().decode(errors="replace").replace("\0", " ").split()
                if "worker" in words and _ours(entry):
                    found.append((int(entry.name), words))
            except OSError:
                pass  # it ended meanwhile
    return found


def _is_worker(words: list[str], ports) -> bool:
    return "worker" in words and any(f"--port {p} " in " ".join(words) + " " for p in ports)


@pytest.fixture
def folder():
    with tempfile.TemporaryDirectory(prefix="ecrlinkd-test-") as path:
        yield Path(path)


@pytest.fixture
def start_sim(folder):
    program_ = program("ECRSIM", "ecrsim")
    started: list[Sim] = []

    def start(name: str = "till-1", script: str | None = None) -> Sim:
        sim = Sim(program_, folder, name, script)
        started.append(sim)
        return sim

    yield start
    for sim in started:
        sim.stop()


@pytest.fixture
def start_daemon(folder):
    program_ = program("ECRLINKD", "ecrlinkd")
    started: list[Daemon] = []

    def start(registers: dict, extra: list[str] | None = None, wait_ready: bool = True,
              listen: str = "127.0.0.1:0", headers: dict | None = None, new_session: bool = False,
              env: dict | None = None, journal: Path | None = None) -> Daemon:
        daemon = Daemon(program_, folder, registers, extra, listen, new_session, env, journal)
        daemon.default_headers = headers or {}
        started.append(daemon)
        if wait_ready:
            for name in registers:
                daemon.wait_state(name, {"ready"})
        return daemon

    yield start
    for daemon in started:
        daemon.stop()


@pytest.fixture
def one_register(start_sim, start_daemon):
    """One ecrsim and an ecrlinkd serving it as till-1."""
    sim = start_sim("till-1")
    return sim, start_daemon({"till-1": sim.link})


def receipt(items: int = 1, price: str = "2.50") -> list[dict]:
    """A fiscal receipt as batch calls: open, `items` sales, cash payment of what is due, close."""
    calls = [{"name": "OpenFiscalReceipt", "args": ["1", 1, 0, 0]}]
    calls += [{"name": "SellItem", "args": {"s1": "1", "i1": 100 + i, "s2": "1", "s3": price}}
              for i in range(items)]
    calls += [{"name": "Total", "args": ["1", 0, 0]}, {"name": "CloseFiscalReceipt", "args": ["1", 0]}]
    return calls


def receipt_in_doubt(start_sim, start_daemon) -> tuple[Sim, Daemon, str]:
    """A receipt on till-1 whose payment (3 s to answer) was on the line when ecrlinkd was
    killed: the sim, the restarted ecrlinkd and the batch's location."""
    sim = start_sim("till-1", script="code 0x67: delay 3s\n")
    daemon = start_daemon({"till-1": sim.link})
    r = daemon.post("/v1/registers/till-1/batches", {"calls": receipt()})
    assert r.status == 202, r
    where = r.headers["location"]
    deadline = time.monotonic() + 10
    while daemon.get(where).json["steps"][2]["state"] != "sending":
        assert time.monotonic() < deadline
        time.sleep(0.02)
    daemon.kill_mid_call()
    return sim, start_daemon({"till-1": sim.link}), where


# The journal's tables as the service wrote them before it kept digests of requests and
# resolutions per step: tests start from such a file to see it upgraded.
EARLIER_JOURNAL_SCHEMA = """
CREATE TABLE requests (key TEXT PRIMARY KEY, body TEXT NOT NULL, batch TEXT NOT NULL, kind TEXT NOT NULL,
  created REAL NOT NULL);
CREATE TABLE batches (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE NOT NULL, register TEXT NOT NULL,
  kind TEXT NOT NULL, state TEXT NOT NULL, stop_on_flags INTEGER NOT NULL, resolved TEXT, created REAL NOT NULL,
  ended REAL);
CREATE TABLE steps (seq INTEGER PRIMARY KEY AUTOINCREMENT, batch TEXT NOT NULL, idx INTEGER NOT NULL,
  name TEXT NOT NULL, args TEXT NOT NULL, secret INTEGER NOT NULL, state TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0, record TEXT, started REAL, ended REAL, UNIQUE (batch, idx));
"""


def concurrently(count: int, work) -> list:
    """Runs work(i) in `count` threads at once and returns the results in order."""
    results: list = [None] * count
    errors: list = []
    barrier = threading.Barrier(count)

    def run(i: int) -> None:
        try:
            barrier.wait()
            results[i] = work(i)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


POSTGRES_BIN = Path("/usr/lib/postgresql/15/bin")


class Postgres:
    """A PostgreSQL 15 cluster of the test's own: initdb in a temporary folder, served on a
    Unix socket only (no TCP), with a password (SCRAM) for its one role, run as the
    `postgres` user when the tests run as root (initdb refuses root). Stopped by pg_ctl,
    its postmaster killed by pid when that fails."""

    role = "ecrlink"
    password = "pg-Secret-7d1f0a"  # what no log, answer or command line may show

    def __init__(self):
        self.base = Path(tempfile.mkdtemp(prefix="ecrlinkd-pg-"))
        self.data, self.socket, self.log = self.base / "data", self.base / "sock", self.base / "postgres.log"
        self.port = 5433
        self.socket.mkdir()
        self.password_file = self.base / "password"
        self.password_file.write_text(self.password + "\n")
        self.password_file.chmod(0o600)
        self.as_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if self.as_user:
            subprocess.run(["chown", "-R", "postgres:postgres", str(self.base)], check=True)
            self.base.chmod(0o755)
        self._pg("initdb", "-D", str(self.data), "-U", self.role, f"--pwfile={self.password_file}",
                 "--auth=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8", "--no-sync")
        # The password file is ecrlinkd's from here on: its owner is the test's.
        if self.as_user:
            os.chown(self.password_file, 0, 0)
        self.start()

    def _pg(self, program: str, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        return subprocess.run([*self.as_user, str(POSTGRES_BIN / program), *args], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=check, timeout=120)

    @property
    def url(self) -> str:
        return f"postgresql://{self.role}@/postgres?host={self.socket}&port={self.port}"

    def start(self) -> None:
        self._pg("pg_ctl", "-D", str(self.data), "-l", str(self.log), "-w", "-o",
                 f"-k {self.socket} -p {self.port} -c listen_addresses='' -c fsync=off", "start")

    def stop(self, mode: str = "fast") -> None:
        self._pg("pg_ctl", "-D", str(self.data), "-m", mode, "-w", "stop", check=False)

    def postmaster_pid(self) -> int | None:
        try:
            return int((self.data / "postmaster.pid").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def destroy(self) -> None:
        self.stop("immediate")
        pid = self.postmaster_pid()
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        subprocess.run(["rm", "-rf", str(self.base)], check=False)

    def psql(self, sql: str, **kw) -> subprocess.Popen | str:
        """The output of `sql` (unaligned, tuples only)."""
        r = subprocess.run([str(POSTGRES_BIN / "psql"), "-X", "-At", "-v", "ON_ERROR_STOP=1", "-h", str(self.socket),
                            "-p", str(self.port), "-U", self.role, "-d", "postgres", "-c", sql],
                           env={**os.environ, "PGPASSWORD": self.password}, capture_output=True, text=True,
                           timeout=60, **kw)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def session(self) -> subprocess.Popen:
        """psql reading statements from its stdin, for a transaction the test holds open."""
        return subprocess.Popen([str(POSTGRES_BIN / "psql"), "-X", "-q", "-At", "-h", str(self.socket), "-p", str(self.port),
                                 "-U", self.role, "-d", "postgres"], env={**os.environ, "PGPASSWORD": self.password},
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def rows(self, sql: str) -> list:
        """The rows of `sql` as JSON objects."""
        return json.loads(self.psql(f"SELECT coalesce(json_agg(q), '[]') FROM ({sql}) AS q"))


@pytest.fixture
def postgres():
    if WINE_PREFIX:
        pytest.skip("the Windows build has no PostgreSQL client library (libpq): it refuses --upstream")
    if not (POSTGRES_BIN / "initdb").is_file():
        pytest.skip(f"PostgreSQL 15 is not installed ({POSTGRES_BIN}: apt-get install postgresql-15)")
    pg = Postgres()
    yield pg
    pg.destroy()
