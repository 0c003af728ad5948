"""Why a port did not open, in words, from the OS's error that the library kept."""
from __future__ import annotations

import errno
import os

MAX_NAME_BYTES = 255

LIBRARY_REFUSED = "the library refused it (a name too long, or a rate the line does not take)"


def device_path(name: bytes) -> bytes:
    """The library's path for a port name: a name under /dev/, or a path as it is."""
    return name if name.startswith(b"/") else b"/dev/" + name


def why_not_open(code: int) -> tuple[int | None, str]:
    """(errno, the OS's message) for the library's last port error `code`; errno None when
    the library refused the port itself (code 0). The library takes the port's lock
    (EWOULDBLOCK while another program holds it, EBUSY while it holds it exclusive) and
    then asks for a terminal."""
    if code == 0:
        return None, LIBRARY_REFUSED
    if code in (errno.EBUSY, errno.EWOULDBLOCK):
        return errno.EBUSY, f"in use by another program ({os.strerror(code)})"
    if code == errno.ENOTTY:
        return code, f"not a terminal ({os.strerror(code)})"
    return code, os.strerror(code)
