"""The pipeline against LibRaw's own: dcraw_emu with the same choices, 16-bit linear sRGB.

dcraw_emu -4 -T -o 1 writes linear 16-bit sRGB as a TIFF; -h is the half size of
preview, -q 0 the bilinear demosaic of develop; -w the as-shot white balance (with
LibRaw's automatic fallback when the file has none), -r the given multipliers.
"""

from __future__ import annotations

import shutil
import subprocess

import numpy as np
import pytest
import tifffile
from conftest import known_pixels, rawsample
from sample_dng import write_dng
from tools_support import chart

from zub_libraw_tools import pipeline
from zub_libraw_tools.core import open_raw, unpack

# Bayer samples whose unpacked pixels are defined. Not here: sony_slt_a55_truncated.arw
# (its pixels depend on what the process decoded before), fujifilm_s5pro_stripped.raf
# (unpack fails) and the linear DNGs (no mosaic).
BAYER_SAMPLES = [
    "apple_quicktake100.qtk",
    "canon_eos_550d_magiclantern.dng",
    "canon_eos_d30.crw",
    "canon_powershot_g2.crw",
    "kodak_dc120_8bit.kdc",
    "kodak_dc50.kdc",
    "nikon_d70_stripped.nef",
]
# Where LibRaw uses a value no record carries, agreement is only as close as the issue asks.
NOT_IN_RECORDS = {
    # Its black differs per colour (cblack[], measured on the masked border during unpack);
    # the records carry only the common part, black.
    "canon_eos_d30.crw": "per-channel black",
}
MAX_MAD, MIN_PSNR = 0.5, 40.0  # per cent of full scale, dB: what LibRaw's tools must be within
EXACT_MAD, EXACT_PSNR = 0.01, 80.0  # the rest differs only by LibRaw's integer rounding
WHITE_BALANCES = {
    "as-shot": ["-w"],
    "none": ["-r", "1", "1", "1", "1"],
    (1.5, 1.0, 2.5, 1.2): ["-r", "1.5", "1", "2.5", "1.2"],
}


@pytest.fixture(scope="module")
def dcraw_emu():
    if not shutil.which("dcraw_emu"):
        pytest.skip("dcraw_emu (libraw-bin) is not installed")


def fixtures(folder) -> dict[str, object]:
    pixels16 = known_pixels(40, 64, 16)
    return {
        "builtin chart": chart(folder / "chart.dng"),
        "chart, turned a quarter": chart(folder / "turned.dng", orientation=6),
        "16-bit RGGB, black 1000": write_dng(folder / "b16.dng", pixels16, black=1000),
        "8-bit GRBG, odd size, flipped": write_dng(
            folder / "b8.dng", known_pixels(41, 63, 8), bits=8, cfa="GRBG", orientation=8, black=3
        ),
    }


def agreement(source, tmp_path, half: bool, wb) -> tuple[float, float]:
    """(mean absolute difference in per cent of full scale, PSNR in dB) of our output
    against dcraw_emu's."""
    processor = open_raw(source)
    unpack(processor)
    ours = pipeline.to_levels(pipeline.render(processor, half=half, choice=wb), 16).astype(
        np.float64
    )
    out = tmp_path / "dcraw_emu.tiff"
    subprocess.run(
        [
            "dcraw_emu",
            "-4",
            "-T",
            "-o",
            "1",
            *(["-h"] if half else ["-q", "0"]),
            *WHITE_BALANCES[wb],
            "-Z",
            str(out),
            str(source),
        ],
        check=True,
        capture_output=True,
    )
    theirs = tifffile.imread(out)
    assert ours.shape == theirs.shape
    difference = ours - theirs
    mad = float(np.abs(difference).mean()) / 65535 * 100
    psnr = 10 * np.log10(65535**2 / max(float(np.mean(difference**2)), 1e-12))
    return mad, psnr


def check(name: str, mad: float, psnr: float) -> None:
    limits = (MAX_MAD, MIN_PSNR) if name in NOT_IN_RECORDS else (EXACT_MAD, EXACT_PSNR)
    assert mad <= limits[0] and psnr >= limits[1], (name, mad, psnr)


@pytest.mark.parametrize("half", [True, False], ids=["preview", "develop"])
@pytest.mark.parametrize("name", BAYER_SAMPLES)
def test_real_samples_agree_with_dcraw_emu(dcraw_emu, tmp_path, name, half):
    check(name, *agreement(rawsample(name), tmp_path, half, "as-shot"))


@pytest.mark.parametrize("wb", list(WHITE_BALANCES), ids=str)
@pytest.mark.parametrize(
    "name", ["canon_powershot_g2.crw", "canon_eos_d30.crw", "kodak_dc120_8bit.kdc"]
)
def test_white_balance_choices_agree_with_dcraw_emu(dcraw_emu, tmp_path, name, wb):
    check(name, *agreement(rawsample(name), tmp_path, True, wb))


@pytest.mark.parametrize("wb", list(WHITE_BALANCES), ids=str)
@pytest.mark.parametrize("half", [True, False], ids=["preview", "develop"])
def test_fixtures_agree_with_dcraw_emu(dcraw_emu, tmp_path, half, wb):
    for label, path in fixtures(tmp_path).items():
        check(label, *agreement(path, tmp_path, half, wb))


def test_daylight_is_refused_for_lack_of_its_multipliers(tmp_path):
    processor = open_raw(chart(tmp_path / "chart.dng"))
    unpack(processor)
    with pytest.raises(
        pipeline.NotRenderable, match=r"daylight multipliers \(pre_mul\) are in no record"
    ):
        pipeline.render(processor, half=True, choice=pipeline.parse_white_balance("daylight"))


@pytest.mark.parametrize("wb", ["sunny", "1,1,1", "0,1,1,1", "a,b,c,d", "1,1,1,inf"])
def test_refuses_white_balances_that_mean_nothing(wb):
    with pytest.raises(ValueError, match="give as-shot, daylight, none or four positive"):
        pipeline.parse_white_balance(wb)
