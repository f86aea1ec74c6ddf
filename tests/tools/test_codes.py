"""The return-code table against LibRaw itself: its header's enumeration and its libraw_strerror."""

from __future__ import annotations

import ctypes
import ctypes.util
import pathlib
import re

import pytest

from zub_libraw_tools.codes import CODES, UNKNOWN, describe

HEADER = pathlib.Path("/usr/include/libraw/libraw_const.h")


@pytest.fixture(scope="module")
def strerror():
    name = ctypes.util.find_library("raw_r")
    if name is None:
        pytest.skip("libraw_r is not installed")
    function = ctypes.CDLL(name).libraw_strerror
    function.argtypes, function.restype = [ctypes.c_int], ctypes.c_char_p
    return lambda code: function(code).decode()


def header_codes() -> dict[int, str]:
    if not HEADER.is_file():
        pytest.skip(f"{HEADER} is not installed (libraw-dev)")
    enum = re.search(r"enum LibRaw_errors\s*\{(.*?)\};", HEADER.read_text(), re.S)
    assert enum, "no enum LibRaw_errors in the header"
    return {
        int(value): name for name, value in re.findall(r"(LIBRAW_\w+)\s*=\s*(-?\d+)", enum.group(1))
    }


def test_table_has_every_code_of_the_header_by_its_name():
    assert {code: entry.name for code, entry in CODES.items()} == header_codes()


def test_messages_are_libraw_strerror(strerror):
    assert {code: entry.message for code, entry in CODES.items()} == {
        code: strerror(code) for code in CODES
    }
    # Codes outside the table read as LibRaw reads them.
    for code in (1, -9, -100006, -100014, 2**31 - 1):
        assert strerror(code) == UNKNOWN.message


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
