"""The type stubs of the command methods, from the export table:

    cd bindings/python && python3 -m ecrlink._stubs > ecrlink/_commands.pyi

A test fails when the file no longer matches the table.
"""
from __future__ import annotations

from ._arguments import KINDS
from ._commands import COMMAND_NAMES, method_parameters


def stub_text() -> str:
    """The contents of _commands.pyi."""
    lines = [
        "# Written by `python3 -m ecrlink._stubs` from the export table: do not edit.",
        "from typing import Optional, Union",
        "",
        "from .register import Result",
        "",
        "Text = Union[str, bytes, None]",
        "",
        "",
        "class Commands:",
    ]
    for name in COMMAND_NAMES:
        typed = "".join(f", {p}: {KINDS[k][2]}" for p, k in method_parameters(name))
        lines.append(f"    def {name}(self{typed}, *, strict: Optional[bool] = None)"
                     " -> Result: ...")
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    print(stub_text(), end="")
