"""LibRaw running out of memory inside open_file and unpack, through a preloaded
operator new that throws once when LibRaw's own code calls it.

Every allocation LibRaw makes with operator new in the call is made to fail in turn;
each failure must come back as a return code, free nothing twice, and leave the
processor able to open and unpack again.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pytest
from support import rawsample

LIBRAW_UNSUFFICIENT_MEMORY = -100007

CHILD = """
import ctypes, sys, zub_libraw
shim = ctypes.CDLL(None)  # the preloaded shim's symbols are global
arm, fired = shim.zub_fail_libraw_new, shim.zub_libraw_new_failed
path = sys.argv[1]
processor = zub_libraw.LibRaw()
assert processor.open_file(path) == 0 and processor.unpack() == 0
for call in ("open_file", "unpack"):
    results = []
    for nth in range(1, 1000):
        if call == "unpack":
            assert processor.open_file(path) == 0
        arm(nth)
        result = getattr(processor, call)(*([path] if call == "open_file" else []))
        failed = fired()
        arm(0)
        if not failed:  # every allocation of the call has failed once
            assert result == 0, (call, nth, result)
            break
        results.append(result)
        assert processor.open_file(path) == 0 and processor.unpack() == 0, (call, nth)
    print(call, *results)
"""


@pytest.fixture(scope="module")
def failing_new(tmp_path_factory) -> pathlib.Path:
    shim = tmp_path_factory.mktemp("shim") / "failing_new.so"
    source = pathlib.Path(__file__).with_name("failing_new.cpp")
    subprocess.run(
        ["g++", "-std=c++17", "-O1", "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"],
        check=True,
    )
    return shim


def run_failing(shim: pathlib.Path, path) -> dict[str, list[int]]:
    environment = dict(os.environ)
    # The shim must come before the sanitizer's runtime to see LibRaw's calls; its own
    # operator new then forwards to the sanitizer's, so ASan still checks every block.
    environment["LD_PRELOAD"] = " ".join(filter(None, [str(shim), os.environ.get("LD_PRELOAD")]))
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        environment["ASAN_OPTIONS"] = (
            os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
        )
    child = subprocess.run(
        [sys.executable, "-c", CHILD, str(path)],
        capture_output=True,
        text=True,
        env=environment,
        timeout=300,
    )
    assert child.returncode == 0, child.stderr[-3000:]
    return {
        line.split()[0]: [int(code) for code in line.split()[1:]]
        for line in child.stdout.splitlines()
    }


@pytest.mark.parametrize(
    "name", ["dng16", "canon_powershot_g2.crw", "canon_eos_550d_magiclantern.dng"]
)
def test_every_failed_allocation_returns_a_code_and_the_processor_recovers(
    request, failing_new, name
):
    # Before the mend, the first failure on a reopen (LibRaw's new stream) freed the
    # previous stream twice: a segfault, or a use after free under ASan.
    path = request.getfixturevalue(name)[0] if name == "dng16" else rawsample(name)
    results = run_failing(failing_new, path)
    opening = results["open_file"]
    assert opening and opening[0] == LIBRAW_UNSUFFICIENT_MEMORY
    assert all(code < 0 for code in opening + results["unpack"])
