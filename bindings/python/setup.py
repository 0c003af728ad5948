"""The package's build puts the ecrlink library inside the package, so that the installed
package finds it without ECRLINK_LIBRARY.

The library comes from ECRLINK_LIBRARY when it is set, else from the source tree's native
build (build/native/bin/). Without either the build stops and says so."""
from __future__ import annotations

import os
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
FILE_NAME = "ecrlink.dll" if sys.platform == "win32" else "libecrlink.so"
TREE_BUILD = HERE.parents[1] / "build" / "native" / "bin" / FILE_NAME


def library_to_bundle() -> Path:
    given = os.environ.get("ECRLINK_LIBRARY")
    if given:
        path = Path(given)
        if not path.is_file():
            sys.exit(f"ECRLINK_LIBRARY={given}: no such file")
        return path
    if TREE_BUILD.is_file():
        return TREE_BUILD
    sys.exit(f"the ecrlink library is needed inside the package, and neither ECRLINK_LIBRARY "
             f"is set nor {TREE_BUILD} built: run `make python`, or build the library "
             f"(cmake --preset native && cmake --build --preset native) and set "
             f"ECRLINK_LIBRARY to it")


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        target = Path(self.build_lib) / "ecrlink" / FILE_NAME
        self.copy_file(str(library_to_bundle()), str(target), preserve_mode=True)


commands = {"build_py": BuildWithLibrary}
try:
    from wheel.bdist_wheel import bdist_wheel

    class PlatformWheel(bdist_wheel):
        """The wheel holds a native library: it is for this platform, any Python 3."""

        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel
except ImportError:
    pass

setup(cmdclass=commands)
