"""Why a port did not open, in words, from Windows' error that the library kept."""
from __future__ import annotations

import ctypes
import errno

MAX_NAME_BYTES = 255

LIBRARY_REFUSED = "the library refused it (a name too long, or a rate the line does not take)"

# Windows' codes for a port that is not there or is held, with their errno.
_NAMED = {
    2: (errno.ENOENT, "no such port"),  # ERROR_FILE_NOT_FOUND
    3: (errno.ENOENT, "no such port"),  # ERROR_PATH_NOT_FOUND
    5: (errno.EACCES, "in use by another program, or access denied"),  # ERROR_ACCESS_DENIED
    32: (errno.EBUSY, "in use by another program"),  # ERROR_SHARING_VIOLATION
}


def device_path(name: bytes) -> bytes:
    return b"\\\\.\\" + name


def why_not_open(code: int) -> tuple[int | None, str]:
    """(errno, the message) for the library's last port error `code` (GetLastError's);
    errno None when the library refused the port itself (code 0) or the code has no errno."""
    if code == 0:
        return None, LIBRARY_REFUSED
    if code in _NAMED:
        return _NAMED[code]
    return None, f"{ctypes.FormatError(code)} ({code})"
