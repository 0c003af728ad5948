"""The line a child process prints once it is ready: ecrsim the port it serves, ecrlinkd
the address it listens at. One helper for every Python test that starts one."""

from __future__ import annotations

import os
import select
import subprocess
import time


def ready_line(process: subprocess.Popen, what: str, timeout: float = 15.0) -> str:
    """The first line of `process`'s stdout (a pipe), without its line end. It is read a
    byte at a time, so nothing the process prints after it is taken from the pipe.
    RuntimeError, naming `what`, when no whole line comes within `timeout` seconds or the
    process ends first; the process is left as it is, for its starter to stop."""
    deadline = time.monotonic() + timeout
    line = b""
    while not line.endswith(b"\n"):
        ready, _, _ = select.select([process.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            raise RuntimeError(f"{what} printed nothing within {timeout:.0f} s")
        byte = os.read(process.stdout.fileno(), 1)
        if not byte:
            raise RuntimeError(f"{what} ended before its first line")
        line += byte
    return line.decode().strip()
