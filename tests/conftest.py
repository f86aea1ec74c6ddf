"""Shared fixtures: DNG files of our own with known pixels, and the real samples."""

from __future__ import annotations

import os
import pathlib
import struct
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))

from sample_dng import XTRANS_CFA, write_dng  # noqa: E402

RAWSAMPLES = pathlib.Path(os.environ.get("ZUB_RAWSAMPLES", ROOT.parent / "shared" / "rawsamples"))
RAWSAMPLES_RECENT = pathlib.Path(
    os.environ.get("ZUB_RAWSAMPLES_RECENT", ROOT.parent / "shared" / "rawsamples-recent")
)


def libraw_tools_dir() -> pathlib.Path:
    """The folder of LibRaw's sample programs built from the LibRaw the module links.

    ZUB_LIBRAW_TOOLS names it; otherwise the set-up records it in the venv
    (`libraw-tools`), and a venv without that record uses the system's (libraw-bin).
    """
    named = os.environ.get("ZUB_LIBRAW_TOOLS")
    if named:
        return pathlib.Path(named)
    record = pathlib.Path(sys.prefix, "libraw-tools")
    if record.is_file():
        return pathlib.Path(record.read_text().strip())
    return pathlib.Path("/usr/bin")


def libraw_tool(name: str) -> str:
    """The path of LibRaw's sample program `name` (raw-identify, dcraw_emu, ...) of that
    build: the tests' oracle for the LibRaw under test. Skips when it is not there."""
    path = libraw_tools_dir() / name
    if not os.access(path, os.X_OK):
        pytest.skip(f"{name} of the linked LibRaw is not at {path.parent} (set ZUB_LIBRAW_TOOLS)")
    return str(path)


# Metadata every fixture carries, so tests can check it reads back.
METADATA = dict(
    make="Zub",
    model="Fixture One",
    software="zub tests",
    artist="Ann Example",
    description="Known pixels",
    iso=400,
    exposure=(1, 125),
    fnumber=(4, 1),
    focal_length=(35, 1),
    datetime="2021:06:07 08:09:10",
)


def known_pixels(height: int, width: int, bits: int) -> np.ndarray:
    """Distinct, position-dependent values covering 0 and the top of the range."""
    top = 2**bits - 1
    values = (np.arange(height * width, dtype=np.uint32) * 37) % (top + 1)
    values[-1] = top
    return values.reshape(height, width).astype(np.uint16 if bits > 8 else np.uint8)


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


def cfa_declared_two_by_two(xtrans: pathlib.Path, path: pathlib.Path) -> pathlib.Path:
    """The X-Trans fixture with its CFARepeatPatternDim made 2x2 for its 36-byte CFAPattern.

    LibRaw's own defect: open_file segfaults on it in parse_tiff_ifd (its raw-identify
    dies the same way), which makes it the reproducer of a file that kills its reader.
    """
    data = bytearray(xtrans.read_bytes())
    (directory,) = struct.unpack_from("<I", data, 4)
    (count,) = struct.unpack_from("<H", data, directory)
    entries = (directory + 2 + 12 * index for index in range(count))
    dimension = next(at for at in entries if struct.unpack_from("<H", data, at)[0] == 33421)
    struct.pack_into("<HH", data, dimension + 8, 2, 2)
    path.write_bytes(data)
    return path


@pytest.fixture(scope="session")
def crashing_dng(xtrans, fixture_dir) -> pathlib.Path:
    """A DNG that makes LibRaw's open_file segfault."""
    return cfa_declared_two_by_two(xtrans[0], fixture_dir / "cfa-2x2.dng")


def rawsample(name: str) -> pathlib.Path:
    path = RAWSAMPLES / name
    if not path.is_file():
        pytest.skip(f"real sample {name} not available (set ZUB_RAWSAMPLES)")
    return path


def unpacked(path):
    """A processor with `path` opened and unpacked, both successfully."""
    import zub_libraw

    processor = zub_libraw.LibRaw()
    assert processor.open_file(str(path)) == 0
    assert processor.unpack() == 0
    return processor


@pytest.fixture(scope="session")
def opened(dng16):
    """A factory of processors with the 16-bit fixture opened and unpacked."""
    return lambda: unpacked(dng16[0])


def record_memory(record, size: int):
    """The bytes of a free-standing record's C++ storage, for states Python cannot write.

    pybind11 keeps the value pointer of a simple instance right after the object
    header; the caller checks a known field through it before trusting it.
    """
    import ctypes

    address = ctypes.c_void_p.from_address(id(record) + object.__basicsize__).value
    return (ctypes.c_char * size).from_address(address)
