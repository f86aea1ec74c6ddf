"""LibRaw 0.20's return codes, each with its name and the text libraw_strerror gives it."""

from __future__ import annotations

from typing import NamedTuple

__all__ = ["CODES", "UNKNOWN", "ReturnCode", "describe", "lookup"]


class ReturnCode(NamedTuple):
    """A code's name in LibRaw's enum and its text."""

    name: str
    message: str


#: Every code, from libraw_const.h (enum LibRaw_errors) and libraw_strerror: -8 has no
#: text of its own there, so LibRaw calls it an unknown code.
CODES: dict[int, ReturnCode] = {
    0: ReturnCode("LIBRAW_SUCCESS", "No error"),
    -1: ReturnCode("LIBRAW_UNSPECIFIED_ERROR", "Unspecified error"),
    -2: ReturnCode("LIBRAW_FILE_UNSUPPORTED", "Unsupported file format or not RAW file"),
    -3: ReturnCode("LIBRAW_REQUEST_FOR_NONEXISTENT_IMAGE", "Request for nonexisting image number"),
    -4: ReturnCode("LIBRAW_OUT_OF_ORDER_CALL", "Out of order call of libraw function"),
    -5: ReturnCode("LIBRAW_NO_THUMBNAIL", "No thumbnail in file"),
    -6: ReturnCode("LIBRAW_UNSUPPORTED_THUMBNAIL", "Unsupported thumbnail format"),
    -7: ReturnCode("LIBRAW_INPUT_CLOSED", "No input stream, or input stream closed"),
    -8: ReturnCode("LIBRAW_NOT_IMPLEMENTED", "Unknown error code"),
    -100007: ReturnCode("LIBRAW_UNSUFFICIENT_MEMORY", "Unsufficient memory"),
    -100008: ReturnCode("LIBRAW_DATA_ERROR", "Corrupted data or unexpected EOF"),
    -100009: ReturnCode("LIBRAW_IO_ERROR", "Input/output error"),
    -100010: ReturnCode("LIBRAW_CANCELLED_BY_CALLBACK", "Cancelled by user callback"),
    -100011: ReturnCode("LIBRAW_BAD_CROP", "Bad crop box"),
    -100012: ReturnCode("LIBRAW_TOO_BIG", "Image too big for processing"),
    -100013: ReturnCode("LIBRAW_MEMPOOL_OVERFLOW", "Libraw internal mempool overflowed"),
}

UNKNOWN = ReturnCode("UNKNOWN", "Unknown error code")  #: what lookup gives for any other code


def lookup(code: int) -> ReturnCode:
    """The name and text of `code`; UNKNOWN for a code LibRaw does not define."""
    return CODES.get(code, UNKNOWN)


def describe(code: int) -> str:
    """`-100009 (LIBRAW_IO_ERROR: Input/output error)`."""
    name, message = lookup(code)
    return f"{code} ({name}: {message})"
