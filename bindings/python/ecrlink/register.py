"""The Pythonic layer: a Register with one method per command entry point."""
from __future__ import annotations

import ctypes
import errno
import os
import sys
from dataclasses import dataclass, field

from . import _native
from ._arguments import ENCODING, to_integer, to_text
from ._commands import Commands
from ._native import DEVICE_FLAGS, LINK_FLAGS, CmdResult, Library, load_library

if sys.platform == "win32":
    from . import _port_win32 as _port
else:
    from . import _port_posix as _port

# The error words by value: the header's name and what the word means.
ERROR_WORDS = {
    _native.ERR_OK: ("ECR_OK", "the command was handed to the exchange"),
    _native.ERR_BAD_EAN13: ("ECR_ERR_BAD_EAN13", "the code must be 12 digits; nothing sent"),
    _native.ERR_DATA_TOO_LONG: ("ECR_ERR_DATA_TOO_LONG",
                                "the command data is over 219 bytes; nothing sent"),
    _native.ERR_NOT_FINITE: ("ECR_ERR_NOT_FINITE",
                             "an amount is infinite or not a number; nothing sent"),
    _native.ERR_CONTROL_BYTE: ("ECR_ERR_CONTROL_BYTE",
                               "the command data holds a control byte that the line would "
                               "take for framing; nothing sent"),
}

# The register sets a flag of status byte 0 when it did not carry the command out.
REFUSAL_FLAGS = frozenset(name for name in DEVICE_FLAGS if name.startswith("S0."))


def error_word_text(error: int) -> str:
    """'ECR_ERR_BAD_EAN13 (-100): the code must be 12 digits; nothing sent'"""
    name, meaning = ERROR_WORDS.get(error, ("an unknown error word", "not one of this library's"))
    return f"{name} ({error}): {meaning}"


class EcrError(Exception):
    """Every error this package raises."""


class PortError(EcrError, OSError):
    """The port could not be opened, or a call was made on a register that is not open.
    When it did not open, `errno` and `strerror` say why, as the OS does, and `filename`
    is the device's path."""

    def __str__(self) -> str:
        return str(self.args[0]) if len(self.args) == 1 else super().__str__()


class LinkError(EcrError):
    """The exchange ended with a link flag: no answer, NAK, or a wrong checksum.
    `result` holds what the library decoded all the same."""

    def __init__(self, result: "Result"):
        self.result = result
        super().__init__(f"{result.link_error} (command 0x{result.command:02X})")


class CommandError(EcrError):
    """The command was refused: by the library with an error word (`error`, not 0), or by
    the register with flags of status byte 0 (`refused`, not empty). `result` holds the
    record as it was returned."""

    def __init__(self, name: str, result: "Result"):
        self.result = result
        self.error = result.error
        self.refused = result.flags & REFUSAL_FLAGS
        if result.error:
            reason = error_word_text(result.error)
        else:
            reason = "the register refused it: " + ", ".join(sorted(self.refused))
        super().__init__(f"{name}: {reason}")


def _decode(raw: bytes) -> str:
    # cp1251 leaves 0x98 undefined; a stray byte from the device must not lose the rest.
    return raw.decode(ENCODING, errors="replace")


def flag_names(status: int) -> frozenset[str]:
    return frozenset(name for name, bit in _native.FLAGS.items() if status & bit)


@dataclass(frozen=True, repr=False)
class Result:
    """A copy of the result record, taken right after the call that returned it.

    Texts are decoded from Windows-1251 (an undefined byte becomes U+FFFD); the *_bytes
    attributes hold them as the library gave them. `error` is the error word of a command
    entry point, None for send() and repeat()."""

    command: int = 0
    status: int = 0
    flags: frozenset[str] = frozenset()
    status_bytes: bytes = bytes(6)
    prefix_bytes: bytes = b""
    fields_bytes: list[bytes] = field(default_factory=list)
    description_bytes: bytes = b""
    request_bytes: bytes = b""
    answer_bytes: bytes = b""
    error: int | None = None

    @property
    def prefix(self) -> str:
        return _decode(self.prefix_bytes)

    @property
    def fields(self) -> list[str]:
        return [_decode(f) for f in self.fields_bytes]

    @property
    def description(self) -> str:
        return _decode(self.description_bytes)

    @property
    def request(self) -> str:
        return _decode(self.request_bytes)

    @property
    def answer(self) -> str:
        return _decode(self.answer_bytes)

    def __repr__(self) -> str:
        return (f"Result(command=0x{self.command:02X}, flags={sorted(self.flags)}, "
                f"prefix={self.prefix!r}, fields={self.fields!r}, error={self.error})")

    @property
    def link_error(self) -> str | None:
        """The link flag that is set, or None when an answer came through."""
        return next((name for name in LINK_FLAGS if name in self.flags), None)

    @property
    def device_flags(self) -> frozenset[str]:
        return frozenset(name for name in self.flags if name in DEVICE_FLAGS)

    @classmethod
    def from_record(cls, record: CmdResult | None, error: int | None = None) -> "Result":
        if record is None:
            return cls(error=error)
        count = max(0, min(record.FieldCount, len(record.Fields)))
        return cls(
            command=record.Command,
            status=record.Status,
            flags=flag_names(record.Status),
            status_bytes=bytes(record.StatusBytes),
            prefix_bytes=record.Prefix,
            fields_bytes=[record.Fields[k] or b"" for k in range(count)],
            description_bytes=record.Description or b"",
            request_bytes=record.Request or b"",
            answer_bytes=record.Answer or b"",
            error=error,
        )


# ---- the register ---------------------------------------------------------------------------


class Register(Commands):
    """The fiscal register on one serial port.

    The library holds one connection per process: opening a Register closes the port of
    any other Register on the same library, whose calls then raise PortError.

        with Register("ttyUSB0", strict=True) as ecr:   # "COM3" on Windows
            ecr.OpenFiscalReceipt("1", 1, 0, 0)
            r = ecr.SellItem("1", 7, "2", "12.50")
            print(r.flags, r.fields)

    Each command entry point of the library is a method of the same name taking the same
    parameters (s1, i1, x1, ...; the error word is returned in Result.error). Texts given
    as str are encoded to Windows-1251, bytes pass unchanged, None is sent as "(null)".

    strict: a command refused by the library (an error word) or by the register (a flag
    of status byte 0, S0.B*) raises CommandError. Every call takes strict=True or False
    to decide for itself.

    raise_on_link_error: a call whose exchange ends with a link flag raises LinkError,
    and a call refused with a non-zero error word raises CommandError; otherwise both
    come back in the Result."""

    def __init__(self, port: str | bytes, baud: int = 115200,
                 library: Library | str | os.PathLike | None = None,
                 raise_on_link_error: bool = False, strict: bool = False):
        if to_text("Register: argument 'port'", port) is None:
            raise TypeError("Register: argument 'port': expected str or bytes, got None")
        self.port = port
        self.baud = to_integer("Register: argument 'baud'", baud)
        if self.baud <= 0:
            raise ValueError(f"Register: argument 'baud': {self.baud} is not a line rate; "
                             "give bits per second, such as 9600 or 115200")
        self.library = library if isinstance(library, Library) else load_library(library)
        self.raise_on_link_error = raise_on_link_error
        self.strict = strict
        self.handle: int | None = None

    # -- the port --

    @property
    def is_open(self) -> bool:
        return self.handle is not None and self.library.holder is self

    def open(self) -> "Register":
        """Opens the port; PortError with the OS's reason when it cannot."""
        port = to_text("Register: argument 'port'", self.port)
        with self.library.lock:
            handle = self.library.InitFPport(port, self.baud)
            if handle == -1:
                code = self.library.last_port_error()  # before any other port operation
                self.library.holder = None
                # A port that opened but could not be set up stays held until closed.
                self.library.CloseFPport()
                raise self._open_error(port, code)
            self.library.holder = self
            self.handle = handle
        return self

    def _open_error(self, port: bytes, os_error: int) -> PortError:
        if len(port) > _port.MAX_NAME_BYTES:  # refused before the library kept an error of its own
            code, reason = errno.ENAMETOOLONG, f"the name is over {_port.MAX_NAME_BYTES} bytes"
        else:
            code, reason = _port.why_not_open(os_error)
        path = _port.device_path(port).decode(ENCODING, errors="replace")
        where = repr(self.port) if path == self.port else f"{self.port!r} ({path})"
        error = PortError(f"cannot open {where} at {self.baud} baud: {reason}")
        error.errno, error.strerror, error.filename = code, reason, path
        return error

    def close(self) -> bool:
        """Releases the port; True when the library closed it."""
        with self.library.lock:
            if not self.is_open:
                self.handle = None
                return False
            self.handle = None
            self.library.holder = None
            return bool(self.library.CloseFPport())

    def __enter__(self) -> "Register":
        if not self.is_open:
            self.open()
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return f"Register({self.port!r}, {self.baud}, {state})"

    # -- exchanges --

    def send(self, code: int, data: str | bytes | None = b"", *,
             strict: bool | None = None) -> Result:
        """Sends command `code` with `data` (';'-terminated fields) as it is."""
        code = to_integer("send: argument 'code'", code)
        data = to_text("send: argument 'data'", data)
        with self.library.lock:
            self._check_open()
            pointer = self.library.SendCmdAll(code, data)
            result = Result.from_record(_record(pointer))
        return self._finish(f"send(0x{code:02X})", result, strict)

    def repeat(self, same_seq: bool = True, *, strict: bool | None = None) -> Result:
        """Sends the last command again, with the same sequence value or the next one."""
        with self.library.lock:
            self._check_open()
            pointer = self.library.SendLastEx(0 if same_seq else 1)
            record = _record(pointer)
            if record is None:
                raise EcrError("repeat: the library refused it: no command to repeat")
            result = Result.from_record(record)
        return self._finish(f"repeat(0x{result.command:02X})", result, strict)

    def describe(self, code: int) -> str:
        """The library's description of a command code; may be called at any time."""
        return describe(code, self.library)

    # -- the two setting calls: they only store their value --

    def SetMessageNum(self, i1: int) -> int:
        with self.library.lock:
            return self.library.SetMessageNum(to_integer("SetMessageNum: argument 'i1'", i1))

    def SetDecimals(self, i1: int) -> int:
        """0 for 0 to 3; -1 for anything else, which is not stored."""
        with self.library.lock:
            return self.library.SetDecimals(to_integer("SetDecimals: argument 'i1'", i1))

    # -- the command entry points (methods of Commands) --

    def _command(self, name: str, values: list, strict: bool | None) -> Result:
        err = ctypes.c_int32(0)
        with self.library.lock:
            self._check_open()
            pointer = self.library.functions[name](*values, ctypes.byref(err))
            result = Result.from_record(_record(pointer), err.value)
        return self._finish(name, result, strict)

    def _finish(self, name: str, result: Result, strict: bool | None) -> Result:
        strict = self.strict if strict is None else strict
        if result.error and (strict or self.raise_on_link_error):
            raise CommandError(name, result)
        if self.raise_on_link_error and result.link_error:
            raise LinkError(result)
        if strict and result.flags & REFUSAL_FLAGS:
            raise CommandError(name, result)
        return result

    def _check_open(self) -> None:
        if not self.is_open:
            raise PortError(f"{self.port!r} is not open")


def _record(pointer) -> CmdResult | None:
    return pointer.contents if pointer else None


def describe(code: int, library: Library | str | os.PathLike | None = None) -> str:
    """The description text of a command code (the fallback text for an unknown one)."""
    library = library if isinstance(library, Library) else load_library(library)
    return _decode(library.CmdDescription(to_integer("describe: argument 'code'", code)) or b"")
