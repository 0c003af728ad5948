"""One method per command entry point, made from the export table.

The methods live on `Commands`, which Register extends; `_commands.pyi` (written with
the export table's rows by `make generated` from the command list) declares the same
methods for type checkers and editors.
"""
from __future__ import annotations

import inspect
from typing import Optional

from ._native import EXPORTS, is_command_entry_point, parameter_names, split_kinds
from ._arguments import KINDS


# ---- the methods -----------------------------------------------------------------------


def method_parameters(name: str) -> list[tuple[str, str]]:
    """(parameter name, kind) of a command entry point, without the error word."""
    _, kinds = EXPORTS[name]
    parameters, _ = split_kinds(kinds)
    return list(zip(parameter_names(parameters), parameters))[:-1]


def _signature(name: str) -> inspect.Signature:
    positional = inspect.Parameter.POSITIONAL_OR_KEYWORD
    return inspect.Signature(
        [inspect.Parameter("self", positional)]
        + [inspect.Parameter(p, positional, annotation=KINDS[k][1])
           for p, k in method_parameters(name)]
        + [inspect.Parameter("strict", inspect.Parameter.KEYWORD_ONLY, default=None,
                             annotation=Optional[bool])],
        return_annotation="Result")


def _docstring(name: str) -> str:
    code, _ = EXPORTS[name]
    lines = [f"Command 0x{code:02X}; returns a Result (the error word in Result.error).", ""]
    lines += [f"{p}: {KINDS[k][3]}" for p, k in method_parameters(name)]
    lines += ["strict: raise CommandError when the command is refused (default: the",
              "        Register's strict)"]
    return "\n".join(lines)


def _bind(name: str, signature: inspect.Signature, args, kwargs) -> inspect.BoundArguments:
    try:
        return signature.bind(*args, **kwargs)
    except TypeError as error:
        message = str(error).replace("missing a required argument: ", "missing argument ")
        takes = ", ".join(p for p, _ in method_parameters(name))
        if "missing" not in message:
            message += f" (it takes {takes})"
        raise TypeError(f"{name}: {message}") from None


def _make_method(name: str):
    signature = _signature(name)
    parameters = method_parameters(name)

    def method(*args, **kwargs):
        bound = _bind(name, signature, args, kwargs)
        values = [KINDS[k][0](f"{name}: argument '{p}'", bound.arguments[p])
                  for p, k in parameters]
        return bound.arguments["self"]._command(name, values, bound.arguments.get("strict"))

    method.__name__ = method.__qualname__ = name
    method.__signature__ = signature
    method.__doc__ = _docstring(name)
    return method


class Commands:
    """The command entry points as methods; Register supplies _command()."""

    def _command(self, name: str, values: list, strict: bool | None):
        raise NotImplementedError


COMMAND_NAMES = [name for name in EXPORTS if is_command_entry_point(name)]

for _name in COMMAND_NAMES:
    setattr(Commands, _name, _make_method(_name))
del _name
