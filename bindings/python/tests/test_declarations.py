"""The binding's declarations against the public C header: names, kinds, codes, calling
conventions, parameter names, the flag values and the record's layout."""
from __future__ import annotations

import ctypes
import re

import pytest

import ecrlink
from ecrlink import _native
from conftest import HEADER

TYPE_KINDS = {
    "const char*": "s",
    "int32_t": "i",
    "double": "x",
    "int32_t*": "e",
    "void": "",
}
RESULT_KINDS = {"CmdResult*": "r", "int32_t": "n", "const char*": "t"}

PROTOTYPE = re.compile(
    r"(?:/\*\s*0x(?P<code>[0-9A-F]{2}):(?:(?!\*/).)*\*/\s*)?"
    r"ECR_API\s+(?P<result>[\w\s\*]+?)\s*ECR_(?P<call>CALL|CDECL)\s+(?P<name>\w+)"
    r"\((?P<parameters>[^)]*)\);",
    re.S,
)


def _normalise(c_type: str) -> str:
    return re.sub(r"\s*\*", "*", " ".join(c_type.split()))


def _parameter(text: str) -> tuple[str, str]:
    text = " ".join(text.split())
    if text == "void":
        return "void", ""
    match = re.fullmatch(r"(.+?[\s\*])(\w+)", text)
    assert match, f"cannot read the parameter {text!r}"
    return _normalise(match.group(1)), match.group(2)


def _header_exports() -> dict[str, dict]:
    exports = {}
    for match in PROTOTYPE.finditer(HEADER.read_text()):
        parameters = [_parameter(p) for p in match.group("parameters").split(",")]
        kinds = "".join(TYPE_KINDS[t] for t, _ in parameters)
        exports[match.group("name")] = {
            "code": int(match.group("code"), 16) if match.group("code") else None,
            "kinds": kinds + ">" + RESULT_KINDS[_normalise(match.group("result"))],
            "names": [n for _, n in parameters if n],
            "caller_pops": match.group("call") == "CDECL",
        }
    return exports


HEADER_EXPORTS = _header_exports()


def test_header_is_read_whole():
    # Guards the parser: a prototype it skipped would hide a missing declaration.
    assert len(HEADER_EXPORTS) == len(re.findall(r"^ECR_API ", HEADER.read_text(), re.M))


def test_every_export_is_declared_once_and_nothing_else():
    assert set(_native.EXPORTS) == set(HEADER_EXPORTS)


@pytest.mark.parametrize("name", sorted(HEADER_EXPORTS))
def test_declaration_matches_the_header(name):
    header = HEADER_EXPORTS[name]
    code, kinds = _native.EXPORTS[name]
    assert kinds == header["kinds"]
    assert (name in _native.CALLER_POPS) == header["caller_pops"]
    if header["code"] is not None:
        assert code == header["code"]
    if all(re.fullmatch(r"[six]\d+|err", n) for n in header["names"]):
        parameters, _ = _native.split_kinds(kinds)
        assert _native.parameter_names(parameters) == header["names"]


def test_command_entry_points_have_codes():
    # Every export that takes an error word is a command and carries its code.
    commands = {n for n, h in HEADER_EXPORTS.items() if "e" in h["kinds"]}
    assert commands == {n for n in _native.EXPORTS if _native.is_command_entry_point(n)}
    assert len(commands) == 92  # 91 entry points and the barcode
    assert all(HEADER_EXPORTS[n]["code"] is not None for n in commands)


def _header_defines(prefix: str) -> dict[str, int]:
    pattern = re.compile(rf"#define\s+{prefix}(\w+)\s+\(?(-?(?:0x[0-9A-Fa-f]+|\d+))u?\)?")
    return {m.group(1): int(m.group(2), 0) for m in pattern.finditer(HEADER.read_text())}


def test_flags_match_the_header():
    defines = _header_defines("ECR_")
    device = {f"S{n[1]}.B{n[4]}": v for n, v in defines.items() if re.fullmatch(r"S\d_B\d", n)}
    assert _native.DEVICE_FLAGS == device
    link = {"ChecksumError": "CHECKSUM_ERROR", "NakReceived": "NAK_RECEIVED",
            "NoAnswer": "NO_ANSWER"}
    assert _native.LINK_FLAGS == {name: defines[macro] for name, macro in link.items()}
    assert sum(_native.LINK_FLAGS.values()) == defines["LINK_FLAGS"]
    assert sum(_native.DEVICE_FLAGS.values()) == defines["DEVICE_FLAGS"]


def test_error_words_match_the_header():
    defines = _header_defines("ECR_")
    assert (ecrlink.ERR_OK, ecrlink.ERR_BAD_EAN13, ecrlink.ERR_DATA_TOO_LONG,
            ecrlink.ERR_NOT_FINITE, ecrlink.ERR_CONTROL_BYTE) == (
                defines["OK"], defines["ERR_BAD_EAN13"], defines["ERR_DATA_TOO_LONG"],
                defines["ERR_NOT_FINITE"], defines["ERR_CONTROL_BYTE"])
    words = {f"ECR_{n}": v for n, v in defines.items() if n == "OK" or n.startswith("ERR_")}
    assert {name: value for value, (name, _) in ecrlink.ERROR_WORDS.items()} == words


# ---- the record --------------------------------------------------------------------------


def _header_layout() -> dict[str, tuple[int, int]]:
    """The offsets table of the header's comment: field -> (32-bit, 64-bit offset)."""
    rows = re.findall(r"^\s*\*\s+(\d+)\s*/\s*(\d+)\s+(\w+)\s", HEADER.read_text(), re.M)
    return {name: (int(o32), int(o64)) for o32, o64, name in rows}


def test_record_layout_matches_the_header():
    layout = _header_layout()
    column = 0 if ctypes.sizeof(ctypes.c_void_p) == 4 else 1
    assert [name for name, _ in ecrlink.CmdResult._fields_] == list(layout)
    for name, offsets in layout.items():
        assert getattr(ecrlink.CmdResult, name).offset == offsets[column], name
    assert ctypes.sizeof(ecrlink.CmdResult) == (134, 226)[column]


def test_record_field_types():
    fields = dict(ecrlink.CmdResult._fields_)
    assert ctypes.sizeof(fields["Prefix"]) == 20
    assert fields["Fields"]._length_ == 20
    assert ctypes.sizeof(fields["StatusBytes"]) == 6
    assert fields["Status"] is ctypes.c_uint32
