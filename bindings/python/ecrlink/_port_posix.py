"""Why a port did not open, asked of the OS the way the library opens it."""
from __future__ import annotations

import errno
import fcntl
import os
import termios

MAX_NAME_BYTES = 255


def device_path(name: bytes) -> bytes:
    """The library's path for a port name: a name under /dev/, or a path as it is."""
    return name if name.startswith(b"/") else b"/dev/" + name


def why_not_open(name: bytes) -> tuple[int | None, str]:
    """(errno, the OS's message) for the first step of opening that fails; errno None
    when every step succeeds here and the library failed in setting up the line."""
    if len(name) > MAX_NAME_BYTES:
        return errno.ENAMETOOLONG, f"the name is over {MAX_NAME_BYTES} bytes"
    try:
        fd = os.open(device_path(name), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        return error.errno, error.strerror
    try:
        try:
            termios.tcgetattr(fd)
        except termios.error as error:
            code = error.args[0]
            return code, f"not a terminal ({os.strerror(code)})"
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            return errno.EBUSY, f"in use by another program ({error.strerror})"
        return None, "it opened, but the line could not be set up"
    finally:
        os.close(fd)  # also releases the lock taken to ask
