"""LibRaw's return codes, each with its name and the text libraw_strerror gives it, as the
LibRaw in use has them (0.21 added -9, and 0.22 words -8 as 0.20 does not)."""

from __future__ import annotations

from typing import NamedTuple

from zub_libraw_tools import _native

__all__ = [
    "CODES",
    "FILE_UNSUPPORTED",
    "IO_ERROR",
    "OUT_OF_MEMORY",
    "OUT_OF_ORDER_CALL",
    "SUCCESS",
    "UNKNOWN",
    "ReturnCode",
    "describe",
    "lookup",
    "named",
]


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

_BY_NAME = {entry.name: code for code, entry in CODES.items()}


def named(name: str) -> int:
    """The code LibRaw's enum names `name` (`LIBRAW_IO_ERROR`); KeyError for a name the
    LibRaw in use does not have."""
    return _BY_NAME[name]


#: LIBRAW_SUCCESS: the call did what it was asked.
SUCCESS = named("LIBRAW_SUCCESS")
#: LIBRAW_FILE_UNSUPPORTED: open_file found no format it knows.
FILE_UNSUPPORTED = named("LIBRAW_FILE_UNSUPPORTED")
#: LIBRAW_OUT_OF_ORDER_CALL: a call before the one it needs (or one made twice).
OUT_OF_ORDER_CALL = named("LIBRAW_OUT_OF_ORDER_CALL")
#: LIBRAW_IO_ERROR: the file ended early or could not be read (or a name nothing opens).
IO_ERROR = named("LIBRAW_IO_ERROR")
#: LibRaw's answers to an allocation that failed: 0.21 and 0.22 built with OpenMP give a full
#: memory pool where the others give LIBRAW_UNSUFFICIENT_MEMORY.
OUT_OF_MEMORY = frozenset({named("LIBRAW_UNSUFFICIENT_MEMORY"), named("LIBRAW_MEMPOOL_OVERFLOW")})

#: What lookup gives for any other code: libraw_strerror's text for a code it does not know.
UNKNOWN = ReturnCode("UNKNOWN", _native.libraw_strerror(1))


def lookup(code: int) -> ReturnCode:
    """The name and text of `code`; UNKNOWN for a code LibRaw does not define."""
    return CODES.get(code, UNKNOWN)


def describe(code: int) -> str:
    """`-100009 (LIBRAW_IO_ERROR: Input/output error)`."""
    name, message = lookup(code)
    return f"{code} ({name}: {message})"
