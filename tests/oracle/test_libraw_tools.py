"""Every real sample, read by the module and by LibRaw's own tools (raw-identify, unprocessed_raw)
of the LibRaw the module runs on.

Each value is compared at the stage the tool reads it: raw-identify prints what
open_file found, so the module is read right after open_file too (black and maximum
change during unpack); unprocessed_raw writes the raw image after unpack. The
tools exit 0 even when LibRaw fails, so their messages are read instead.
"""

from __future__ import annotations

import ctypes
import datetime
import os
import re
import subprocess

import numpy as np
import pytest
from support import (
    RAWSAMPLES,
    RAWSAMPLES_RECENT,
    libraw_tool,
    libraw_version,
    linked_libraw,
    rawsample,
)

import zub_libraw

SAMPLES = [
    "apple_iphone12pro_proraw_stripped.dng",
    "apple_quicktake100.qtk",
    "canon_eos_550d_magiclantern.dng",
    "canon_eos_d30.crw",
    "canon_powershot_g2.crw",
    "fujifilm_s5pro_stripped.raf",
    "fujifilm_xh1_linear_lossy.dng",
    "gopro_hero7_black.gpr",
    "kodak_dc120_8bit.kdc",
    "kodak_dc50.kdc",
    "leica_m10_truncated.dng",
    "nikon_d70_stripped.nef",
    "sigma_dp2_stripped.x3f",
    "sony_slt_a55_truncated.arw",
]
NOT_OPENED = {"gopro_hero7_black.gpr", "leica_m10_truncated.dng", "sigma_dp2_stripped.x3f"}
SUPERCCD = "fujifilm_s5pro_stripped.raf"
# Its pixel values depend on what the process did before (a file cut after its previews).
UNDEFINED_PIXELS = {"sony_slt_a55_truncated.arw"}
IDENTIFY_KEYS = [
    "Camera",
    "Normalized Make/Model",
    "ISO speed",
    "Shutter",
    "Aperture",
    "Focal length",
    "Timestamp",
    "Full size",
    "Image size",
    "Output size",
    "Image flip",
    "Filter pattern",
    "black",
    "Baseline exposure",
    "Camera2RGB matrix",
]
# What raw-identify derives from LibRaw state that the module does not expose.
NOT_EXPOSED = {
    # SuperCCD: the 45-degree output size and COLOR's cell mapping use LibRaw's internal fuji_width.
    SUPERCCD: {"Output size", "Filter pattern"},
}
# black and maximum as open_file and as unpack leave them (measured with LibRaw itself).
UNPACK_CHANGES = {
    "canon_powershot_g2.crw": ((0, 4095), (32, 1023)),
    "canon_eos_d30.crw": ((0, 4095), (127, 4095)),
    "kodak_dc50.kdc": ((0, 255), (0, 16383)),
    "apple_quicktake100.qtk": ((0, 4095), (0, 1023)),
}
# The parsers expect the tools' messages and dates in the C locale.
ENV = dict(os.environ, LC_ALL="C")


def run(tool, *args, cwd=None) -> str:
    proc = subprocess.run(
        [libraw_tool(tool), *args], capture_output=True, env=ENV, cwd=cwd, check=False
    )
    return (proc.stdout + proc.stderr).decode("utf-8", "replace")


def strerror(code: int) -> str:
    """LibRaw's own message for a return code, as the tools print it."""
    library = ctypes.CDLL(str(linked_libraw()))
    library.libraw_strerror.restype = ctypes.c_char_p
    library.libraw_strerror.argtypes = [ctypes.c_int]
    return library.libraw_strerror(code).decode()


def failure(out: str, verb: str) -> str | None:
    match = re.search(rf"^Cannot {verb} .*: (.+)$", out, re.M)
    return match.group(1).strip() if match else None


def fc(filters: int, row: int, col: int) -> int:
    """LibRaw's FC(): a cell's colour in a filters mask, 2 bits per cell of 8 rows by 2 columns."""
    return filters >> ((((row << 1) & 14) | (col & 1)) << 1) & 3


def opened(name: str) -> tuple[zub_libraw.LibRaw, int]:
    processor = zub_libraw.LibRaw()
    return processor, processor.open_file(str(rawsample(name)))


# raw-identify -v


def identify_fields(out: str) -> dict[str, object]:
    """The compared values as raw-identify -v prints them, in the module's formats where not."""
    lines = out.splitlines()
    printed: dict[str, str] = {}
    for line in lines:
        key, sep, value = line.partition(":")
        if sep and not line.startswith(("\t", " ")):
            printed.setdefault(key.strip(), value.strip())
    fields: dict[str, object] = {key: printed.get(key) for key in IDENTIFY_KEYS}
    fields["Camera"] = printed["Camera"].rsplit(" ID:", 1)[0]
    normalized = printed["Normalized Make/Model"]
    fields["Normalized Make/Model"] = normalized[: normalized.rindex("=") + 1]
    fields["Timestamp"] = datetime.datetime.strptime(
        printed["Timestamp"], "%a %b %d %H:%M:%S %Y"
    ).strftime("%Y:%m:%d %H:%M:%S")
    head = next(i for i, line in enumerate(lines) if line.startswith("Camera2RGB matrix"))
    fields["Camera2RGB matrix"] = [line.split() for line in lines[head + 1 : head + 4]]
    return fields


def shutter_text(shutter: float) -> str:
    value = np.float32(shutter)
    if 0 < value < 1:
        return f"1/{float(np.float32(1) / value):.1f}"  # raw-identify divides in single precision
    return f"{float(value):.1f} sec" if value >= 1 else "negative value"


def output_size(sizes: zub_libraw.RawImageSizes) -> str:
    """LibRaw's output size after open: pixel aspect stretched, then turned by flip."""
    width, height = sizes.iwidth, sizes.iheight
    if sizes.pixel_aspect < 0.995:
        height = int(height / sizes.pixel_aspect + 0.5)
    if sizes.pixel_aspect > 1.005:
        width = int(width * sizes.pixel_aspect + 0.5)
    if sizes.flip & 4:
        width, height = height, width
    return f"{width} x {height}"


def color_pattern(processor: zub_libraw.LibRaw) -> str | None:
    """COLOR over a 16x16 block, in raw-identify's spelling: rows 0..7 of columns 0..1."""
    block = np.array([[processor.COLOR(r, c) for c in range(16)] for r in range(16)])
    if np.all(block == 6):  # no colour filter
        return None
    if not np.array_equal(block, np.tile(block[:8, :2], (2, 8))):
        return f"not periodic in 8 rows and 2 columns: {block.tolist()}"
    letters = processor.imgdata.idata.cdesc
    return "".join(letters[block[i >> 1, i & 1]] for i in range(16))


def module_fields(processor: zub_libraw.LibRaw) -> dict[str, object]:
    data = processor.imgdata
    idata, sizes, color, other = data.idata, data.sizes, data.color, data.other
    baseline = color.dng_levels.baseline_exposure
    return {
        "Camera": f"{idata.make} {idata.model}",
        "Normalized Make/Model": f"={idata.normalized_make}/{idata.normalized_model}=",
        "ISO speed": str(int(other.iso_speed)),
        "Shutter": shutter_text(other.shutter),
        "Aperture": f"f/{other.aperture:.1f}",
        "Focal length": f"{other.focal_len:.1f} mm",
        "Timestamp": other.timestamp,
        "Full size": f"{sizes.raw_width} x {sizes.raw_height}",
        "Image size": f"{sizes.width} x {sizes.height}",
        "Output size": output_size(sizes),
        "Image flip": str(sizes.flip),
        "Filter pattern": color_pattern(processor),
        "black": str(color.black) if color.black else None,  # printed only when set
        "Baseline exposure": f"{baseline:.3f}" if baseline > -999 else None,  # -999: no DNG value
        "Camera2RGB matrix": [[f"{v:.4f}" for v in row[:3]] for row in color.rgb_cam[:3]],
    }


@pytest.mark.parametrize("name", SAMPLES)
def test_raw_identify_agrees(name):
    processor, code = opened(name)
    out = run("raw-identify", "-v", str(rawsample(name)))
    message = failure(out, "decode")
    if message is not None:
        assert code != 0 and strerror(code) == message, out
        return
    assert code == zub_libraw.LibRaw_errors.LIBRAW_SUCCESS, out
    expected, found = identify_fields(out), module_fields(processor)
    for key in NOT_EXPOSED.get(name, ()):
        del expected[key], found[key]
    assert found == expected, out


@pytest.mark.parametrize("name", [n for n in SAMPLES if n not in NOT_OPENED])
def test_filters_mask_spells_the_printed_pattern(name):
    processor, _ = opened(name)
    printed = identify_fields(run("raw-identify", "-v", str(rawsample(name))))["Filter pattern"]
    idata = processor.imgdata.idata
    spelled = "".join(idata.cdesc[fc(idata.filters, i >> 1, i & 1)] for i in range(16))
    assert (spelled if idata.filters else None) == printed


def test_superccd_colour_follows_the_rotated_layout():
    """On SuperCCD, COLOR maps each cell of the 45-degree sensor back to the filter mask."""
    processor, _ = opened(SUPERCCD)
    filters = processor.imgdata.idata.filters
    block = [[processor.COLOR(r, c) for c in range(16)] for r in range(16)]
    # The mapping starts at LibRaw's internal fuji_width, so try each phase of the mask.
    phases = [
        k
        for k in range(8)
        if block
        == [
            [fc(filters, k + r - (c >> 1), r + ((c + 1) >> 1)) for c in range(16)]
            for r in range(16)
        ]
    ]
    assert phases
    assert block != [[fc(filters, r, c) for c in range(16)] for r in range(16)]


@pytest.mark.parametrize("name", UNPACK_CHANGES)
def test_black_and_maximum_change_during_unpack(name):
    processor, _ = opened(name)
    color = processor.imgdata.color
    at_open = (color.black, color.maximum)
    assert processor.unpack() == zub_libraw.LibRaw_errors.LIBRAW_SUCCESS
    assert (at_open, (color.black, color.maximum)) == UNPACK_CHANGES[name]


# unprocessed_raw


def read_pgm(path) -> np.ndarray:
    data = path.read_bytes()
    head = re.match(rb"P5\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    assert head, data[:32]
    width, height, maxval = map(int, head.groups())
    return np.frombuffer(data, ">u2" if maxval > 255 else "u1", width * height, head.end()).reshape(
        height, width
    )


@pytest.mark.parametrize("name", SAMPLES)
def test_unprocessed_raw_agrees(name, tmp_path):
    # The tool writes its image beside the file it reads.
    (tmp_path / name).symlink_to(rawsample(name))
    out = run("unprocessed_raw", name, cwd=tmp_path)
    processor, code = opened(name)
    message = failure(out, "open")
    if message is not None:
        assert code != 0 and strerror(code) == message, out
        return
    sizes = processor.imgdata.sizes
    printed = re.search(
        r"Image size: (\d+)x(\d+)\nRaw size: (\d+)x(\d+)\nMargins: top=(\d+), left=(\d+)", out
    )
    assert printed, out
    assert tuple(map(int, printed.groups())) == (
        sizes.width,
        sizes.height,
        sizes.raw_width,
        sizes.raw_height,
        sizes.top_margin,
        sizes.left_margin,
    )
    code = processor.unpack()
    message = failure(out, "unpack")
    if message is not None:
        assert code != 0 and strerror(code) == message, out
        return
    assert code == zub_libraw.LibRaw_errors.LIBRAW_SUCCESS, out
    if "Only Bayer-pattern RAW files supported" in out:
        assert processor.imgdata.idata.filters == 0
        return
    assert f"Stored to file {name}.pgm" in out, out
    # The tool writes the whole raw frame, margins included, so the visible area is inside it.
    written = read_pgm(tmp_path / f"{name}.pgm")
    raw = np.asarray(processor.imgdata.rawdata)
    assert raw.shape == written.shape == (sizes.raw_height, sizes.raw_width)
    if name not in UNDEFINED_PIXELS:
        np.testing.assert_array_equal(raw, written)


def test_every_sample_is_covered():
    if not RAWSAMPLES.is_dir():
        pytest.skip(f"no real samples at {RAWSAMPLES} (set ZUB_RAWSAMPLES)")
    assert sorted(p.name for p in RAWSAMPLES.iterdir() if p.name != "MANIFEST.md") == sorted(
        SAMPLES
    )


# The recent samples: what open_file and unpack return, by release. LibRaw 0.20.2 knows
# neither the EOS R6 nor the GoPro file, and unpacks the stripped EOS M50 into garbage;
# 0.21.4 opens the CR3s and refuses them at unpack, and still knows no GoPro file; 0.22.2
# opens all four and refuses the cut CR3s at unpack, and the GoPro file there too (it is
# built without the GoPro VC-5 SDK).
RECENT = {
    (0, 20): {
        "canon_eos_m50_stripped.cr3": (0, 0),
        "canon_eos_r6_stripped.cr3": (-2, None),
        "fujifilm_xh1_smart_preview_a.dng": (0, 0),
        "gopro_hero8_black.gpr": (-2, None),
    },
    (0, 21): {
        "canon_eos_m50_stripped.cr3": (0, -100009),
        "canon_eos_r6_stripped.cr3": (0, -100009),
        "fujifilm_xh1_smart_preview_a.dng": (0, 0),
        "gopro_hero8_black.gpr": (-2, None),
    },
    (0, 22): {
        "canon_eos_m50_stripped.cr3": (0, -100009),
        "canon_eos_r6_stripped.cr3": (0, -100009),
        "fujifilm_xh1_smart_preview_a.dng": (0, 0),
        "gopro_hero8_black.gpr": (0, -2),
    },
}


def recent_sample(name: str):
    path = RAWSAMPLES_RECENT / name
    if not path.is_file():
        pytest.skip(f"recent sample {name} not available (set ZUB_RAWSAMPLES_RECENT)")
    return path


@pytest.mark.parametrize("name", RECENT[0, 22])
def test_recent_samples_are_the_cameras_raw_identify_names(name):
    path = recent_sample(name)
    out = run("raw-identify", str(path))
    processor = zub_libraw.LibRaw()
    code = processor.open_file(str(path))
    message = failure(out, "decode")
    if message is not None:
        assert code != 0 and strerror(code) == message, out
        return
    idata = processor.imgdata.idata
    assert code == 0 and f"{path} is a {idata.make} {idata.model} image." in out, out


def recent_names() -> list[str]:
    if not RAWSAMPLES_RECENT.is_dir():
        return list(RECENT[0, 22])  # each skips
    return sorted(p.name for p in RAWSAMPLES_RECENT.iterdir() if p.name != "MANIFEST.md")


@pytest.mark.parametrize("name", recent_names())
def test_recent_samples_open_and_unpack_as_unprocessed_raw_says(name, tmp_path):
    (tmp_path / name).symlink_to(recent_sample(name))
    out = run("unprocessed_raw", name, cwd=tmp_path)
    processor = zub_libraw.LibRaw()
    code = processor.open_file(str(tmp_path / name))
    for verb in ("open", "unpack"):
        message = failure(out, verb)
        if message is not None:
            assert code != 0 and strerror(code) == message, out
            return
        assert code == 0, out
        code = processor.unpack()


@pytest.mark.parametrize("name", RECENT[0, 22])
def test_recent_samples_open_and_unpack_as_the_release_does(name):
    processor = zub_libraw.LibRaw()
    opened = processor.open_file(str(recent_sample(name)))
    found = (opened, processor.unpack() if opened == 0 else None)
    assert found == RECENT[libraw_version()[:2]][name]
