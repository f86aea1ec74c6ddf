"""LibRaw's return codes, each with its name and the text libraw_strerror gives it, as the
LibRaw in use has them (0.21 added -9, and 0.22 words -8 as 0.20 does not)."""

from __future__ import annotations

from typing import NamedTuple

from zub_libraw_tools import _native

__all__ = ["CODES", "UNKNOWN", "ReturnCode", "describe", "lookup"]


class ReturnCode(NamedTuple):
    """A code's name in LibRaw's enum and its text."""

    #: The code's name in LibRaw's enum, as `LIBRAW_IO_ERROR`.
    name: str
    #: LibRaw's text for it (`libraw_strerror`), as `Input/output error`.
    message: str


#: Every code of enum LibRaw_errors in the headers the build used, with the text of the
#: linked library's libraw_strerror.
CODES: dict[int, ReturnCode] = {
    code: ReturnCode(name, message) for code, name, message in _native.return_codes()
}

#: What lookup gives for any other code: libraw_strerror's text for a code it does not know.
UNKNOWN = ReturnCode("UNKNOWN", _native.libraw_strerror(1))


def lookup(code: int) -> ReturnCode:
    """The name and text of `code`; UNKNOWN for a code LibRaw does not define."""
    return CODES.get(code, UNKNOWN)


def describe(code: int) -> str:
    """`-100009 (LIBRAW_IO_ERROR: Input/output error)`."""
    name, message = lookup(code)
    return f"{code} ({name}: {message})"
