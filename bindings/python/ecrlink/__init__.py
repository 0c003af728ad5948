"""Python binding of ecrlink, the driver of a fiscal cash register on a serial line.

    from ecrlink import Register
    with Register("ttyUSB0", 115200) as ecr:
        result = ecr.GetDateTime("1")
        print(result.flags, result.fields, result.description)

The library is looked for at an explicit path (Register(..., library=PATH) or
load_library(PATH)), then at $ECRLINK_LIBRARY, then inside this package (where the
package's install puts it), then through the system's loader. The raw exports, declared with their exact C types, are the
attributes of load_library() (for example load_library().SendCmdAll).
"""
__version__ = "0.1.0"

from ._native import (
    CALLER_POPS,
    DEVICE_FLAGS,
    ERR_BAD_EAN13,
    ERR_CONTROL_BYTE,
    ERR_DATA_TOO_LONG,
    ERR_NOT_FINITE,
    ERR_OK,
    EXPORTS,
    FLAGS,
    LINK_FLAGS,
    CmdResult,
    Library,
    LibraryNotFound,
    load_library,
    parameter_names,
)
from .register import (
    ERROR_WORDS,
    REFUSAL_FLAGS,
    CommandError,
    EcrError,
    LinkError,
    PortError,
    Register,
    Result,
    describe,
    error_word_text,
    flag_names,
)

__all__ = [
    "CALLER_POPS", "DEVICE_FLAGS", "ERR_BAD_EAN13", "ERR_CONTROL_BYTE", "ERR_DATA_TOO_LONG",
    "ERR_NOT_FINITE", "ERR_OK", "ERROR_WORDS", "EXPORTS", "FLAGS", "LINK_FLAGS", "REFUSAL_FLAGS", "CmdResult",
    "CommandError", "EcrError", "Library", "LibraryNotFound", "LinkError", "PortError",
    "Register", "Result", "__version__", "describe", "error_word_text", "flag_names",
    "load_library", "parameter_names",
]
