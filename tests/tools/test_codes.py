"""The return-code table against the LibRaw under test: its header's enumeration and its
libraw_strerror, read here apart from the native part that builds the table."""

from __future__ import annotations

import ctypes
import re

import pytest
from support import libraw_header, libraw_version, linked_libraw

from zub_libraw_tools import codes
from zub_libraw_tools.codes import CODES, UNKNOWN, describe, lookup


@pytest.fixture(scope="module")
def strerror():
    function = ctypes.CDLL(str(linked_libraw())).libraw_strerror
    function.argtypes, function.restype = [ctypes.c_int], ctypes.c_char_p
    return lambda code: function(code).decode()


def header_codes() -> dict[int, str]:
    enum = re.search(r"enum LibRaw_errors\s*\{(.*?)\};", libraw_header("libraw_const.h"), re.S)
    assert enum, "no enum LibRaw_errors in the header"
    return {
        int(value): name for name, value in re.findall(r"(LIBRAW_\w+)\s*=\s*(-?\d+)", enum.group(1))
    }


def test_table_has_every_code_of_the_header_by_its_name():
    assert {code: entry.name for code, entry in CODES.items()} == header_codes()


def test_named_codes_are_the_headers():
    by_name = {name: code for code, name in header_codes().items()}
    named = {
        "SUCCESS": "LIBRAW_SUCCESS",
        "FILE_UNSUPPORTED": "LIBRAW_FILE_UNSUPPORTED",
        "OUT_OF_ORDER_CALL": "LIBRAW_OUT_OF_ORDER_CALL",
        "IO_ERROR": "LIBRAW_IO_ERROR",
    }
    assert {name: getattr(codes, name) for name in named} == {
        name: by_name[header] for name, header in named.items()
    }
    assert codes.OUT_OF_MEMORY == {
        by_name["LIBRAW_UNSUFFICIENT_MEMORY"],
        by_name["LIBRAW_MEMPOOL_OVERFLOW"],
    }
    with pytest.raises(KeyError):
        codes.named("LIBRAW_NO_SUCH_CODE")


def test_messages_are_libraw_strerror(strerror):
    assert {code: entry.message for code, entry in CODES.items()} == {
        code: strerror(code) for code in CODES
    }
    # Codes outside the table read as LibRaw reads them.
    for code in (1, -10, -100006, -100014, 2**31 - 1):
        assert strerror(code) == UNKNOWN.message


def test_codes_that_changed_read_as_the_release_under_test_has_them():
    # LibRaw 0.21 added -9 (unpack_thumb_ex) and a text for -8, which 0.20.2 lacks.
    from_0_21 = {
        -8: ("LIBRAW_NOT_IMPLEMENTED", "Decoder not implemented for this data format"),
        -9: (
            "LIBRAW_REQUEST_FOR_NONEXISTENT_THUMBNAIL",
            "Request for nonexisting thumbnail number",
        ),
    }
    changed = {
        (0, 20): {-8: ("LIBRAW_NOT_IMPLEMENTED", "Unknown error code"), -9: UNKNOWN},
        (0, 21): from_0_21,
        (0, 22): from_0_21,
    }[libraw_version()[:2]]
    assert {code: tuple(lookup(code)) for code in changed} == changed


@pytest.mark.parametrize(
    "code, text",
    [
        (-100009, "-100009 (LIBRAW_IO_ERROR: Input/output error)"),
        (-2, "-2 (LIBRAW_FILE_UNSUPPORTED: Unsupported file format or not RAW file)"),
        (-100014, "-100014 (UNKNOWN: Unknown error code)"),
    ],
)
def test_describe(code, text):
    assert describe(code) == text
