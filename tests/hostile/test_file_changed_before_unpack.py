"""The file LibRaw reads, changed between open_file and unpack.

unpack decodes the image open_file found, in the file it found it in: when the file
behind LibRaw's open descriptor is now shorter than open_file found it, or the
descriptor no longer leads to that file, unpack calls no LibRaw and returns
LIBRAW_IO_ERROR, the records unchanged. Without that, LibRaw's lossy DNG decoder
takes the 0xffffffff it reads past the end of a cut file as its opcode count and
loops four billion times with the interpreter lock held. A file that grew, was touched or was
renamed over still unpacks, from the file LibRaw holds open.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest
from support import rawsample

import zub_libraw

LIBRAW_IO_ERROR = -100009

# Above LibRaw's 250 MiB limit open_file reads through a FILE * instead of a
# std::filebuf; sparse, so the file costs no disk.
BIG = 251 << 20
STREAMS = {"filebuf stream": 0, "FILE stream": BIG}


def copy_of(source: pathlib.Path, target: pathlib.Path, size: int) -> pathlib.Path:
    shutil.copyfile(source, target)
    if size:
        os.truncate(target, size)
    return target


def libraw_descriptor(path: pathlib.Path) -> int:
    """The descriptor this process holds on `path`: LibRaw's, when the caller opened none."""
    want = os.stat(path)
    for name in os.listdir("/proc/self/fd"):
        try:
            found = os.fstat(int(name))
        except OSError:
            continue  # the listing's own descriptor, closed by now
        if (found.st_dev, found.st_ino) == (want.st_dev, want.st_ino):
            return int(name)
    raise AssertionError(f"no descriptor open on {path}")


def replace_descriptor(path: pathlib.Path, size: int) -> None:
    # The same bytes in another file: only the file's identity tells them apart.
    other = os.open(copy_of(path, path.with_suffix(".other"), size), os.O_RDONLY)
    os.dup2(other, libraw_descriptor(path))


CHANGES = {
    "cut to 65536 bytes": lambda path, size: os.truncate(path, 65536),
    "cut to 5000 bytes": lambda path, size: os.truncate(path, 5000),
    "cut to 0 bytes": lambda path, size: os.truncate(path, 0),
    "another file under the descriptor": replace_descriptor,
    "descriptor closed": lambda path, size: os.close(libraw_descriptor(path)),
}

CHILD = """
import sys
sys.path[:0] = sys.argv[1:3]
import test_file_changed_before_unpack as t
from hostile_support import read_everything
import zub_libraw
sample, path, size, change = sys.argv[3], t.pathlib.Path(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
t.copy_of(t.pathlib.Path(sample), path, size)
p = zub_libraw.LibRaw()
assert p.open_file(str(path)) == 0
t.CHANGES[change](path, size)
before = repr(read_everything(p.imgdata))
result = p.unpack()
print(result, repr(read_everything(p.imgdata)) == before)
"""


@pytest.mark.parametrize("size", STREAMS.values(), ids=STREAMS.keys())
@pytest.mark.parametrize("change", CHANGES, ids=CHANGES)
def test_unpack_refuses_a_file_changed_under_libraw(tmp_path, change, size):
    sample = rawsample("fujifilm_xh1_linear_lossy.dng")
    here = pathlib.Path(__file__).parent
    try:
        result = subprocess.run(
            [sys.executable, "-c", CHILD, str(here), str(here.parent), str(sample)]
            + [str(tmp_path / "copy.dng"), str(size), change],
            capture_output=True,
            text=True,
            timeout=60,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"unpack() still ran after 60 s on a file {change}")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(LIBRAW_IO_ERROR), "True"]


def grown(path: pathlib.Path) -> None:
    with path.open("ab") as file:
        file.write(bytes(4096))


def renamed_over(path: pathlib.Path) -> None:
    other = path.with_suffix(".other")
    other.write_bytes(b"not a raw file")
    os.replace(other, path)


KEPT = {
    "grown": grown,
    "touched": lambda path: os.utime(path, (0, 0)),
    "renamed over": renamed_over,
}


@pytest.mark.parametrize("size", STREAMS.values(), ids=STREAMS.keys())
@pytest.mark.parametrize("change", KEPT.values(), ids=KEPT.keys())
def test_unpack_reads_on_after_changes_that_keep_the_file(dng16, tmp_path, change, size):
    path = copy_of(dng16[0], tmp_path / "copy.dng", size)
    processor = zub_libraw.LibRaw()
    assert processor.open_file(str(path)) == 0
    change(path)
    assert processor.unpack() == 0
    assert np.array_equal(np.asarray(processor.imgdata.rawdata), dng16[1])
