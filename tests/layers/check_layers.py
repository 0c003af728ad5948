#!/usr/bin/env python3
"""The layers of tools/: programs use the tools' libraries, which use the public header and
the library; no tools' library uses a program, no program uses another, and only ecrsim
uses the simulator (sim/). Checked on the includes of every source under tools/ and on the
link lines of its CMakeLists.txt files; a wrong arrow fails, naming the file and line.

An arrow in KNOWN is one the tree still has and means to lose: it passes while it is there,
and fails once it is gone, so that the list is cut with it.

Usage: check_layers.py ROOT"""

import re
import sys
from pathlib import Path

PROGRAMS = {"ecrctl", "ecrlinkd", "ecrsim", "generate"}
TOOL_LIBRARIES = {"calls", "scan", "common"}
SIM_USERS = {"ecrsim"}

# (from folder, to folder, where): arrows the tree still has and means to lose.
KNOWN = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TARGET = re.compile(r"\badd_(?:library|executable)\(\s*([A-Za-z0-9_]+)")
LINK = re.compile(r"\btarget_link_libraries\(\s*([A-Za-z0-9_]+)([^)]*)\)", re.S)
SOURCES = ("*.cpp", "*.h", "*.hpp", "*.c")


def wrong_arrow(source, target):
    """Why an arrow from folder `source` to folder `target` goes the wrong way, or None."""
    if target == source:
        return None
    if target == "sim" and source not in SIM_USERS:
        return "only ecrsim uses the simulator"
    if target in PROGRAMS and source in PROGRAMS:
        return "a program uses another program's folder"
    if target in PROGRAMS and source in TOOL_LIBRARIES:
        return "a tools' library uses a program"
    return None


def include_folder(root, including, name):
    """The folder under tools/ (or "sim", "library") an include names, or None for others."""
    parts = Path(name).parts
    if parts[0] == "tools" and len(parts) > 2:
        return parts[1]
    if parts[0] == "sim":
        return "sim"
    if parts[0] in ("link", "commands", "library", "ecrlink"):
        return "library"
    if len(parts) > 1 and (root / "tools" / parts[0]).is_dir():
        return parts[0]
    if (including.parent / name).exists():
        return including.parent.relative_to(root / "tools").parts[0]
    # A bare name found through another target's include path: whose file is it?
    for folder in sorted((root / "tools").iterdir()):
        if folder.is_dir() and (folder / name).exists():
            return folder.name
    return None


def include_arrows(root):
    for pattern in SOURCES:
        for path in sorted((root / "tools").rglob(pattern)):
            source = path.relative_to(root / "tools").parts[0]
            text = path.read_text(encoding="utf-8", errors="replace")
            for match in INCLUDE.finditer(text):
                target = include_folder(root, path, match.group(1))
                line = text.count("\n", 0, match.start()) + 1
                if target:
                    yield source, target, path.relative_to(root).as_posix(), line, match.group(1)


def target_folders(root):
    """Every target the build defines, by the folder that defines it."""
    folders = {}
    for cmake in sorted(root.rglob("CMakeLists.txt")):
        relative = cmake.relative_to(root)
        if relative.parts[0] == "build":
            continue
        if relative.parts[0] == "tools" and len(relative.parts) > 2:
            folder = relative.parts[1]
        elif relative.parts[0] == "sim":
            folder = "sim"
        elif len(relative.parts) == 1:
            folder = "library"
        else:
            continue
        for match in TARGET.finditer(cmake.read_text(encoding="utf-8")):
            folders[match.group(1)] = folder
    return folders


def link_arrows(root):
    folders = target_folders(root)
    for cmake in sorted((root / "tools").glob("*/CMakeLists.txt")):
        text = cmake.read_text(encoding="utf-8")
        for match in LINK.finditer(text):
            source = folders.get(match.group(1))
            for word in match.group(2).split():
                if word in folders and source:
                    line = text.count("\n", 0, match.start()) + 1
                    yield source, folders[word], cmake.relative_to(root).as_posix(), line, word


def problems(root, known=KNOWN):
    found = []
    seen = set()
    for source, target, where, line, what in [*include_arrows(root), *link_arrows(root)]:
        reason = wrong_arrow(source, target)
        if reason is None:
            continue
        seen.add((source, target, where))
        if (source, target, where) not in known:
            found.append(f"{where}:{line}: {what}: {source} -> {target}: {reason}")
    for source, target, where in sorted(known - seen):
        found.append(f"{where}: {source} -> {target} is gone: take it out of KNOWN in {Path(__file__).name}")
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    found = problems(Path(argv[1]).resolve())
    for problem in found:
        print(problem)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
