"""The layer check on small trees: each wrong arrow is found, and the right ones pass."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import check_layers  # noqa: E402


def tree(tmp_path, files):
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return tmp_path


BASE = {
    "CMakeLists.txt": "add_library(ecrlink SHARED x.cpp)\n",
    "sim/CMakeLists.txt": "add_library(ecrsim_core STATIC frames.cpp)\n",
    "tools/calls/CMakeLists.txt": "add_library(ecrtools_calls STATIC call_table.cpp)\n",
    "tools/calls/call_table.h": "",
    "tools/ecrctl/CMakeLists.txt": "add_library(ecrctl_lib STATIC detect.cpp)\nadd_executable(ecrctl main.cpp)\n",
    "tools/ecrctl/detect.h": "",
    "tools/ecrlinkd/CMakeLists.txt": "add_executable(ecrlinkd main.cpp)\n",
}


@pytest.mark.parametrize(
    "name, text, wrong",
    [
        ("tools/ecrctl/main.cpp", '#include "calls/call_table.h"\n#include "ecrlink/ecrlink.h"\n', None),
        ("tools/ecrctl/main.cpp", '#include "detect.h"\n', None),
        ("tools/ecrsim/main.cpp", '#include "sim/frames.h"\n', None),
        ("tools/calls/call_table.cpp", '#include "link/wire.h"\n', None),
        ("tools/ecrctl/probe.cpp", '#include "sim/frames.h"\n', "ecrctl -> sim"),
        ("tools/calls/call_table.cpp", '#include "tools/ecrctl/detect.h"\n', "calls -> ecrctl"),
        ("tools/ecrlinkd/worker.cpp", '  #  include "detect.h"\n', "ecrlinkd -> ecrctl"),
        ("tools/ecrlinkd/CMakeLists.txt", "add_executable(ecrlinkd main.cpp)\n"
         "target_link_libraries(ecrlinkd PRIVATE\n  ecrtools_calls ecrctl_lib)\n", "ecrlinkd -> ecrctl"),
        ("tools/calls/CMakeLists.txt", "add_library(ecrtools_calls STATIC a.cpp)\n"
         "target_link_libraries(ecrtools_calls PUBLIC ecrsim_core)\n", "calls -> sim"),
    ],
)
def test_arrows(tmp_path, name, text, wrong):
    found = check_layers.problems(tree(tmp_path, {**BASE, name: text}), known=set())
    if wrong is None:
        assert found == []
    else:
        assert len(found) == 1 and wrong in found[0] and found[0].startswith(name + ":")


def test_a_known_arrow_passes_while_there_and_fails_once_gone(tmp_path):
    known = {("ecrctl", "sim", "tools/ecrctl/probe.cpp")}
    root = tree(tmp_path, {**BASE, "tools/ecrctl/probe.cpp": '#include "sim/frames.h"\n'})
    assert check_layers.problems(root, known) == []
    (root / "tools/ecrctl/probe.cpp").write_text("", encoding="utf-8")
    [gone] = check_layers.problems(root, known)
    assert "is gone" in gone


def test_the_tree_keeps_its_layers():
    assert check_layers.problems(Path(__file__).resolve().parents[2]) == []
