"""The tests' oracles, LibRaw's sample programs the set-up recorded in the venv, are those
of the LibRaw the module links (in the sanitizer's venv too)."""

from __future__ import annotations

import os
import re
import subprocess

from libraw_support import libraw_version_of
from support import libraw_tool


def linked_libraw(program: str) -> str:
    """The LibRaw library `program` (a program or a library) loads, as the loader finds it."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    ldd = subprocess.run(["ldd", program], capture_output=True, text=True, check=True, env=env)
    [library] = re.findall(r"libraw(?:_r)?\.so\.\d+ => (\S+)", ldd.stdout)
    return library


def test_the_oracles_are_of_the_libraw_the_module_links():
    import zub_libraw

    oracle = linked_libraw(libraw_tool("raw-identify"))
    assert libraw_version_of(oracle) == libraw_version_of(linked_libraw(zub_libraw.__file__))
