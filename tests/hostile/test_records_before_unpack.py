"""Values Python writes into imgdata between open_file and unpack.

unpack decodes the image open_file found: LibRaw allocates the raw image from the
records it finds at unpack and its decoders trust them and the file alike, so unpack
refuses (ValueError, LibRaw not called, records unchanged) while any field a decoder
takes as a size, a stride, a bound or a sample format differs from what open_file
left. Every other write is free, and valgrind checks that LibRaw stays inside its
memory with them.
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
from hostile_support import (
    GUARDED_FIELDS,
    OPENABLE_SAMPLES,
    copy_exported,
    guarded_values,
    read_everything,
)
from support import invalid_accesses, libraw_version, memcheck, rawsample

import zub_libraw

LIBRAW_INPUT_CLOSED = -7
LIBRAW_TOO_BIG = -100012


def record_at(processor, path):
    *parents, field = path.split(".")
    record = processor.imgdata
    for name in parents:
        record = getattr(record, name)
    return record, field


def setter(path, value):
    """Writes one field; the returned callable writes the old value back."""

    def write(processor, other):
        record, field = record_at(processor, path)
        old = getattr(record, field)
        setattr(record, field, value)
        return lambda reopened: setattr(record, field, old)

    return write


def copied(member):
    """Copies a whole record from another file; the returned callable copies the file's own back."""

    def write(processor, other):
        kept = zub_libraw.libraw_data_t()
        setattr(kept, member, getattr(processor.imgdata, member))
        setattr(processor.imgdata, member, getattr(other.imgdata, member))
        return lambda reopened: setattr(processor.imgdata, member, getattr(kept, member))

    write.copies_guarded = member in ("sizes", "color", "idata")
    return write


def copied_everything(processor, other):
    processor.imgdata = other.imgdata
    return lambda reopened: setattr(processor, "imgdata", reopened().imgdata)


copied_everything.copies_guarded = True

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
    **{f"raw_pitch={value}": setter("sizes.raw_pitch", value) for value in (1, 2**32 - 1)},
    "flip=-1": setter("sizes.flip", -1),
    "pixel_aspect=0": setter("sizes.pixel_aspect", 0.0),
    **{f"filters={value:#x}": setter("idata.filters", value) for value in (0, 1, 9, 0xFFFFFFFF)},
    **{
        f"maximum={value:#x}": setter("color.maximum", value)
        for value in (0, 0x40000001, 0x7FFFFFFF)
    },
    "black=65535": setter("color.black", 65535),
    "raw_bps=0": setter("color.raw_bps", 0),
    "data_maximum=1": setter("color.data_maximum", 1),
    "user_black=65535": setter("params.user_black", 65535),
    "user_sat=1": setter("params.user_sat", 1),
    "make=Nikon": setter("idata.make", "Nikon"),
    **{
        f"{member} of another file": copied(member)
        for member in ("sizes", "color", "idata", "params", "rawdata")
    },
    "everything of another file": copied_everything,
}


def opened_at(path):
    processor = zub_libraw.LibRaw()
    assert processor.open_file(str(path)) == 0
    return processor


def unpack_after(path, write, other_path, own_result=0):
    """Writes, then unpacks: refused when a guarded field changed (LibRaw not called,
    nothing changed), and as usual once the file's own values are back.

    A whole-record copy may also change guarded fields Python cannot read; a refusal
    is then expected only when it changed one Python can read.
    """
    other, processor = opened_at(other_path), opened_at(path)
    opened_values = guarded_values(processor)
    restore = write(processor, other)
    changed = [
        name for name, value in guarded_values(processor).items() if value != opened_values[name]
    ]
    before = repr(read_everything(processor.imgdata))
    try:
        result = processor.unpack()
    except ValueError as refusal:
        assert getattr(write, "copies_guarded", False) or changed, refusal
        named = "|".join(map(re.escape, changed))
        assert re.match(rf"unpack\(\) refused: ({named})", str(refusal)), refusal
        assert repr(read_everything(processor.imgdata)) == before
        restore(lambda: opened_at(path))
        result = processor.unpack()
        assert result == own_result
    else:
        assert not changed, f"unpack decoded although {changed} changed"
    assert type(result) is int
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
    own_result = opened_at(path).unpack()
    for write in WRITES.values():
        unpack_after(path, write, dng16[0], own_result)


def test_guarded_fields_readable_from_python_are_named_by_the_refusal(dng16):
    # The hostile suite predicts refusals from these; each must really be guarded.
    for path in GUARDED_FIELDS:
        processor = opened_at(dng16[0])
        record, field = record_at(processor, path)
        if path == "sizes.mask":
            continue  # read-only here; written only by whole-record copies
        setattr(record, field, getattr(record, field) ^ 1)
        with pytest.raises(ValueError, match=f"^unpack\\(\\) refused: {re.escape(path)} is "):
            processor.unpack()


@pytest.mark.parametrize("maximum", [0x40000001, 0x7FFFFFFF])
def test_maximum_that_never_ends_decoding_is_refused(maximum):
    # LibRaw's unpacked_load_raw starts with `while (1 << ++bits < (int)maximum);`,
    # endless above 2^30 and with the interpreter lock held: SIGINT cannot stop it.
    child = (
        "import sys, zub_libraw\n"
        "p = zub_libraw.LibRaw(); assert p.open_file(sys.argv[1]) == 0\n"
        f"p.imgdata.color.maximum = {maximum}\n"
        "try:\n    p.unpack()\nexcept ValueError as error:\n    print(error)\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", child, str(rawsample("fujifilm_s5pro_stripped.raf"))],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(
        f"unpack() refused: color.maximum is {maximum} but open_file() left 15872"
    )


class TestRefusals:
    @pytest.mark.parametrize("pitch", [1, 4 * 2376, 2**32 - 1])
    def test_foreign_pitch_is_refused_and_nothing_changes(self, pitch):
        # Without the guard, 4294967295 here is a segfault in LibRaw's crop_masked_pixels,
        # and 4 * raw_width an over-read that valgrind reports.
        processor = opened_at(rawsample("canon_powershot_g2.crw"))
        processor.imgdata.sizes.raw_pitch = pitch
        before = repr(read_everything(processor.imgdata))
        with pytest.raises(ValueError, match=rf"raw_pitch is {pitch} but open_file\(\) left 0"):
            processor.unpack()
        assert repr(read_everything(processor.imgdata)) == before
        processor.imgdata.sizes.raw_pitch = 0
        assert processor.unpack() == 0
        assert processor.imgdata.sizes.raw_pitch == 2 * 2376

    def test_fields_matter_only_while_unpack_would_decode(self, opened, tmp_path):
        processor = opened()
        processor.imgdata.sizes.raw_pitch = 7
        processor.imgdata.color.maximum = 0x7FFFFFFF
        assert processor.unpack() != 0  # a second unpack: LibRaw refuses it without decoding
        assert zub_libraw.LibRaw().unpack() != 0  # nothing opened
        unsupported = tmp_path / "zeros.bin"
        unsupported.write_bytes(bytes(70000))
        failed = opened()
        assert (
            failed.open_file(str(unsupported)) == zub_libraw.LibRaw_errors.LIBRAW_FILE_UNSUPPORTED
        )
        failed.imgdata.sizes.raw_width = 1
        assert failed.unpack() == LIBRAW_INPUT_CLOSED

    def test_sizes_copied_after_unpack_carry_a_pitch(self, opened, dng16):
        processor = zub_libraw.LibRaw()
        assert processor.open_file(str(dng16[0])) == 0
        processor.imgdata.sizes = opened().imgdata.sizes
        with pytest.raises(ValueError, match="sizes.raw_pitch is 128 but open_file\\(\\) left 0"):
            processor.unpack()
        processor.imgdata.sizes.raw_pitch = 0
        assert processor.unpack() == 0

    def test_an_earlier_stage_copied_in_does_not_decode_again(self, opened, dng16, xtrans):
        # LibRaw would decode its own file a second time, by the other file's records.
        processor = opened()
        processor.imgdata = opened_at(xtrans[0]).imgdata
        with pytest.raises(ValueError, match="^unpack\\(\\) refused: progress_flags is "):
            processor.unpack()
        assert processor.open_file(str(dng16[0])) == 0 and processor.unpack() == 0


def test_zeroed_postprocessing_params_zero_the_memory_limit_on_libraw_0_20_only(dng16):
    # params stay free. LibRaw 0.20 keeps its memory limit (max_raw_memory_mb) there, so a
    # zero-filled record leaves unpack no memory; 0.21 moved it to rawparams, which the
    # module does not show.
    processor = opened_at(dng16[0])
    processor.imgdata.params = zub_libraw.PostprocessingParams()
    assert processor.unpack() == (LIBRAW_TOO_BIG if libraw_version() < (0, 21, 0) else 0)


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
    assert memcheck(child, str(dng16[0]), str(dng8[0]), str(xtrans[0])) == []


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


def copy_colour_tables(processor, other, through):
    """Writes `other`'s colour record into `processor`'s, its own maximum and black kept,
    so that only the tables no property shows (cblack, curve) differ."""
    if through == "imgdata.color":
        maximum, black = processor.imgdata.color.maximum, processor.imgdata.color.black
        processor.imgdata.color = other.imgdata.color
        processor.imgdata.color.maximum, processor.imgdata.color.black = maximum, black
    else:  # the whole record, built in a processor of its own
        holder = zub_libraw.LibRaw()
        holder.imgdata = processor.imgdata
        copy_colour_tables(holder, other, "imgdata.color")
        processor.imgdata = holder.imgdata


@pytest.mark.parametrize("through", ["imgdata.color", "imgdata"])
@pytest.mark.parametrize(
    ("name", "other"),
    [
        ("fujifilm_xh1_linear_lossy.dng", "apple_iphone12pro_proraw_stripped.dng"),
        ("nikon_d70_stripped.nef", "apple_iphone12pro_proraw_stripped.dng"),
    ],
)
def test_colour_tables_written_by_a_whole_record_are_refused(name, other, through):
    """open_file keeps the colour tables for unpack only once something writes a whole
    record: they must still be the open's, and a copy of the file's own unpacks again."""
    path = rawsample(name)
    own_result = opened_at(path).unpack()
    processor, donor = opened_at(path), opened_at(rawsample(other))
    copy_colour_tables(processor, donor, through)
    with pytest.raises(ValueError, match=r"^unpack\(\) refused: color\.(cblack|curve)\[\d+\] is "):
        processor.unpack()
    copy_colour_tables(processor, opened_at(path), through)
    assert processor.unpack() == own_result
