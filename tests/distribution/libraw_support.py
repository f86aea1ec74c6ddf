"""What the distribution tests ask a LibRaw library itself."""

from __future__ import annotations

import os
import subprocess
import sys

# Loaded in a process of its own: a second libraw_r mapped into the test process would
# leave the module's own LibRaw ambiguous to the tests that follow.
ASK = (
    "import ctypes, sys; function = ctypes.CDLL(sys.argv[1]).libraw_version; "
    "function.restype = ctypes.c_char_p; print(function().decode())"
)


def libraw_version_of(library: str | os.PathLike[str]) -> str:
    """The version the LibRaw library at `library` says it is, as libraw-version.txt
    writes it (0.21.4, not LibRaw's own 0.21.4-Release)."""
    asked = [sys.executable, "-c", ASK, os.fspath(library)]
    said = subprocess.run(asked, capture_output=True, text=True, check=True).stdout
    return said.strip().removesuffix("-Release")
