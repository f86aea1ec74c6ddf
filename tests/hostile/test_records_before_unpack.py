"""Values Python writes into imgdata between open_file and unpack.

LibRaw allocates the raw image from the sizes it finds at unpack (raw_width and
raw_height, widened to cover width + left_margin and height + top_margin) and
decodes within them, so those writes only change what it decodes. raw_pitch is
the exception: LibRaw keeps a non-zero pitch as the row stride, beyond the image
it allocated, so unpack refuses a pitch that open_file did not leave.
"""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
from conftest import rawsample
from hostile_support import OPENABLE_SAMPLES, copy_exported, read_everything

import zub_libraw


def setter(path, value):
    *parents, field = path.split(".")

    def write(processor, other):
        record = processor.imgdata
        for name in parents:
            record = getattr(record, name)
        setattr(record, field, value)

    return write


def copied(member):
    def write(processor, other):
        setattr(processor.imgdata, member, getattr(other.imgdata, member))

    return write


WRITES = {
    **{
        f"{field}={value}": setter(f"sizes.{field}", value)
        for field in (
            "raw_width",
            "raw_height",
            "width",
            "height",
            "top_margin",
            "left_margin",
            "iwidth",
            "iheight",
        )
        for value in (0, 1, 65535)
    },
    "flip=-1": setter("sizes.flip", -1),
    "pixel_aspect=0": setter("sizes.pixel_aspect", 0.0),
    **{f"filters={value:#x}": setter("idata.filters", value) for value in (0, 1, 9, 0xFFFFFFFF)},
    "maximum=0": setter("color.maximum", 0),
    "black=65535": setter("color.black", 65535),
    "raw_bps=0": setter("color.raw_bps", 0),
    "user_black=65535": setter("params.user_black", 65535),
    "user_sat=1": setter("params.user_sat", 1),
    **{
        f"{member} of another file": copied(member)
        for member in ("sizes", "color", "idata", "params")
    },
    "everything of another file": lambda processor, other: setattr(
        processor, "imgdata", other.imgdata
    ),
}


def unpack_after(path, write, other_path):
    other = zub_libraw.LibRaw()
    assert other.open_file(str(other_path)) == 0
    processor = zub_libraw.LibRaw()
    assert processor.open_file(str(path)) == 0
    write(processor, other)
    assert type(processor.unpack()) is int
    length = copy_exported(processor.imgdata.rawdata)
    sizes = processor.imgdata.rawdata.sizes
    assert length is None or length <= 2 * sizes.raw_width * sizes.raw_height
    read_everything(processor.imgdata)


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
@pytest.mark.parametrize("fixture", ["dng16", "dng8", "xtrans"])
def test_fixture_writes_before_unpack(request, fixture, write, xtrans):
    unpack_after(request.getfixturevalue(fixture)[0], write, xtrans[0])


@pytest.mark.parametrize("name", OPENABLE_SAMPLES)
def test_sample_writes_before_unpack(name, dng16):
    path = rawsample(name)
    for write in WRITES.values():
        unpack_after(path, write, dng16[0])


class TestPitchGuard:
    @pytest.mark.parametrize("pitch", [1, 4 * 2376, 2**32 - 1])
    def test_foreign_pitch_is_refused_and_nothing_changes(self, pitch):
        # Without the guard, 4294967295 here is a segfault in LibRaw's crop_masked_pixels,
        # and 4 * raw_width an over-read that valgrind reports.
        processor = zub_libraw.LibRaw()
        assert processor.open_file(str(rawsample("canon_powershot_g2.crw"))) == 0
        processor.imgdata.sizes.raw_pitch = pitch
        before = repr(read_everything(processor.imgdata))
        with pytest.raises(ValueError, match=f"raw_pitch is {pitch} but open_file\\(\\) left 0"):
            processor.unpack()
        assert repr(read_everything(processor.imgdata)) == before
        processor.imgdata.sizes.raw_pitch = 0
        assert processor.unpack() == 0
        assert processor.imgdata.sizes.raw_pitch == 2 * 2376

    def test_pitch_matters_only_while_unpack_would_decode(self, opened):
        processor = opened()
        processor.imgdata.sizes.raw_pitch = 7
        assert processor.unpack() != 0  # a second unpack: LibRaw refuses it without decoding
        assert zub_libraw.LibRaw().unpack() != 0  # nothing opened

    def test_sizes_copied_after_unpack_carry_a_pitch(self, opened, dng16):
        processor = zub_libraw.LibRaw()
        assert processor.open_file(str(dng16[0])) == 0
        processor.imgdata.sizes = opened().imgdata.sizes
        with pytest.raises(ValueError):
            processor.unpack()
        processor.imgdata.sizes.raw_pitch = 0
        assert processor.unpack() == 0


def test_refused_unpack_keeps_the_extent_guard(opened):
    # A refused second unpack once re-measured the raw image from sizes Python had enlarged.
    processor = opened()
    sizes = processor.imgdata.rawdata.sizes
    sizes.raw_height = sizes.raw_width = 65535
    assert processor.unpack() != 0
    with pytest.raises(BufferError, match="LibRaw allocated 2560"):
        memoryview(processor.imgdata.rawdata)
    sizes.raw_height, sizes.raw_width = 40, 64
    assert np.asarray(processor.imgdata.rawdata).shape == (40, 64)


def invalid_accesses(valgrind_output: str) -> list[str]:
    """Memcheck's reports of bad reads, writes and frees whose innermost frames are
    LibRaw's or the module's (the dynamic loader's known false reports are not)."""
    reports = re.split(r"\n==\d+== \n", valgrind_output)
    bad = (
        "Invalid read",
        "Invalid write",
        "Invalid free",
        "Mismatched free",
        "Source and destination overlap",
    )
    return [
        report
        for report in reports
        if any(kind in report for kind in bad)
        and any(
            ours in frame
            for frame in re.findall(r"(?:at|by) 0x[0-9A-F]+: .*", report)[:2]
            for ours in ("libraw_r.so", "zub_libraw")
        )
    ]


@pytest.mark.skipif(
    not shutil.which("valgrind") or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs valgrind, and a process without the sanitizer runtime",
)
def test_libraw_stays_inside_its_memory_under_valgrind(dng16, dng8, xtrans):
    # ASan does not see inside LibRaw, which is not instrumented; memcheck does.
    here = pathlib.Path(__file__).parent
    child = (
        f"import sys; sys.path[:0] = {[str(here), str(here.parent)]!r}\n"
        "import test_records_before_unpack as t\n"
        "for path in sys.argv[1:]:\n"
        "    for write in t.WRITES.values():\n"
        "        t.unpack_after(path, write, sys.argv[-1])\n"
    )
    result = subprocess.run(
        [
            "valgrind",
            "--tool=memcheck",
            "--error-limit=no",
            "--num-callers=12",
            sys.executable,
            "-c",
            child,
            str(dng16[0]),
            str(dng8[0]),
            str(xtrans[0]),
        ],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONMALLOC": "malloc"},
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert invalid_accesses(result.stderr) == []


def test_invalid_accesses_are_recognised():
    ours = (
        "==7== Invalid read of size 2\n==7==    at 0x5A26B75: LibRaw::crop_masked_pixels() "
        "(in /usr/lib/x86_64-linux-gnu/libraw_r.so.20.0.0)\n==7==    by 0x59D6D68: LibRaw::unpack()"
    )
    loader = (
        "==7== Invalid read of size 8\n==7==    at 0x4023C6C: strncmp (strcmp-sse2.S:160)\n"
        "==7==    by 0x4004BEE: is_dst (dl-load.c:216)\n==7==    by 0x1: x (in zub_libraw.so)"
    )
    assert invalid_accesses(f"{ours}\n==7== \n{loader}") == [ours]
