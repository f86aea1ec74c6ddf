"""Shared fixtures: DNG files of our own with known pixels, the fault shim, processors
opened on them. Helpers are in support.py."""

from __future__ import annotations

import os
import pathlib

import pytest

# LibRaw 0.22.2 built with OpenMP gives an X-Trans file other pixels from run to run when
# wavelet denoise or chromatic aberration correction runs on more than one thread
# (dcraw_emu too); comparisons with dcraw_emu need one answer. Set before any process
# here (readers and LibRaw's programs included) loads the OpenMP runtime.
os.environ.setdefault("OMP_NUM_THREADS", "1")

from support import ABORT_MARK, METADATA, build_fault_shim, known_pixels, unpacked  # noqa: E402

from zub_libraw_tools.dng import XTRANS_CFA, write_dng  # noqa: E402


@pytest.fixture(scope="session")
def fixture_dir(tmp_path_factory) -> pathlib.Path:
    return tmp_path_factory.mktemp("dng")


def _fixture(fixture_dir, name, shape, bits, cfa="RGGB", **extra):
    pixels = known_pixels(*shape, bits)
    path = write_dng(fixture_dir / name, pixels, bits=bits, cfa=cfa, **{**METADATA, **extra})
    return path, pixels


@pytest.fixture(scope="session")
def dng16(fixture_dir):
    """A 16-bit RGGB DNG: (path, pixels)."""
    return _fixture(fixture_dir, "bayer16.dng", (40, 64), 16, black=0)


@pytest.fixture(scope="session")
def dng8(fixture_dir):
    """An 8-bit GRBG DNG: (path, pixels)."""
    return _fixture(fixture_dir, "bayer8.dng", (30, 48), 8, cfa="GRBG")


@pytest.fixture(scope="session")
def xtrans(fixture_dir):
    """A 6x6 X-Trans CFA DNG: (path, pixels)."""
    return _fixture(fixture_dir, "xtrans.dng", (36, 48), 16, cfa=XTRANS_CFA)


@pytest.fixture(scope="session")
def fault_shim(tmp_path_factory) -> pathlib.Path:
    return build_fault_shim(tmp_path_factory.mktemp("shim"))


@pytest.fixture
def crashing_dng(dng16, fault_shim, tmp_path, monkeypatch) -> pathlib.Path:
    """A DNG that kills (SIGABRT) every process this test starts that opens it, copies of it
    too: the fopen shim, preloaded into them, aborts on the mark the file ends in. A crash
    of the tests' own making, so it stays one whatever LibRaw mends, and one the sanitizers
    leave to the signal."""
    path = tmp_path / "crash.dng"
    path.write_bytes(dng16[0].read_bytes() + ABORT_MARK.encode())
    monkeypatch.setenv("LD_PRELOAD", f"{os.environ.get('LD_PRELOAD', '')} {fault_shim}".strip())
    monkeypatch.setenv("ZUB_ABORT_MARK", ABORT_MARK)
    return path


@pytest.fixture(scope="session")
def opened(dng16):
    """A factory of processors with the 16-bit fixture opened and unpacked."""
    return lambda: unpacked(dng16[0])
