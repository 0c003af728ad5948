"""The bindings' tables (written by make generated) against the library's command list
(printed as JSON by command_list_json): every command entry point with its code, its
parameter kinds and names, in the list's order, in _native.EXPORTS and in the Pascal
unit, read the way each binding reads them."""
from __future__ import annotations

import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import DEFAULT_BIN, ROOT
from ecrlink import _native
from test_pascal_unit import UNIT, UNIT_EXPORTS


def _printer() -> Path | None:
    variable = os.environ.get("ECRLINK_COMMAND_LIST_JSON")
    path = Path(variable) if variable else DEFAULT_BIN / "command_list_json"
    return path if path.is_file() else None


@pytest.fixture(scope="module")
def command_list() -> list[dict]:
    printer = _printer()
    if printer is None:
        pytest.skip("command_list_json is not built (set ECRLINK_COMMAND_LIST_JSON)")
    return json.loads(subprocess.run([str(printer)], check=True, capture_output=True, text=True).stdout)


def _python_kinds(entry: dict) -> str:
    return entry["kinds"] + "e>r"


def test_python_table_holds_the_list_in_its_order(command_list):
    listed = [e["name"] for e in command_list]
    in_table = [n for n in _native.EXPORTS if _native.EXPORTS[n][0] is not None]
    assert in_table == listed


def test_python_table_has_each_entry_points_code_and_kinds(command_list):
    for entry in command_list:
        assert _native.EXPORTS[entry["name"]] == (entry["code"], _python_kinds(entry)), entry["name"]
        parameters, _ = _native.split_kinds(_native.EXPORTS[entry["name"]][1])
        names = [p["name"] for p in entry["parameters"]]
        assert _native.parameter_names(parameters) == names + ["err"], entry["name"]


# The code in the comment above each command entry point: { $E6: s1;i1:X2; }
PASCAL_CODE = re.compile(r"^\{ \$(?P<code>[0-9A-F]{2}):[^}]*\}\nfunction (?P<name>\w+)", re.M)


def test_pascal_unit_holds_the_list_in_its_order(command_list):
    codes = {m.group("name"): int(m.group("code"), 16) for m in PASCAL_CODE.finditer(UNIT.read_text())}
    declared = [n for n in UNIT_EXPORTS if n in codes]
    assert declared == [e["name"] for e in command_list]
    for entry in command_list:
        assert codes[entry["name"]] == entry["code"], entry["name"]


def test_pascal_unit_has_each_entry_points_kinds_and_names(command_list):
    for entry in command_list:
        unit = UNIT_EXPORTS[entry["name"]]
        assert unit["kinds"] == _python_kinds(entry), entry["name"]
        assert unit["names"] == [p["name"] for p in entry["parameters"]] + ["err"], entry["name"]
