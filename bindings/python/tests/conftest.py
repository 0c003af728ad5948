"""Where the tests find the package, the library and the virtual register.

ECRLINK_LIBRARY and ECRSIM name the built library and ecrsim (ctest sets both); without
them the tests look in build/native/bin/ of the source tree."""
from __future__ import annotations

import os
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import pytest

sys.dont_write_bytecode = True

TESTS = Path(__file__).resolve().parent
ROOT = TESTS.parents[2]
HEADER = ROOT / "include" / "ecrlink" / "ecrlink.h"
DEFAULT_BIN = ROOT / "build" / "native" / "bin"

sys.path.insert(0, str(TESTS.parent))
sys.path.insert(0, str(ROOT / "tests" / "support"))
from ready_line import ready_line  # noqa: E402


def _built(variable: str, default: Path) -> Path | None:
    path = Path(os.environ[variable]) if os.environ.get(variable) else default
    return path if path.is_file() else None


@pytest.fixture(scope="session")
def library_path() -> Path:
    path = _built("ECRLINK_LIBRARY", DEFAULT_BIN / "libecrlink.so")
    if path is None:
        pytest.skip("the library is not built (set ECRLINK_LIBRARY)")
    return path


@pytest.fixture(scope="session")
def library(library_path):
    import ecrlink

    return ecrlink.load_library(library_path)


class Simulator:
    """ecrsim on a pseudo-terminal of its own, started and stopped by its pid."""

    def __init__(self, program: Path):
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [str(program)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=self.errors)
        try:
            self.port = ready_line(self.process, "ecrsim")
        except RuntimeError as e:
            self.stop()
            raise RuntimeError(f"{e}: {self.stderr()}") from None
        self.lines: list[str] = []
        # What ecrsim prints later (its tape) is drained, so that a full pipe never
        # stops it in the middle of an answer.
        self._drain = threading.Thread(target=self._collect, daemon=True)
        self._drain.start()

    def _collect(self) -> None:
        for raw in self.process.stdout:
            self.lines.append(raw.decode("cp1251", errors="replace").rstrip("\n"))

    def stderr(self) -> str:
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def stop(self) -> int:
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait()
        return self.process.returncode


@pytest.fixture
def ecrsim(library):
    program = _built("ECRSIM", DEFAULT_BIN / "ecrsim")
    if program is None:
        pytest.skip("ecrsim is not built (set ECRSIM)")
    simulator = Simulator(program)
    yield simulator
    simulator.stop()
