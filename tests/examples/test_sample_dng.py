"""The DNG writer, checked against LibRaw's own command-line tools."""

import io
import os
import pathlib
import re
import subprocess

import numpy as np
import pytest
import tifffile
from PIL import Image
from support import libraw_tool

from zub_libraw_tools.chart import chart_mosaic, chart_preview
from zub_libraw_tools.dng import XTRANS_CFA, write_dng
from zub_libraw_tools.sample import builtin_sample

TOOLS = ("raw-identify", "unprocessed_raw", "rawtextdump")
# LibRaw turns DateTime into time_t with mktime; a fixed zone keeps that exact.
ENV = dict(os.environ, TZ="UTC")

CASES = [
    pytest.param(
        (30, 46),
        dict(
            bits=16,
            cfa="RGGB",
            make="Zub",
            model="Bayer Sixteen",
            iso=200,
            exposure=(1, 250),
            fnumber=(28, 10),
            focal_length=(50, 1),
            datetime="2024:01:02 03:04:05",
            black=64,
            orientation=1,
            artist="Ann",
        ),
        {
            "Camera": "Zub Bayer Sixteen",
            "ISO speed": "200",
            "Shutter": "1/250.0",
            "Aperture": "f/2.8",
            "Focal length": "50.0 mm",
            "Timestamp": "Tue Jan  2 03:04:05 2024",
            "black": "64",
            "Image flip": "0",
            "Owner": "Ann",
        },
        id="rggb16",
    ),
    pytest.param(
        (25, 33),
        dict(
            bits=8,
            cfa="GRBG",
            make="Acme",
            model="Eight",
            iso=1600,
            exposure=(1, 60),
            fnumber=(56, 10),
            focal_length=(35, 2),
            datetime="2019:12:31 23:59:58",
            black=3,
            orientation=8,
        ),
        {
            "Camera": "Acme Eight",
            "ISO speed": "1600",
            "Shutter": "1/60.0",
            "Aperture": "f/5.6",
            "Focal length": "17.5 mm",
            "Timestamp": "Tue Dec 31 23:59:58 2019",
            "black": "3",
            "Image flip": "5",
        },
        id="grbg8",
    ),
    pytest.param(
        (36, 48),
        dict(
            bits=16,
            cfa=XTRANS_CFA,
            make="Zub",
            model="Trans",
            iso=50,
            exposure=(2, 1),
            fnumber=(8, 1),
            focal_length=(23, 1),
            datetime="2023:07:04 12:00:00",
            black=16,
            orientation=6,
        ),
        {
            "Camera": "Zub Trans",
            "ISO speed": "50",
            "Shutter": "2.0 sec",
            "Aperture": "f/8.0",
            "Focal length": "23.0 mm",
            "Timestamp": "Tue Jul  4 12:00:00 2023",
            "black": "16",
            "Image flip": "6",
        },
        id="xtrans",
    ),
]


@pytest.fixture
def tools():
    for tool in TOOLS:
        libraw_tool(tool)  # skips when the linked LibRaw's build has not got it


def run(tool, *args):
    # The tools exit 0 even when LibRaw fails, so callers inspect the output.
    proc = subprocess.run(
        [libraw_tool(tool), *args], capture_output=True, text=True, env=ENV, check=False
    )
    return proc.stdout + proc.stderr


def identify(path):
    """Top-level `key: value` lines of `raw-identify -v` (EXIF and makernote lines are indented)."""
    out = run("raw-identify", "-v", str(path))
    fields = {}
    for line in out.splitlines():
        key, sep, value = line.partition(":")
        if sep and not line.startswith("\t"):
            fields.setdefault(key.strip(), value.strip())
    if "Camera" in fields:  # "Make Model ID: 0x0"
        fields["Camera"] = fields["Camera"].rsplit(" ID", 1)[0]
    return fields, out


def unprocessed(path):
    out = run("unprocessed_raw", str(path))
    assert "Stored to file" in out, out
    data = pathlib.Path(f"{path}.pgm").read_bytes()
    head = re.match(rb"P5\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    assert head, data[:32]
    width, height, maxval = map(int, head.groups())
    dtype = ">u2" if maxval > 255 else "u1"
    return np.frombuffer(data, dtype, width * height, head.end()).reshape(height, width)


def colour_map(path, size):
    """Colour index (R=0, G=1, B=2) of each of the top-left size x size photosites."""
    seen = np.full((size, size), -1)
    for channel in range(4):
        out = run("rawtextdump", str(path), "0", "0", str(channel), str(size), str(size))
        rows = [line.split() for line in out.splitlines() if re.match(r"\s+\d+\s", line)]
        assert len(rows) == size, out
        for row in rows:
            for col, cell in enumerate(row[1:]):
                if cell != "-":
                    assert seen[int(row[0]), col] == -1, out
                    seen[int(row[0]), col] = (
                        1 if channel == 3 else channel
                    )  # channel 3 is the second green
    return seen


@pytest.mark.parametrize("shape, kwargs, expected", CASES)
def test_libraw_reads_back_what_was_written(tools, tmp_path, shape, kwargs, expected):
    rng = np.random.default_rng(sum(shape))
    top = 2 ** kwargs["bits"] - 1
    pixels = rng.integers(0, top + 1, shape).astype(np.uint16 if kwargs["bits"] == 16 else np.uint8)
    pixels[0, 0], pixels[-1, -1] = 0, top
    path = write_dng(tmp_path / "t.dng", pixels, **kwargs)

    np.testing.assert_array_equal(unprocessed(path), pixels)

    fields, out = identify(path)
    height, width = shape
    rows = (
        [kwargs["cfa"][:2], kwargs["cfa"][2:]] if isinstance(kwargs["cfa"], str) else kwargs["cfa"]
    )
    n = len(rows)
    expected = dict(
        expected,
        **{
            "Full size": f"{width} x {height}",
            "Image size": f"{width} x {height}",
            "DNG Version": "1.4.0.0",
            # raw-identify spells out rows 0..7, columns 0..1.
            "Filter pattern": "".join(rows[(i >> 1) % n][(i & 1) % n] for i in range(16)),
        },
    )
    assert {k: fields.get(k) for k in expected} == expected, out

    want = np.array([["RGB".index(c) for c in row] for row in rows])
    np.testing.assert_array_equal(colour_map(path, 2 * n), np.tile(want, (2, 2)))


def test_builtin_sample(tools, tmp_path):
    path = builtin_sample(tmp_path / "sample.dng")
    fields, out = identify(path)
    assert {
        k: fields.get(k) for k in ("Camera", "Image size", "Filter pattern", "black", "Owner")
    } == {
        "Camera": "Zub Synthetic Chart",
        "Image size": "256 x 192",
        "Filter pattern": "RGGB" * 4,
        "black": "64",
        "Owner": "zub_libraw",
    }, out
    raw = unprocessed(path)
    assert raw.shape == (192, 256)
    assert 64 <= raw.min() and raw.max() <= 4095
    assert len(np.unique(raw)) > 12  # patches differ per channel, not one flat value


def chart_jpeg() -> bytes:
    out = io.BytesIO()
    Image.fromarray(chart_preview()[:45, :70]).save(out, "JPEG")  # not whole MCUs
    return out.getvalue()


@pytest.mark.parametrize("kind", ["rgb", "jpeg"])
def test_libraw_extracts_the_preview_as_written(tools, tmp_path, kind):
    preview = chart_preview() if kind == "rgb" else chart_jpeg()
    path = write_dng(tmp_path / "p.dng", chart_mosaic(), preview=preview)
    run("simple_dcraw", "-e", str(path))
    if kind == "jpeg":  # LibRaw puts an Exif block of its own after the start marker
        extracted = pathlib.Path(f"{path}.thumb.jpg").read_bytes()
        assert extracted[:2] == b"\xff\xd8" and extracted.endswith(preview[2:])
    else:
        ppm = pathlib.Path(f"{path}.thumb.ppm").read_bytes()
        assert ppm == b"P6\n128 96\n255\n" + preview.tobytes()
    np.testing.assert_array_equal(unprocessed(path), chart_mosaic())
    with tifffile.TiffFile(path) as tiff:  # a reader that goes by the tags
        (page,) = tiff.pages[0].pages
        assert (page.compression, page.photometric) == ((7, 6) if kind == "jpeg" else (1, 2))


def test_a_file_cut_in_its_pixels_keeps_its_metadata(tools, tmp_path):
    # Cameras write their directories before the image data, so a cut file still opens.
    whole = write_dng(tmp_path / "whole.dng", np.full((40, 64), 900, np.uint16), iso=640)
    cut = tmp_path / "cut.dng"
    cut.write_bytes(whole.read_bytes()[: whole.stat().st_size - 100])
    fields, out = identify(cut)
    assert (fields.get("ISO speed"), fields.get("Timestamp")) == (
        "640",
        "Tue Jan  2 03:04:05 2024",
    ), out
    assert "Stored to file" not in run("unprocessed_raw", str(cut))


@pytest.mark.parametrize(
    "pixels, kwargs",
    [
        (np.zeros((30, 30, 1), np.uint16), {}),
        (np.full((30, 30), 256), {"bits": 8}),
        (np.zeros((30, 30), np.uint16), {"bits": 12}),
        (np.zeros((30, 30), np.uint16), {"cfa": "RGBX"}),
        (np.zeros((30, 30), np.uint16), {"cfa": ["RGBRGB"] * 5}),
        (np.zeros((30, 30)), {}),
        (np.zeros((30, 30), np.uint16), {"preview": np.zeros((8, 8, 3), np.uint16)}),
        (np.zeros((30, 30), np.uint16), {"preview": b"\xff\xd8 not a JPEG"}),
        (np.zeros((30, 30), np.uint16), {"datetime": "2024-01-02"}),
        (np.zeros((30, 30), np.uint16), {"make": "Z\u00fcrich"}),
        (np.zeros((30, 30), np.uint16), {"exposure": (1, 0)}),
        (np.zeros((30, 30), np.uint16), {"color_matrix": ((1, 0), (0, 1))}),
    ],
)
def test_rejects_bad_input(tmp_path, pixels, kwargs):
    with pytest.raises(ValueError):
        write_dng(tmp_path / "bad.dng", pixels, **kwargs)
    assert not (tmp_path / "bad.dng").exists()
