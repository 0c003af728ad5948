"""The Pythonic layer over the built library: arguments, results, errors, and a receipt
against the virtual register."""
from __future__ import annotations

import ctypes
import errno
import fcntl
import inspect
import math
import os
import pydoc
import re
import select
import threading
from pathlib import Path

import pytest

import ecrlink
from ecrlink import CmdResult, Result

FALLBACK = bytes.fromhex("CDE5E2E5F0EDE0FF20EAEEECE0EDE4E0")  # "invalid command"
SET_DATE_TIME = "Команда 20h: Установка даты и времени"


# ---- results from a record made by hand ----------------------------------------------------


def _record(**values) -> CmdResult:
    record = CmdResult()
    keep = []  # the texts the pointers refer to live as long as the record is read
    for name, value in values.items():
        if name == "Fields":
            texts = [ctypes.create_string_buffer(t) for t in value]
            keep += texts
            for k, text in enumerate(texts):
                record.Fields[k] = ctypes.cast(text, ctypes.c_char_p)
        elif name in ("Description", "Request", "Answer"):
            text = ctypes.create_string_buffer(value)
            keep.append(text)
            setattr(record, name, ctypes.cast(text, ctypes.c_char_p))
        elif name == "StatusBytes":
            record.StatusBytes[:] = list(value)
        else:
            setattr(record, name, value)
    record._keep = keep
    return record


def test_result_reads_only_the_counted_fields():
    # Entries past FieldCount may still point at an older answer's texts.
    record = _record(FieldCount=2, Fields=[b"a", b"", b"stale"], Answer=b"a;;")
    result = Result.from_record(record, 0)
    assert result.fields == ["a", ""]
    assert result.fields_bytes == [b"a", b""]
    assert result.answer == "a;;"


def test_result_decodes_cp1251_and_keeps_the_raw_bytes():
    name = "Хлеб ржаной".encode("cp1251")
    record = _record(FieldCount=2, Fields=[name, b"\x98"], Prefix=b"\xc0\xc1",
                     Description=b"\xca\xee", Command=0x61, Status=0x11,
                     StatusBytes=b"\x01\x01\x00\x00\x00\x00")
    result = Result.from_record(record, 0)
    assert result.fields == ["Хлеб ржаной", "\ufffd"]  # 0x98 has no character
    assert result.fields_bytes == [name, b"\x98"]
    assert (result.prefix, result.prefix_bytes) == ("АБ", b"\xc0\xc1")
    assert result.description == "Ко"
    assert result.command == 0x61
    assert result.flags == {"S0.B0", "S1.B0"}
    assert result.status_bytes == b"\x01\x01\x00\x00\x00\x00"
    assert result.link_error is None


@pytest.mark.parametrize("status, flags, link_error", [
    (0x00000000, set(), None),
    (0x04000000, {"NoAnswer"}, "NoAnswer"),
    (0x02000000, {"NakReceived"}, "NakReceived"),
    (0x01000000, {"ChecksumError"}, "ChecksumError"),
    (0x08004000, {"S0.B5", "S5.B5"}, None),
    (0x18FF7FFF, set(ecrlink.DEVICE_FLAGS), None),
])
def test_result_names_the_flags(status, flags, link_error):
    result = Result.from_record(_record(Status=status))
    assert result.flags == flags
    assert result.link_error == link_error


def test_result_of_an_empty_record():
    # Before the first exchange every pointer of the record is null.
    result = Result.from_record(CmdResult(), 0)
    assert (result.fields, result.answer, result.request, result.description) == ([], "", "", "")


# ---- the library without a register ----------------------------------------------------------


def test_library_is_found_by_path_and_loaded_once(library_path, library):
    assert ecrlink.load_library(library_path) is library
    with pytest.raises(ecrlink.LibraryNotFound):
        ecrlink.load_library(library_path.parent / "no-such-library.so")


def test_library_search_order(monkeypatch, tmp_path):
    from ecrlink import _native

    monkeypatch.setenv("ECRLINK_LIBRARY", str(tmp_path / "from-env.so"))
    assert _native.candidates(tmp_path / "given.so") == [str(tmp_path / "given.so")]
    found = _native.candidates()
    assert found[0] == str(tmp_path / "from-env.so")
    assert found[1] == str(Path(_native.__file__).parent / _native._file_names()[0])
    assert found[-1] in ("libecrlink.so", "ecrlink.dll", "libecrlink.dylib")  # the loader's own
    monkeypatch.delenv("ECRLINK_LIBRARY")
    assert str(tmp_path / "from-env.so") not in _native.candidates()


@pytest.mark.parametrize("from_env", [True, False])
def test_library_not_found_names_every_place(monkeypatch, tmp_path, from_env):
    from ecrlink import _native

    # A file name that no package folder or loader holds, whatever is installed here.
    monkeypatch.setattr(_native, "_file_names", lambda: ["libecrlink-absent.so"])
    monkeypatch.setattr(_native.ctypes.util, "find_library", lambda name: None)
    if from_env:
        monkeypatch.setenv("ECRLINK_LIBRARY", str(tmp_path / "from-env.so"))
    else:
        monkeypatch.delenv("ECRLINK_LIBRARY", raising=False)
    with pytest.raises(ecrlink.LibraryNotFound) as caught:
        _native.load_library()
    message = str(caught.value)
    package = Path(_native.__file__).parent
    for place in (package / "libecrlink-absent.so", package.parent / "libecrlink-absent.so"):
        assert f"{place} (package): no such file" in message
    assert "libecrlink-absent.so (system): " in message
    if from_env:
        assert f"{tmp_path / 'from-env.so'} (ECRLINK_LIBRARY): no such file" in message
    else:
        assert "ECRLINK_LIBRARY: not set" in message
    assert "Set ECRLINK_LIBRARY" in message


def test_describe(library):
    assert ecrlink.describe(0x20, library) == SET_DATE_TIME
    assert library.CmdDescription(0x20) == SET_DATE_TIME.encode("cp1251")
    for code in (0x2A, 0x120, -1):
        assert library.CmdDescription(code) == FALLBACK


def test_setting_calls(library):
    register = ecrlink.Register("unused", library=library)
    assert register.SetMessageNum(-7) == -7
    assert [register.SetDecimals(v) for v in (0, 3, -1, 4)] == [0, 0, -1, -1]


def test_entry_point_methods_show_names_and_kinds(library):
    register = ecrlink.Register("unused", library=library)
    text = pydoc.render_doc(register.SaleArticle, renderer=pydoc.plaintext)
    assert "SaleArticle(s1: Union[str, bytes, NoneType], i1: int, x1: float, x2: float, " \
           "*, strict: Optional[bool] = None)" in text
    assert "Command 0x64" in text
    parameters = inspect.signature(register.DisplayText).parameters
    assert list(parameters) == ["s1", "s2", "i1", "i2", "strict"]
    assert parameters["strict"].kind is inspect.Parameter.KEYWORD_ONLY


@pytest.mark.parametrize("call, error, message", [
    (lambda r: r.GetDateTime(1), TypeError, "GetDateTime: argument 's1': expected str or bytes"),
    (lambda r: r.GetDateTime("a\0b"), ValueError, "GetDateTime: argument 's1': a NUL byte"),
    # no such character in cp1251
    (lambda r: r.GetDateTime("中"), UnicodeEncodeError, "GetDateTime: argument 's1'"),
    (lambda r: r.SkipLines("1", 2**31), OverflowError,
     "SkipLines: argument 'i1': 2147483648 does not fit"),
    (lambda r: r.SkipLines("1", 1.5), TypeError,
     "SkipLines: argument 'i1': expected an integer, got float"),
    (lambda r: r.Total("1", 0, "12.50"), TypeError,
     "Total: argument 'x1': expected a number, got str"),
    (lambda r: r.SaleArticle("1"), TypeError, "SaleArticle: missing argument 'i1'"),
    (lambda r: r.GetDateTime("1", "2"), TypeError,
     "GetDateTime: too many positional arguments (it takes s1)"),
    (lambda r: r.GetDateTime(s1="1", s2="2"), TypeError, "GetDateTime: got an unexpected"),
    (lambda r: r.send("0x21"), TypeError, "send: argument 'code'"),
    (lambda r: r.SetDecimals(None), TypeError, "SetDecimals: argument 'i1'"),
    (lambda r: r.GetDateTime("1"), ecrlink.PortError, "'unused' is not open"),  # good arguments
])
def test_arguments_are_checked_before_the_call(library, call, error, message):
    with pytest.raises(error) as caught:
        call(ecrlink.Register("unused", library=library))
    assert message in str(caught.value)


@pytest.mark.parametrize("port, baud, error, message", [
    ("ttyS0", 0, ValueError, "0 is not a line rate"),
    ("ttyS0", -9600, ValueError, "-9600 is not a line rate"),
    ("ttyS0", "9600", TypeError, "Register: argument 'baud': expected an integer"),
    (None, 9600, TypeError, "Register: argument 'port'"),
])
def test_register_refuses_bad_settings(library, port, baud, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ecrlink.Register(port, baud, library=library)


@pytest.fixture
def locked_terminal():
    """A terminal that another program holds: the lock a port's user takes."""
    master, slave = os.openpty()
    fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
    yield os.ttyname(slave)
    os.close(slave)
    os.close(master)


def _port_cases(tmp_path: Path, locked_terminal: str) -> dict:
    (tmp_path / "file").write_text("")
    return {  # port -> (errno, the reason, the device's path)
        str(tmp_path / "no-such-port"): (errno.ENOENT, os.strerror(errno.ENOENT), None),
        "ttyNoSuchPort": (errno.ENOENT, os.strerror(errno.ENOENT), "/dev/ttyNoSuchPort"),
        str(tmp_path / "file"): (errno.ENOTTY, "not a terminal", None),
        str(tmp_path): (errno.EISDIR, os.strerror(errno.EISDIR), None),
        "x" * 256: (errno.ENAMETOOLONG, "over 255 bytes", "/dev/" + "x" * 256),
        locked_terminal: (errno.EBUSY, "in use by another program", None),
    }


def test_open_says_why_the_port_did_not_open(library, tmp_path, locked_terminal):
    for port, (code, reason, path) in _port_cases(tmp_path, locked_terminal).items():
        register = ecrlink.Register(port, 9600, library=library)
        with pytest.raises(ecrlink.PortError) as caught:
            register.open()
        error = caught.value
        assert (error.errno, error.filename) == (code, path or port), port
        assert reason in str(error) and "at 9600 baud" in str(error), str(error)
        assert not register.is_open
        with pytest.raises(ecrlink.PortError):
            register.send(0x21, "1;")


# ---- a line where a device answers NAK --------------------------------------------------------


@pytest.fixture
def nak_line():
    """A pseudo-terminal whose far end answers every request with NAK."""
    master, slave = os.openpty()
    stop = threading.Event()

    def device():
        while not stop.is_set():
            ready, _, _ = select.select([master], [], [], 0.05)
            if ready and b"\x03" in os.read(master, 512):  # the request's last byte
                os.write(master, b"\x15")

    thread = threading.Thread(target=device, daemon=True)
    thread.start()
    yield os.ttyname(slave)
    stop.set()
    thread.join()
    os.close(slave)
    os.close(master)


def test_link_error_is_reported_or_raised(library, nak_line):
    with ecrlink.Register(nak_line, library=library) as register:
        result = register.GetDateTime("1")
        assert result.flags == {"NakReceived"}
        assert result.error == 0
        register.raise_on_link_error = True
        with pytest.raises(ecrlink.LinkError) as caught:
            register.send(0x21, b"1;")
        assert caught.value.result.link_error == "NakReceived"
        assert isinstance(caught.value, ecrlink.EcrError)


# ---- against the virtual register ----------------------------------------------------------------


def _no_device_error(result: Result) -> None:
    assert result.link_error is None
    assert not {f for f in result.flags if f.startswith("S0.")}, result.flags


def test_receipt(library, ecrsim):
    with ecrlink.Register(ecrsim.port, 115200, library=library) as ecr:
        opened = ecr.OpenFiscalReceipt("1", 1, 0, 0)
        _no_device_error(opened)
        assert (opened.command, opened.request, opened.error) == (0x63, "1;1;0;0;", 0)
        assert "S1.B0" in opened.flags  # a fiscal receipt is open
        number = opened.fields[0]

        sold = ecr.SellItem("1", 7, "2", "12.50")
        _no_device_error(sold)
        assert sold.request == "1;7;2;12.50;"
        assert [float(f) for f in sold.fields] == [25.0, 25.0]

        sold = ecr.SaleArticle("1", 8, 1.25, 4)
        _no_device_error(sold)
        assert sold.request_bytes == b"1;8;4.000;1.25;"
        assert float(sold.fields[1]) == 30.0

        paid = ecr.Total("1", 0, 50)
        _no_device_error(paid)
        assert paid.request == "1;0;50.00;"
        assert [float(f) for f in paid.fields] == [0.0, 20.0]  # nothing left, change

        closed = ecr.CloseFiscalReceipt("1", 0)
        _no_device_error(closed)
        assert closed.fields == [number]
        assert "S1.B0" not in closed.flags
        assert closed.description == ecr.describe(0x65)


def test_texts_travel_in_cp1251(library, ecrsim):
    with ecrlink.Register(ecrsim.port, library=library) as ecr:
        _no_device_error(ecr.OpenNonFiscalReceipt("1"))
        printed = ecr.PrintText("1", "Хлеб")
        _no_device_error(printed)
        assert printed.request_bytes == b"1;" + "Хлеб".encode("cp1251") + b";"
        same = ecr.PrintText(b"1", "Хлеб".encode("cp1251"))
        assert same.request_bytes == printed.request_bytes


def test_send_and_repeat(library, ecrsim):
    with ecrlink.Register(ecrsim.port, library=library) as ecr:
        first = ecr.send(0x42, "1;")
        _no_device_error(first)
        assert (first.command, first.error, first.prefix) == (0x42, None, "1")
        again = ecr.repeat(same_seq=True)
        assert (again.command, again.request, again.fields) == (0x42, "1;", first.fields)
        assert ecr.repeat(same_seq=False).fields == first.fields
    with pytest.raises(ecrlink.PortError):
        ecr.repeat()


def test_error_words(library, ecrsim):
    with ecrlink.Register(ecrsim.port, library=library) as ecr:
        kept = ecr.GetSerialNumber("1")
        refused = ecr.PrintEAN13Code("1", 0, "12345")
        assert refused.error == ecrlink.ERR_BAD_EAN13
        assert refused.request == kept.request  # nothing sent: the record is as it was
        assert ecr.SaleArticle("1", 1, math.nan, 1).error == ecrlink.ERR_NOT_FINITE
        too_long = ecr.PrintText("1", "x" * 300)
        assert too_long.error == ecrlink.ERR_DATA_TOO_LONG
        assert too_long.link_error == "NoAnswer"
        held = ecr.PrintText("1", "a\x05b")
        assert (held.error, held.link_error, held.request) == (
            ecrlink.ERR_CONTROL_BYTE, "NoAnswer", "1;a\x05b;")

        ecr.raise_on_link_error = True
        with pytest.raises(ecrlink.CommandError) as caught:
            ecr.PrintEAN13Code("1", 0, "12345")
        assert caught.value.error == ecrlink.ERR_BAD_EAN13
        assert str(caught.value) == ("PrintEAN13Code: ECR_ERR_BAD_EAN13 (-100): "
                                     "the code must be 12 digits; nothing sent")
        with pytest.raises(ecrlink.CommandError, match=r"PrintText: ECR_ERR_CONTROL_BYTE \(-103\)"):
            ecr.PrintText("1", "\x01")


def test_strict_raises_when_the_register_refuses(library, ecrsim):
    with ecrlink.Register(ecrsim.port, library=library) as ecr:
        # A sale with no receipt open: the register answers "wrong state".
        refused = ecr.SellItem("1", 7, "2", "12.50")
        assert refused.flags == {"S0.B2"}
        with pytest.raises(ecrlink.CommandError) as caught:
            ecr.SellItem("1", 7, "2", "12.50", strict=True)
        assert str(caught.value) == "SellItem: the register refused it: S0.B2"
        assert (caught.value.refused, caught.value.error) == ({"S0.B2"}, 0)
        assert caught.value.result.command == 0x64
        with pytest.raises(ecrlink.CommandError, match=r"send\(0x64\): .*S0.B2"):
            ecr.send(0x64, "1;7;2;12.50;", strict=True)
        with pytest.raises(ecrlink.CommandError, match="PrintEAN13Code: ECR_ERR_BAD_EAN13"):
            ecr.PrintEAN13Code("1", 0, "12345", strict=True)

        ecr.strict = True
        with pytest.raises(ecrlink.CommandError):
            ecr.SellItem("1", 7, "2", "12.50")
        assert ecr.SellItem("1", 7, "2", "12.50", strict=False).flags == {"S0.B2"}
        # Flags of the other bytes describe the register's state, not a refusal.
        opened = ecr.OpenFiscalReceipt("1", 1, 0, 0)
        assert opened.flags == {"S1.B0"}


def test_one_register_holds_the_port(library, ecrsim):
    first = ecrlink.Register(ecrsim.port, library=library).open()
    second = ecrlink.Register(ecrsim.port, library=library).open()
    try:
        assert not first.is_open and second.is_open
        with pytest.raises(ecrlink.PortError):
            first.GetSerialNumber("1")
        _no_device_error(second.GetSerialNumber("1"))
        assert first.close() is False  # not its port any more
        assert second.is_open
    finally:
        assert second.close() is True
    assert not second.is_open
