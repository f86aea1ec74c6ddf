"""The native part: LibRaw's thumbnail, lens and GPS records read from a zub_libraw.LibRaw,
against exiftool and LibRaw's own tools."""

from __future__ import annotations

import io
import json
import shutil
import subprocess

import numpy as np
import pytest
from oracles import capture_time, colour_table, filter_tile
from PIL import Image
from support import RAWSAMPLES, libraw_version, rawsample

import zub_libraw
from zub_libraw_tools import _native, embedded
from zub_libraw_tools.codes import IO_ERROR, named
from zub_libraw_tools.codes import OUT_OF_ORDER_CALL as OUT_OF_ORDER
from zub_libraw_tools.dng import write_dng
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.text import read_text
from zub_libraw_tools.values import tile_letters

NO_THUMBNAIL = named("LIBRAW_NO_THUMBNAIL")
# What LibRaw 0.20.2 reads of these samples' lenses and positions; the others have none
# (the S5Pro's GPS block is marked parsed and holds zeros).
WITH_LENS = [
    "fujifilm_xh1_linear_lossy.dng",
    "sony_slt_a55_truncated.arw",
    "apple_iphone12pro_proraw_stripped.dng",
]
WITH_POSITION = ["sony_slt_a55_truncated.arw", "apple_iphone12pro_proraw_stripped.dng"]
WITHOUT = [
    "canon_eos_d30.crw",
    "canon_powershot_g2.crw",
    "nikon_d70_stripped.nef",
    "fujifilm_s5pro_stripped.raf",
    "kodak_dc50.kdc",
    "canon_eos_550d_magiclantern.dng",
]


def opened(name: str) -> zub_libraw.LibRaw:
    processor = zub_libraw.LibRaw()
    assert processor.open_file(str(rawsample(name))) == 0
    return processor


def exiftool(name: str) -> dict:
    if shutil.which("exiftool") is None:
        pytest.skip("exiftool is not installed (libimage-exiftool-perl)")
    tags = ["-LensModel", "-Lens", "-LensInfo", "-GPSLatitude", "-GPSLongitude", "-GPSAltitude"]
    out = subprocess.run(
        ["exiftool", "-j", "-n", *tags, str(rawsample(name))], check=True, capture_output=True
    ).stdout
    return json.loads(out)[0]


@pytest.mark.parametrize("name", WITH_LENS)
def test_lens_as_exiftool_reads_it(name):
    lens = embedded.read_lens(opened(name))
    tags = exiftool(name)
    assert lens.name is not None and lens.name.shown == tags.get("LensModel", tags.get("Lens"))
    low, high, wide, tele = (float(v) for v in str(tags["LensInfo"]).split())
    reading = (lens.min_focal, lens.max_focal, lens.max_aperture_wide, lens.max_aperture_tele)
    assert reading == pytest.approx((low, high, wide, tele), rel=1e-6)


@pytest.mark.parametrize("name", WITH_POSITION)
def test_position_as_exiftool_reads_it(name):
    position = embedded.read_position(opened(name))
    tags = exiftool(name)
    assert position is not None
    assert position.latitude == pytest.approx(tags["GPSLatitude"], abs=1e-5)
    assert position.longitude == pytest.approx(tags["GPSLongitude"], abs=1e-5)
    assert position.altitude == pytest.approx(tags["GPSAltitude"], abs=0.1)


def test_a55_position_in_degrees_minutes_seconds():
    position = embedded.read_position(opened("sony_slt_a55_truncated.arw"))
    assert position is not None
    assert position.latitude == pytest.approx(34 + 0 / 60 + 25.4 / 3600, abs=0.05 / 3600)
    assert position.longitude == pytest.approx(36 + 12 / 60 + 18.4 / 3600, abs=0.05 / 3600)
    assert position.altitude == pytest.approx(1200, abs=0.5)


@pytest.mark.parametrize("name", WITHOUT)
def test_none_where_libraw_reads_none(name):
    processor = opened(name)
    assert embedded.read_lens(processor) == embedded.Lens(None, None, None, None, None)
    assert embedded.read_position(processor) is None


@pytest.mark.parametrize(
    "call",
    [
        _native.unpack_thumb,
        _native.preview_record,
        _native.make_mem_thumb,
        _native.lens,
        _native.position,
        _native.catalogue_values,
    ],
)
@pytest.mark.parametrize(
    "given, message",
    [
        (zub_libraw.LibRaw.__new__(zub_libraw.LibRaw), r"LibRaw.__init__\(\) must be called"),
        (None, "expected a zub_libraw.LibRaw, not NoneType"),
        (zub_libraw.libraw_data_t(), "expected a zub_libraw.LibRaw, not .*libraw_data_t"),
    ],
)
def test_refuses_what_is_no_processor(call, given, message):
    with pytest.raises(TypeError, match=message):
        call(given)


# Every sample, of every layout: Bayer, X-Trans, none, the S5Pro's SuperCCD, the
# QuickTake's and the DC50's; and fixtures, one with a text that is not UTF-8.
SAMPLES = sorted(p.name for p in RAWSAMPLES.glob("*.*") if p.suffix != ".md") or ["none"]


def through_the_module(processor: zub_libraw.LibRaw) -> dict:
    """What catalogue_values holds, read a property at a time through the module."""
    data = processor.imgdata
    idata, sizes, color, other = data.idata, data.sizes, data.color, data.other
    taken = capture_time(other)
    baseline = color.dng_levels.baseline_exposure

    def text(record, name):  # str where UTF-8, its bytes where not
        read = read_text(record, name)
        return read.shown if read.utf8 else read.raw

    return {
        "camera": tuple(text(idata, name) for name in TEXT_FIELDS),
        "cdesc": text(idata, "cdesc"),
        "artist": text(other, "artist"),
        "desc": text(other, "desc"),
        "taken": (taken.text, taken.epoch),
        "exposure": tuple(getattr(other, name) or None for name in EXPOSURE_FIELDS),
        "sizes": tuple(getattr(sizes, name) for name in SIZE_FIELDS),
        "filters": idata.filters,
        "cam_mul": tuple(color.cam_mul.tolist()),
        "rgb_cam": tuple(map(tuple, color.rgb_cam.tolist())),
        "baseline_exposure": None if baseline == -999 else baseline,
        "levels": (color.black, color.maximum, color.data_maximum, color.raw_bps),
    }


EXPOSURE_FIELDS = ("iso_speed", "shutter", "aperture", "focal_len")
SIZE_FIELDS = ("raw_width", "raw_height", "width", "height", "left_margin", "top_margin")
SIZE_FIELDS += ("iwidth", "iheight", "pixel_aspect", "flip")
TEXT_FIELDS = ("make", "model", "normalized_make", "normalized_model", "software")


@pytest.mark.parametrize("name", [*SAMPLES, "xtrans", "bayer", "non-UTF-8"])
def test_catalogue_values_are_what_the_module_reads(name, xtrans, dng16, tmp_path):
    if name == "xtrans":
        path = xtrans[0]
    elif name == "bayer":
        path = dng16[0]
    elif name == "non-UTF-8":
        path = write_dng(tmp_path / "x.dng", np.zeros((40, 64), np.uint16), artist="Rene Zub")
        path.write_bytes(path.read_bytes().replace(b"Rene Zub", b"Ren\xe9 Zub"))
    else:
        path = rawsample(name)
    processor = zub_libraw.LibRaw()
    if processor.open_file(str(path)) != 0:
        pytest.skip(f"LibRaw does not open {name}: no values to read")
    values = _native.catalogue_values(processor)
    cdesc = read_text(processor.imgdata.idata, "cdesc").shown
    tile = tile_letters(values.pop("tile"), cdesc)
    assert tile == filter_tile(colour_table(processor), cdesc)
    assert values == through_the_module(processor)
    if name in ("xtrans", "bayer"):
        assert len(tile) == (6 if name == "xtrans" else 2)


def test_a_processor_with_no_file_has_nothing():
    processor = zub_libraw.LibRaw()
    assert _native.unpack_thumb(processor) == OUT_OF_ORDER
    assert _native.make_mem_thumb(processor) == (NO_THUMBNAIL, b"")
    assert embedded.read_position(processor) is None
    with pytest.raises(LibRawFailure, match="unpack_thumb: -4 "):
        embedded.read_preview(processor)


def test_mem_thumb_before_unpack_thumb_is_out_of_order():
    assert _native.make_mem_thumb(opened("canon_powershot_g2.crw")) == (OUT_OF_ORDER, b"")


def test_thumbnail_record_follows_the_file_opened_last():
    processor = opened("sony_slt_a55_truncated.arw")
    assert _native.unpack_thumb(processor) == 0
    assert processor.open_file(str(rawsample("kodak_dc50.kdc"))) == 0
    assert _native.unpack_thumb(processor) == 0
    record = _native.preview_record(processor)
    assert (record.format, record.width, record.height, record.colors, record.length) == (
        _native.THUMBNAIL_BITMAP,
        96,
        64,
        3,
        96 * 64 * 3,
    )
    preview = embedded.read_preview(processor)  # unpacked already: the same preview
    assert embedded.read_preview(processor) == preview
    assert preview == embedded.Preview(embedded.BITMAP, 96, 64, 3, preview.data)
    assert len(preview.data) == 96 * 64 * 3


def test_added_exif_block_names_the_gps_references():
    # LibRaw 0.20.2 fills these two entries from the stack; the native part mends them.
    preview = embedded.read_preview(opened("sony_slt_a55_truncated.arw"))
    with Image.open(io.BytesIO(preview.data)) as image:
        gps = image.getexif().get_ifd(0x8825)
    assert (gps[1], gps[3]) == ("N", "E")


def test_unpack_thumb_refused_while_the_raw_image_is_exported():
    # The D70's preview is damaged: LibRaw 0.20.2 frees everything it read, raw image
    # included; 0.21 and 0.22 find no thumbnail in it. The refusal holds on either.
    processor = opened("nikon_d70_stripped.nef")
    assert processor.unpack() == 0
    view = np.asarray(processor.imgdata.rawdata)
    kept = view.copy()
    with pytest.raises(BufferError, match="release the memoryview or array first"):
        _native.unpack_thumb(processor)
    assert np.array_equal(view, kept)
    del view
    assert _native.unpack_thumb(processor) == (
        IO_ERROR if libraw_version() < (0, 21, 0) else NO_THUMBNAIL
    )


def test_stub_names_what_the_extension_has():
    import ast
    import pathlib

    stub = pathlib.Path(embedded.__file__).with_name("_native.pyi")
    tree = ast.parse(stub.read_text())
    declared = {
        node.name if not isinstance(node, ast.AnnAssign) else node.target.id
        for node in tree.body
        if isinstance(node, (ast.FunctionDef, ast.ClassDef, ast.AnnAssign))
    }
    members = {
        node.name: {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }
    assert declared == {name for name in dir(_native) if not name.startswith("_")}
    for name, properties in members.items():
        runtime = getattr(_native, name)
        assert properties == {p for p in dir(runtime) if not p.startswith("_")}
