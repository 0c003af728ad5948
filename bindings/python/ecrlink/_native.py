"""The library itself: where it is found, the result record, and every export.

Nothing here turns values into Python objects beyond what ctypes does; the Pythonic
layer is in register.py.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
import threading
from pathlib import Path

# ---- the result record ---------------------------------------------------------------


class CmdResult(ctypes.Structure):
    """The library's one result record: packed, 134 bytes with 32-bit pointers and 226
    with 64-bit ones. Every command call returns its address."""

    _pack_ = 1
    _fields_ = [
        ("FieldCount", ctypes.c_int32),
        ("Command", ctypes.c_int32),
        ("Reserved", ctypes.c_int32),
        ("Status", ctypes.c_uint32),
        ("Description", ctypes.c_char_p),
        ("Request", ctypes.c_char_p),
        ("Answer", ctypes.c_char_p),
        ("Prefix", ctypes.c_char * 20),
        ("Fields", ctypes.c_char_p * 20),
        ("StatusBytes", ctypes.c_uint8 * 6),
    ]


# ---- status flags ---------------------------------------------------------------------

# How the exchange ended. At most one is set, and never beside a device flag.
LINK_FLAGS = {
    "ChecksumError": 0x01000000,
    "NakReceived": 0x02000000,
    "NoAnswer": 0x04000000,
}

# Bits 0 to 5 of the six status bytes, named S<byte>.B<bit>. Bit 3 of byte 0, bits 1, 2
# and 4 of byte 2, bit 1 of byte 4 and the whole of byte 3 have no flag.
DEVICE_FLAGS = {
    "S0.B0": 0x00000001, "S0.B1": 0x00000002, "S0.B2": 0x00000004,
    "S0.B4": 0x00000008, "S0.B5": 0x08000000,
    "S1.B0": 0x00000010, "S1.B1": 0x00000020, "S1.B2": 0x00000040,
    "S1.B3": 0x00000080, "S1.B4": 0x00000100, "S1.B5": 0x00001000,
    "S2.B0": 0x00000200, "S2.B3": 0x00000400, "S2.B5": 0x00000800,
    "S4.B0": 0x00010000, "S4.B2": 0x00002000, "S4.B3": 0x00100000,
    "S4.B4": 0x00020000, "S4.B5": 0x10000000,
    "S5.B0": 0x00040000, "S5.B1": 0x00200000, "S5.B2": 0x00080000,
    "S5.B3": 0x00400000, "S5.B4": 0x00800000, "S5.B5": 0x00004000,
}

FLAGS = {**LINK_FLAGS, **DEVICE_FLAGS}

# Error words written through the last parameter of every command entry point.
ERR_OK = 0
ERR_BAD_EAN13 = -100      # PrintEAN13Code: not 12 decimal digits; nothing sent
ERR_DATA_TOO_LONG = -101  # the data does not fit one frame; nothing written to the port
ERR_NOT_FINITE = -102     # an amount is infinite or NaN; nothing sent
ERR_CONTROL_BYTE = -103   # the data holds a line control byte; nothing written to the port

# ---- the exports ------------------------------------------------------------------------

# Every export: name -> (command code or None, kinds). The kinds are the parameters, one
# letter each, then '>' and the result:
#   s  const char*      i  int32_t      x  double      e  int32_t* (the error word)
#   r  CmdResult*       n  int32_t      t  const char*
# Parameter names follow from the kinds: each kind numbered on its own (s1, i1, s2...),
# the error word is err. The order is the header's.
EXPORTS: dict[str, tuple[int | None, str]] = {
    "InitFPport": (None, "si>n"),
    "CloseFPport": (None, ">n"),
    "SendCmdAll": (None, "is>r"),
    "SendLast": (None, "i>n"),
    "SendLastEx": (None, "i>r"),
    "CmdDescription": (None, "i>t"),
    # ---- generated from commands/command_list.h by make generated: edit the list, not these lines
    "SetDateTime": (0x20, "ssse>r"),
    "GetDateTime": (0x21, "se>r"),
    "SetHeaderFooter": (0x22, "sisie>r"),
    "GetHeaderFooter": (0x23, "sie>r"),
    "ProgrammingArticle": (0x24, "sisiiise>r"),
    "AddArticul": (0x24, "sisiiise>r"),
    "GetArticulIndex": (0x25, "sie>r"),
    "GetArticulDataByIndex": (0x26, "sie>r"),
    "SetRegistratorParams": (0x27, "siiiiiiie>r"),
    "GetRegistratorParams": (0x28, "se>r"),
    "SetUserLogo": (0x29, "sise>r"),
    "SetModePsw": (0x2B, "sssse>r"),
    "SetPaymentParams": (0x2D, "siise>r"),
    "GetPaymentParams": (0x2E, "sie>r"),
    "SetOperatorParams": (0x2F, "sisse>r"),
    "GetOperatorParams": (0x30, "sie>r"),
    "ProgramLogoSize": (0x31, "siie>r"),
    "ProgrammingDepartment": (0x32, "sise>r"),
    "GetDepartmentName": (0x33, "sie>r"),
    "Fiscalize": (0x40, "ssse>r"),
    "SetSerialNumber": (0x41, "sse>r"),
    "GetSerialNumber": (0x42, "se>r"),
    "SetFiscalNumber": (0x43, "sse>r"),
    "GetFiscalNumber": (0x44, "se>r"),
    "SetTaxIdNumber": (0x45, "ssse>r"),
    "GetTaxIdNumber": (0x46, "se>r"),
    "SetTaxes": (0x47, "siisse>r"),
    "GetTaxes": (0x48, "sie>r"),
    "ReadID_DEV": (0x4C, "se>r"),
    "ChangeProt": (0x51, "sie>r"),
    "OpenNonFiscalReceipt": (0x60, "se>r"),
    "OpenServiceReceipt": (0x60, "se>r"),
    "PrintText": (0x61, "sse>r"),
    "PrintFiscalText": (0x61, "sse>r"),
    "OpenFiscalReceipt": (0x63, "siiie>r"),
    "SellItem": (0x64, "sisse>r"),
    "SaleArticle": (0x64, "sixxe>r"),
    "CloseNonFiscalReceipt": (0x65, "se>r"),
    "CloseFiscalReceipt": (0x65, "sie>r"),
    "CloseServiceReceipt": (0x65, "se>r"),
    "Total": (0x67, "sixe>r"),
    "PercentDiscountArt": (0x68, "sxe>r"),
    "AbsDiscountArt": (0x69, "sxe>r"),
    "OperationCancel": (0x6B, "sie>r"),
    "PrintTotal": (0x6D, "sie>r"),
    "ServiceInputOutput": (0x6E, "sixe>r"),
    "SelectDepartment": (0x70, "sie>r"),
    "PercentDiscountSum": (0x73, "sxe>r"),
    "AbsDiscountSum": (0x74, "sxe>r"),
    "PercentDiscountTax": (0x75, "sxie>r"),
    "AbsDiscountTax": (0x76, "sxie>r"),
    "GetDeviceInfo": (0x80, "se>r"),
    "GetDiagnosticInfo": (0x80, "se>r"),
    "DisplayText": (0x81, "ssiie>r"),
    "DoSound": (0x82, "sie>r"),
    "OpenDrawer": (0x83, "se>r"),
    "DoInternalTest": (0x84, "sie>r"),
    "SkipLines": (0x85, "sie>r"),
    "CutReceipt": (0x86, "se>r"),
    "SendImpulse": (0x87, "siie>r"),
    "GetResStatInfo": (0xA0, "se>r"),
    "FiscalClosure": (0xA1, "sie>r"),
    "DoZXReport": (0xA1, "sie>r"),
    "PrintPeriodReportByDate": (0xA2, "sssie>r"),
    "PrintPeriodReportByNum": (0xA3, "siiie>r"),
    "PrintSellProductsReport": (0xA4, "siie>r"),
    "ArticulsReport": (0xA4, "siie>r"),
    "MakeCopyByNum": (0xA5, "siie>r"),
    "DepartmentReport": (0xA6, "siie>r"),
    "ReadParamAZReport": (0xA7, "se>r"),
    "SetParamAZReport": (0xA8, "ssie>r"),
    "CashAcceptorReset": (0xB0, "se>r"),
    "GetCashAcceptorStatus": (0xB1, "se>r"),
    "PollCashAcceptor": (0xB2, "se>r"),
    "EnableBillTypes": (0xB3, "ssse>r"),
    "AcceptCash": (0xB4, "se>r"),
    "ReturnCash": (0xB5, "se>r"),
    "GetCashAcceptorIdentification": (0xB6, "se>r"),
    "HoldCash": (0xB7, "se>r"),
    "GetBillTable": (0xB8, "se>r"),
    "GetBalance": (0xBA, "se>r"),
    "GetInfoStatus": (0xBB, "se>r"),
    "EnableAcceptMoney": (0xBC, "sxie>r"),
    "DayTaxSumsInfo": (0xE0, "siiie>r"),
    "SumsByTypePaymentInfo": (0xE1, "siie>r"),
    "GetDayCount": (0xE2, "sie>r"),
    "SellBaseZero": (0xE6, "sie>r"),
    "ReportModemStat": (0xEA, "sie>r"),
    "ReBootECR": (0xF3, "se>r"),
    "ReadNetParams": (0xFA, "se>r"),
    "SetNetParams": (0xFB, "sissssssse>r"),
    "PrintEAN13Code": (0x6F, "sise>r"),
    # ---- end of the generated part
    "SetMessageNum": (None, "i>n"),
    "SetDecimals": (None, "i>n"),
}

# The one caller-pops export on 32-bit Windows; every other one removes its arguments.
CALLER_POPS = frozenset({"CloseFPport"})

_ARGUMENT_TYPES = {
    "s": ctypes.c_char_p,
    "i": ctypes.c_int32,
    "x": ctypes.c_double,
    "e": ctypes.POINTER(ctypes.c_int32),
}
_RESULT_TYPES = {
    "r": ctypes.POINTER(CmdResult),
    "n": ctypes.c_int32,
    "t": ctypes.c_char_p,
}


def split_kinds(kinds: str) -> tuple[str, str]:
    """'sie>r' -> ('sie', 'r')."""
    parameters, _, result = kinds.partition(">")
    return parameters, result


def parameter_names(parameters: str) -> list[str]:
    """Names by kind and position: 'ssiie' -> s1, s2, i1, i2, err."""
    counts: dict[str, int] = {}
    names = []
    for kind in parameters:
        if kind == "e":
            names.append("err")
            continue
        counts[kind] = counts.get(kind, 0) + 1
        names.append(f"{kind}{counts[kind]}")
    return names


def is_command_entry_point(name: str) -> bool:
    code, kinds = EXPORTS[name]
    return code is not None and kinds.endswith("e>r")


# ---- finding and loading the library ----------------------------------------------------

_WIN32_STDCALL = sys.platform == "win32" and struct.calcsize("P") == 4


def _file_names() -> list[str]:
    if sys.platform == "win32":
        return ["ecrlink.dll"]
    if sys.platform == "darwin":
        return ["libecrlink.dylib"]
    return ["libecrlink.so"]


def places(path: str | os.PathLike | None = None) -> list[tuple[str, str]]:
    """Where the library is looked for, in order, each as (where, path): the explicit
    path, ECRLINK_LIBRARY, inside this package (and beside it), then whatever the
    system's loader finds."""
    if path is not None:
        return [("given", os.fspath(path))]
    found = []
    from_env = os.environ.get("ECRLINK_LIBRARY")
    if from_env:
        found.append(("ECRLINK_LIBRARY", from_env))
    here = Path(__file__).resolve().parent
    for folder in (here, here.parent):
        found.extend(("package", str(folder / name)) for name in _file_names())
    system = ctypes.util.find_library("ecrlink")
    if system:
        found.append(("system", system))
    found.extend(("system", name) for name in _file_names())
    return found


def candidates(path: str | os.PathLike | None = None) -> list[str]:
    """The paths of places(path)."""
    return [candidate for _, candidate in places(path)]


class LibraryNotFound(OSError):
    """No library could be loaded; the message names every place that was tried."""


def _not_found(tried: list[str], path) -> LibraryNotFound:
    lines = ["the ecrlink library was not found; tried:"]
    if path is None and not os.environ.get("ECRLINK_LIBRARY"):
        lines.append("  ECRLINK_LIBRARY: not set")
    lines += [f"  {t}" for t in tried]
    lines.append("Set ECRLINK_LIBRARY to the library's path, pass library=PATH, or "
                 "install the package with the library inside (see README.md).")
    return LibraryNotFound("\n".join(lines))


class Library:
    """One loaded copy of the library with every export declared.

    The library keeps one connection per process; `lock` serialises the calls that this
    package makes into it, and `holder` is the Register that opened its port last."""

    def __init__(self, path: str):
        self.path = path
        if _WIN32_STDCALL:
            self._stdcall = ctypes.WinDLL(path)
            self._cdecl = ctypes.CDLL(path)
        else:
            self._stdcall = self._cdecl = ctypes.CDLL(path)
        self.functions: dict[str, ctypes._CFuncPtr] = {}
        for name, (_, kinds) in EXPORTS.items():
            self.functions[name] = self._declare(name, kinds)
        self.last_port_error = self._declare_tools_export("EcrLastPortError")
        self.lock = threading.RLock()
        self.holder = None

    def _declare(self, name: str, kinds: str):
        module = self._cdecl if name in CALLER_POPS else self._stdcall
        try:
            function = getattr(module, name)
        except AttributeError:
            raise LibraryNotFound(f"{self.path} does not export {name}") from None
        parameters, result = split_kinds(kinds)
        function.argtypes = [_ARGUMENT_TYPES[k] for k in parameters]
        function.restype = _RESULT_TYPES[result]
        return function

    def _declare_tools_export(self, name: str):
        """One of the exports for this tree's own tools and bindings (ecrlink_tools.h), no
        part of the API: a call without arguments that returns a 32-bit code."""
        try:
            function = getattr(self._stdcall, name)
        except AttributeError:
            raise LibraryNotFound(f"{self.path} does not export {name}") from None
        function.argtypes = []
        function.restype = ctypes.c_uint32
        return function

    def __getattr__(self, name: str):
        try:
            return self.__dict__["functions"][name]
        except KeyError:
            raise AttributeError(name) from None

    def __repr__(self) -> str:
        return f"Library({self.path!r})"


_loaded: dict[str, Library] = {}
_loading = threading.Lock()


def load_library(path: str | os.PathLike | None = None) -> Library:
    """The library found at the first of places(path) that loads, loaded once per file."""
    tried = []
    for where, candidate in places(path):
        with _loading:
            key = os.path.realpath(candidate) if os.path.exists(candidate) else candidate
            if key in _loaded:
                return _loaded[key]
            if os.path.isabs(candidate) and not os.path.exists(candidate):
                tried.append(f"{candidate} ({where}): no such file")
                continue
            try:
                library = Library(candidate)
            except LibraryNotFound:
                raise
            except OSError as error:
                tried.append(f"{candidate} ({where}): {error}")
                continue
            _loaded[key] = library
            return library
    raise _not_found(tried, path)
