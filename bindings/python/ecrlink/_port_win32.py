"""Why a port did not open, asked of Windows the way the library opens it."""
from __future__ import annotations

import os

MAX_NAME_BYTES = 255


def device_path(name: bytes) -> bytes:
    return b"\\\\.\\" + name


def why_not_open(name: bytes) -> tuple[int | None, str]:
    """(errno, the OS's message) of opening the port; errno None when it opens here
    and the library failed in setting up the line."""
    if len(name) > MAX_NAME_BYTES:
        return None, f"the name is over {MAX_NAME_BYTES} bytes"
    try:
        fd = os.open(device_path(name), os.O_RDWR | os.O_BINARY)
    except OSError as error:
        return error.errno, error.strerror
    os.close(fd)
    return None, "it opened, but the line could not be set up"
