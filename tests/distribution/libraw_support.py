"""What the distribution tests ask a LibRaw library itself."""

from __future__ import annotations

import ctypes
import os


def libraw_version_of(library: str | os.PathLike[str]) -> str:
    """The version the LibRaw library at `library` says it is, as libraw-version.txt
    writes it (0.22.2, not LibRaw's own 0.22.2-Release)."""
    function = ctypes.CDLL(os.fspath(library)).libraw_version
    function.restype = ctypes.c_char_p
    return function().decode().removesuffix("-Release")
