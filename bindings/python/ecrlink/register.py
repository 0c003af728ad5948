"""The Pythonic layer: a Register with one method per command entry point."""
from __future__ import annotations

import ctypes
import inspect
import operator
import os
from dataclasses import dataclass, field

from . import _native
from ._native import (
    DEVICE_FLAGS,
    EXPORTS,
    LINK_FLAGS,
    CmdResult,
    Library,
    is_command_entry_point,
    load_library,
    parameter_names,
    split_kinds,
)

ENCODING = "cp1251"


class EcrError(Exception):
    """Every error this package raises."""


class PortError(EcrError, OSError):
    """The port could not be opened, or a call was made on a register that is not open."""


class LinkError(EcrError):
    """The exchange ended with a link flag: no answer, NAK, or a wrong checksum.
    `result` holds what the library decoded all the same."""

    def __init__(self, result: "Result"):
        self.result = result
        super().__init__(f"{result.link_error} (command 0x{result.command:02X})")


class CommandError(EcrError):
    """The library refused the call with an error word (`error`); `result` holds the
    record as it was returned."""

    def __init__(self, name: str, result: "Result"):
        self.result = result
        self.error = result.error
        super().__init__(f"{name}: error word {result.error}")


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


# ---- arguments ----------------------------------------------------------------------------

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


def _text(name: str, value) -> bytes | None:
    if value is None:
        return None  # the library writes "(null)"
    if isinstance(value, str):
        value = value.encode(ENCODING)  # UnicodeEncodeError names the character
    elif isinstance(value, (bytes, bytearray, memoryview)):
        value = bytes(value)
    else:
        raise TypeError(f"{name}: expected str or bytes, got {type(value).__name__}")
    if b"\0" in value:
        raise ValueError(f"{name}: a NUL byte would cut the text short")
    return value


def _integer(name: str, value) -> int:
    number = operator.index(value)
    if not _INT32_MIN <= number <= _INT32_MAX:
        raise OverflowError(f"{name}: {number} does not fit a 32-bit signed integer")
    return number


def _amount(name: str, value) -> float:
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    return float(value)  # an infinity or NaN is the library's to refuse


_CONVERT = {"s": _text, "i": _integer, "x": _amount}


def _make_entry_point(name: str):
    code, kinds = EXPORTS[name]
    parameters, _ = split_kinds(kinds)
    names = parameter_names(parameters)[:-1]  # err is the method's own
    signature = inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
        + [inspect.Parameter(n, inspect.Parameter.POSITIONAL_OR_KEYWORD) for n in names]
    )
    converters = [_CONVERT[k] for k in parameters[:-1]]

    def method(self, *args, **kwargs):
        bound = signature.bind(self, *args, **kwargs)
        values = [convert(n, bound.arguments[n]) for n, convert in zip(names, converters)]
        return self._command(name, values)

    method.__name__ = method.__qualname__ = name
    method.__signature__ = signature
    method.__doc__ = f"Command 0x{code:02X} ({', '.join(names)}); returns a Result."
    return method


# ---- the register ---------------------------------------------------------------------------


class Register:
    """The fiscal register on one serial port.

    The library holds one connection per process: opening a Register closes the port of
    any other Register on the same library, whose calls then raise PortError.

        with Register("ttyUSB0") as ecr:          # "COM3" on Windows
            ecr.OpenFiscalReceipt("1", 1, 0, 0)
            r = ecr.SellItem("1", 7, "2", "12.50")
            print(r.flags, r.fields)

    Each command entry point of the library is a method of the same name taking the same
    parameters (s1, i1, x1, ...; the error word is returned in Result.error). Texts given
    as str are encoded to Windows-1251, bytes pass unchanged, None is sent as "(null)".

    raise_on_link_error: a call whose exchange ends with a link flag raises LinkError,
    and a call refused with a non-zero error word raises CommandError; otherwise both
    come back in the Result."""

    def __init__(self, port: str | bytes, baud: int = 115200,
                 library: Library | str | os.PathLike | None = None,
                 raise_on_link_error: bool = False):
        self.port = port
        self.baud = _integer("baud", baud)
        self.library = library if isinstance(library, Library) else load_library(library)
        self.raise_on_link_error = raise_on_link_error
        self.handle: int | None = None

    # -- the port --

    @property
    def is_open(self) -> bool:
        return self.handle is not None and self.library.holder is self

    def open(self) -> "Register":
        port = _text("port", self.port)
        with self.library.lock:
            handle = self.library.InitFPport(port, self.baud)
            if handle == -1:
                self.library.holder = None
                raise PortError(f"cannot open {self.port!r} at {self.baud} baud")
            self.library.holder = self
            self.handle = handle
        return self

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

    def send(self, code: int, data: str | bytes | None = b"") -> Result:
        """Sends command `code` with `data` (';'-terminated fields) as it is."""
        code = _integer("code", code)
        data = _text("data", data)
        with self.library.lock:
            self._check_open()
            pointer = self.library.SendCmdAll(code, data)
            return self._finish(Result.from_record(_record(pointer)))

    def repeat(self, same_seq: bool = True) -> Result:
        """Sends the last command again, with the same sequence value or the next one."""
        with self.library.lock:
            self._check_open()
            pointer = self.library.SendLastEx(0 if same_seq else 1)
            record = _record(pointer)
            if record is None:
                raise EcrError("the library refused the repeat: no command to repeat")
            return self._finish(Result.from_record(record))

    def describe(self, code: int) -> str:
        """The library's description of a command code; may be called at any time."""
        return describe(code, self.library)

    # -- the two setting calls: they only store their value --

    def SetMessageNum(self, i1: int) -> int:
        with self.library.lock:
            return self.library.SetMessageNum(_integer("i1", i1))

    def SetDecimals(self, i1: int) -> int:
        """0 for 0 to 3; -1 for anything else, which is not stored."""
        with self.library.lock:
            return self.library.SetDecimals(_integer("i1", i1))

    # -- the command entry points --

    def _command(self, name: str, values: list) -> Result:
        err = ctypes.c_int32(0)
        with self.library.lock:
            self._check_open()
            pointer = self.library.functions[name](*values, ctypes.byref(err))
            result = Result.from_record(_record(pointer), err.value)
        if self.raise_on_link_error and result.error != _native.ERR_OK:
            raise CommandError(name, result)
        return self._finish(result)

    def _finish(self, result: Result) -> Result:
        if self.raise_on_link_error and result.link_error:
            raise LinkError(result)
        return result

    def _check_open(self) -> None:
        if not self.is_open:
            raise PortError(f"{self.port!r} is not open")


def _record(pointer) -> CmdResult | None:
    return pointer.contents if pointer else None


def describe(code: int, library: Library | str | os.PathLike | None = None) -> str:
    """The description text of a command code (the fallback text for an unknown one)."""
    library = library if isinstance(library, Library) else load_library(library)
    return _decode(library.CmdDescription(_integer("code", code)) or b"")


for _name in EXPORTS:
    if is_command_entry_point(_name):
        setattr(Register, _name, _make_entry_point(_name))
del _name
