"""The Pythonic layer over the built library: arguments, results, errors, and a receipt
against the virtual register."""
from __future__ import annotations

import ctypes
import math
import os
import select
import threading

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
    assert found[-1] in ("libecrlink.so", "ecrlink.dll", "libecrlink.dylib")  # the loader's own
    monkeypatch.delenv("ECRLINK_LIBRARY")
    assert str(tmp_path / "from-env.so") not in _native.candidates()


def test_describe(library):
    assert ecrlink.describe(0x20, library) == SET_DATE_TIME
    assert library.CmdDescription(0x20) == SET_DATE_TIME.encode("cp1251")
    for code in (0x2A, 0x120, -1):
        assert library.CmdDescription(code) == FALLBACK


def test_setting_calls(library):
    register = ecrlink.Register("unused", library=library)
    assert register.SetMessageNum(-7) == -7
    assert [register.SetDecimals(v) for v in (0, 3, -1, 4)] == [0, 0, -1, -1]


def test_entry_point_methods_take_the_parameter_names(library):
    register = ecrlink.Register("unused", library=library)
    import inspect

    assert list(inspect.signature(register.DisplayText).parameters) == ["s1", "s2", "i1", "i2"]
    assert list(inspect.signature(register.SaleArticle).parameters) == ["s1", "i1", "x1", "x2"]


@pytest.mark.parametrize("call, error", [
    (lambda r: r.GetDateTime(1), TypeError),
    (lambda r: r.GetDateTime("a\0b"), ValueError),
    (lambda r: r.GetDateTime("中"), UnicodeEncodeError),  # no such character in cp1251
    (lambda r: r.SkipLines("1", 2**31), OverflowError),
    (lambda r: r.SkipLines("1", 1.5), TypeError),
    (lambda r: r.Total("1", 0, "12.50"), TypeError),
    (lambda r: r.GetDateTime(), TypeError),
    (lambda r: r.GetDateTime("1", "2"), TypeError),
    (lambda r: r.GetDateTime("1"), ecrlink.PortError),  # good arguments, but not open
])
def test_arguments_are_checked_before_the_call(library, call, error):
    with pytest.raises(error):
        call(ecrlink.Register("unused", library=library))


def test_open_fails_cleanly(library, tmp_path):
    register = ecrlink.Register(str(tmp_path / "no-such-port"), library=library)
    with pytest.raises(ecrlink.PortError):
        register.open()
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

        ecr.raise_on_link_error = True
        with pytest.raises(ecrlink.CommandError) as caught:
            ecr.PrintEAN13Code("1", 0, "12345")
        assert caught.value.error == ecrlink.ERR_BAD_EAN13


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
