"""The package as its users see it: its version, its type stubs, and the pip install that
puts the library inside it, run offline into a virtual environment of its own."""
from __future__ import annotations

import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import ecrlink
from ecrlink._arguments import KINDS
from ecrlink._commands import method_parameters
from conftest import ROOT

PACKAGE = Path(ecrlink.__file__).parent
SOURCE = PACKAGE.parent


def test_version_is_the_projects():
    project = re.search(r"project\(ecrlink VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text())
    assert ecrlink.__version__ == project.group(1)


def test_stubs_declare_the_methods_as_they_are_made():
    # Written by `make generated` from the command list, as the export table is.
    stub = (PACKAGE / "_commands.pyi").read_text()
    methods = {node.name: node for node in ast.walk(ast.parse(stub)) if isinstance(node, ast.FunctionDef)}
    assert set(methods) == {n for n in dir(ecrlink.Register) if n[0].isupper()} - {
        "SetMessageNum", "SetDecimals"}  # the two setting calls are written out in register.py
    for name, method in methods.items():
        declared = [(a.arg, ast.unparse(a.annotation)) for a in method.args.args[1:]]
        assert declared == [(p, KINDS[k][2]) for p, k in method_parameters(name)], name
        assert [a.arg for a in method.args.kwonlyargs] == ["strict"], name


# ---- pip install ---------------------------------------------------------------------------


def _copy_of_the_source(folder: Path) -> Path:
    """The package's source as pip gets it, away from the tree: the build writes beside it."""
    copy = folder / "bindings" / "python"
    shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns(
        "tests", "build", "*.egg-info", "__pycache__", "*.so", "*.dll"))
    return copy


def _pip_install(venv: Path, source: Path, environment: dict) -> subprocess.CompletedProcess:
    return subprocess.run(
        [str(venv / "bin" / "python"), "-m", "pip", "install", "--no-build-isolation",
         "--no-index", "--no-cache-dir", "--no-deps", "--disable-pip-version-check",
         str(source)], env=environment, capture_output=True, text=True, timeout=240)


def _clean_environment() -> dict:
    keep = {k: v for k, v in os.environ.items()
            if k not in ("ECRLINK_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    return {**keep, "PIP_NO_INDEX": "1", "PYTHONDONTWRITEBYTECODE": "1"}


@pytest.fixture(scope="module")
def venv(tmp_path_factory) -> Path:
    pytest.importorskip("setuptools")
    pytest.importorskip("wheel")
    folder = tmp_path_factory.mktemp("venv")
    # The system's setuptools and wheel build the package: nothing is downloaded.
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(folder)],
                   check=True, timeout=120)
    return folder


def test_pip_install_puts_the_library_in_the_package(venv, tmp_path, library_path, ecrsim):
    source = _copy_of_the_source(tmp_path)
    installed = _pip_install(venv, source, {**_clean_environment(),
                                            "ECRLINK_LIBRARY": str(library_path)})
    assert installed.returncode == 0, installed.stderr

    # Run from elsewhere, without ECRLINK_LIBRARY: the package finds its own copy.
    program = (
        "import sys, ecrlink\n"
        "library = ecrlink.load_library()\n"
        "with ecrlink.Register(sys.argv[1], library=library) as ecr:\n"
        "    result = ecr.GetSerialNumber('1')\n"
        "print(library.path, ecrlink.__version__, result.command, result.link_error)\n")
    ran = subprocess.run([str(venv / "bin" / "python"), "-c", program, ecrsim.port],
                         cwd=tmp_path, env=_clean_environment(), capture_output=True,
                         text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr
    path, version, command, link_error = ran.stdout.split()
    assert Path(path).is_relative_to(venv)
    assert Path(path).parts[-3:] == ("site-packages", "ecrlink", "libecrlink.so")
    assert (version, command, link_error) == (ecrlink.__version__, str(0x42), "None")
    assert (Path(path).parent / "_commands.pyi").is_file()
    assert (Path(path).parent / "py.typed").is_file()


def test_pip_install_takes_the_library_of_the_tree_build(venv, tmp_path, library_path):
    source = _copy_of_the_source(tmp_path)
    built = tmp_path / "build" / "native" / "bin"
    built.mkdir(parents=True)
    shutil.copy(library_path, built / "libecrlink.so")
    installed = _pip_install(venv, source, _clean_environment())
    assert installed.returncode == 0, installed.stderr
    shown = subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "show", "-f", "ecrlink"],
                           env=_clean_environment(), capture_output=True, text=True, timeout=60)
    assert "ecrlink/libecrlink.so" in shown.stdout


def test_pip_install_without_a_library_says_what_to_do(venv, tmp_path):
    source = _copy_of_the_source(tmp_path)  # no build beside it, no ECRLINK_LIBRARY
    installed = _pip_install(venv, source, _clean_environment())
    assert installed.returncode != 0
    output = installed.stdout + installed.stderr
    assert "ECRLINK_LIBRARY" in output and "make python" in output
