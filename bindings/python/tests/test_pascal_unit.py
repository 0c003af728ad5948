"""The Pascal unit's declarations against the public C header: the Pascal compiler
checks that the names resolve, this checks the types, calling conventions, record
fields and constants."""
from __future__ import annotations

import re

import pytest

from conftest import ROOT
from test_declarations import HEADER_EXPORTS, _header_defines, _header_layout

UNIT = ROOT / "bindings" / "pascal" / "ecrlink.pas"
PARAMETER_KINDS = {"PAnsiChar": "s", "Int32": "i", "Double": "x", "PEcrInt32": "e"}
RESULT_KINDS = {"PCmdResult": "r", "Int32": "n", "PAnsiChar": "t"}
WINDOWS_STDCALL = "{$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}"

DECLARATION = re.compile(
    r"^function (?P<name>\w+)(?:\((?P<parameters>[^)]*)\))?: (?P<result>\w+);\s*"
    r"(?P<call>[^\n;]+); external EcrLibrary name '(?P<symbol>\w+)';", re.M)


def _kinds(parameters: str | None) -> tuple[str, list[str]]:
    kinds, names = "", []
    for group in filter(None, (parameters or "").split(";")):
        group_names, _, pascal_type = group.partition(":")
        for name in group_names.split(","):
            kinds += PARAMETER_KINDS[pascal_type.strip()]
            names.append(name.strip())
    return kinds, names


def _unit_exports() -> dict[str, dict]:
    exports = {}
    for m in DECLARATION.finditer(UNIT.read_text()):
        kinds, names = _kinds(m.group("parameters"))
        exports[m.group("name")] = {
            "symbol": m.group("symbol"),
            "kinds": kinds + ">" + RESULT_KINDS[m.group("result")],
            "names": names,
            "call": m.group("call"),
        }
    return exports


UNIT_EXPORTS = _unit_exports()


def test_unit_declares_every_export_once():
    assert UNIT.read_text().count("external EcrLibrary") == len(UNIT_EXPORTS)
    assert set(UNIT_EXPORTS) == set(HEADER_EXPORTS)


@pytest.mark.parametrize("name", sorted(HEADER_EXPORTS))
def test_unit_declaration_matches_the_header(name):
    header, unit = HEADER_EXPORTS[name], UNIT_EXPORTS[name]
    assert unit["symbol"] == name
    assert unit["kinds"] == header["kinds"]
    assert unit["names"] == header["names"]
    assert unit["call"] == ("cdecl" if header["caller_pops"] else WINDOWS_STDCALL)


def test_unit_record_fields_in_header_order():
    body = re.search(r"TCmdResult = packed record(.*?)end;", UNIT.read_text(), re.S).group(1)
    assert re.findall(r"(\w+):", body) == list(_header_layout())


def test_unit_constants_match_the_header():
    defines = _header_defines("ECR_")
    text = UNIT.read_text()
    constants = {m.group(1): int(m.group(2).replace("$", "0x"), 0) for m in
                 re.finditer(r"^\s*ECR_(\w+)\s*=\s*(-?\$?[0-9A-Fa-f]+);", text, re.M)}
    assert constants == defines
