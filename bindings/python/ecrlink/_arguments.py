"""The conversion of each kind of argument; `where` names the method and the parameter."""
from __future__ import annotations

import operator
from typing import Union

ENCODING = "cp1251"

_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1


def to_text(where: str, value) -> bytes | None:
    if value is None:
        return None  # the library writes "(null)"
    if isinstance(value, str):
        try:
            value = value.encode(ENCODING)
        except UnicodeEncodeError as error:
            raise UnicodeEncodeError(error.encoding, error.object, error.start, error.end,
                                     f"{where}: {error.reason} in {ENCODING}") from None
    elif isinstance(value, (bytes, bytearray, memoryview)):
        value = bytes(value)
    else:
        raise TypeError(f"{where}: expected str or bytes, got {type(value).__name__}")
    if b"\0" in value:
        raise ValueError(f"{where}: a NUL byte would cut the text short")
    return value


def to_integer(where: str, value) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{where}: expected an integer, got {type(value).__name__}") from None
    if not _INT32_MIN <= number <= _INT32_MAX:
        raise OverflowError(f"{where}: {number} does not fit a 32-bit signed integer")
    return number


def to_amount(where: str, value) -> float:
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{where}: expected a number, got {type(value).__name__}")
    try:
        return float(value)  # an infinity or NaN is the library's to refuse
    except TypeError:
        raise TypeError(f"{where}: expected a number, got {type(value).__name__}") from None


# kind -> (conversion, the annotation of the method, the same in the stub, in words)
KINDS = {
    "s": (to_text, Union[str, bytes, None], "Text", "text (str in Windows-1251, or bytes)"),
    "i": (to_integer, int, "int", "32-bit integer"),
    "x": (to_amount, float, "float", "amount"),
}
