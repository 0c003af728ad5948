#!/usr/bin/env python3
"""Every relative link of the given Markdown files names a file that is there.

    check_links.py FILE.md...      exit 1 listing each link that goes nowhere
"""
import re
import sys
from pathlib import Path

LINK = re.compile(r"\]\(([^)\s]+)\)")
NOT_A_FILE = ("http://", "https://", "mailto:", "#")


def broken_links(page: Path) -> list[str]:
    broken = []
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        for target in LINK.findall(line):
            if target.startswith(NOT_A_FILE):
                continue
            if not (page.parent / target.split("#", 1)[0]).exists():
                broken.append(f"{page}:{number}: {target}")
    return broken


def main(pages: list[str]) -> int:
    broken = [b for page in pages for b in broken_links(Path(page))]
    for b in broken:
        print(f"no such file: {b}")
    print(f"{len(pages)} pages, {len(broken)} broken links")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
