"""The pipeline against LibRaw's own: dcraw_emu with the same choices, 16-bit linear sRGB.

dcraw_emu -4 -T -o 1 writes linear 16-bit sRGB as a TIFF; -h is the half size of
preview, -q 0 the bilinear demosaic of develop; -w the as-shot white balance (with
LibRaw's automatic fallback when the file has none), -r the given multipliers, and
neither of them its daylight multipliers.

Two values LibRaw uses are in no record, and are found another way:
- the black level of each colour (cblack), which LibRaw measures on the masked border
  during unpack (the Canon EOS D30 here): measured again on the rectangles of sizes.mask;
- the daylight multipliers (pre_mul), which LibRaw derives from a colour matrix: for a
  DNG from the file's own (read with tifffile); for other files from LibRaw's table of
  cameras, so daylight is refused there.
With them every file agrees with dcraw_emu up to LibRaw's integer rounding.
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
MAX_MAD, MIN_PSNR = 0.01, 80.0  # per cent of full scale, dB; the issue asks for 0.5 and 40
WHITE_BALANCES = {
    "as-shot": ["-w"],
    "daylight": [],
    "none": ["-r", "1", "1", "1", "1"],
    (1.5, 1.0, 2.5, 1.2): ["-r", "1.5", "1", "2.5", "1.2"],
}
DNG_SAMPLES = ["canon_eos_550d_magiclantern.dng"]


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
    choice = pipeline.dng_daylight(str(source)) if wb == "daylight" else wb
    assert choice is not None
    ours = pipeline.encode(
        pipeline.render(pipeline.Unpacked.of_processor(processor), half=half, choice=choice),
        16,
        linear=True,
    ).astype(np.float64)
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
    assert mad <= MAX_MAD and psnr >= MIN_PSNR, (name, mad, psnr)


@pytest.mark.parametrize("half", [True, False], ids=["preview", "develop"])
@pytest.mark.parametrize("name", BAYER_SAMPLES)
def test_real_samples_agree_with_dcraw_emu(dcraw_emu, tmp_path, name, half):
    check(name, *agreement(rawsample(name), tmp_path, half, "as-shot"))


@pytest.mark.parametrize("wb", [wb for wb in WHITE_BALANCES if wb != "daylight"], ids=str)
@pytest.mark.parametrize(
    "name", ["canon_powershot_g2.crw", "canon_eos_d30.crw", "kodak_dc120_8bit.kdc"]
)
def test_white_balance_choices_agree_with_dcraw_emu(dcraw_emu, tmp_path, name, wb):
    check(name, *agreement(rawsample(name), tmp_path, True, wb))


@pytest.mark.parametrize("half", [True, False], ids=["preview", "develop"])
@pytest.mark.parametrize("name", DNG_SAMPLES)
def test_daylight_of_a_dng_agrees_with_dcraw_emu(dcraw_emu, tmp_path, name, half):
    check(name, *agreement(rawsample(name), tmp_path, half, "daylight"))


@pytest.mark.parametrize("wb", list(WHITE_BALANCES), ids=str)
@pytest.mark.parametrize("half", [True, False], ids=["preview", "develop"])
def test_fixtures_agree_with_dcraw_emu(dcraw_emu, tmp_path, half, wb):
    for label, path in fixtures(tmp_path).items():
        check(label, *agreement(path, tmp_path, half, wb))


def test_daylight_is_refused_without_a_dng_colour_matrix(tmp_path):
    source = rawsample("canon_powershot_g2.crw")
    assert pipeline.dng_daylight(str(source)) is None
    processor = open_raw(source)
    unpack(processor)
    with pytest.raises(pipeline.NotRenderable, match=r"daylight multipliers \(pre_mul\) are in no"):
        pipeline.render(
            pipeline.Unpacked.of_processor(processor),
            half=True,
            choice=pipeline.parse_white_balance("daylight"),
        )


@pytest.mark.parametrize("wb", ["sunny", "1,1,1", "0,1,1,1", "a,b,c,d", "1,1,1,inf"])
def test_refuses_white_balances_that_mean_nothing(wb):
    with pytest.raises(ValueError, match="give as-shot, daylight, none or four positive"):
        pipeline.parse_white_balance(wb)


@pytest.mark.parametrize("half", [True, False], ids=["preview", "develop"])
@pytest.mark.parametrize(
    "name",
    [
        "canon_eos_d30.crw",  # black per colour from the masked border
        "kodak_dc120_8bit.kdc",  # 8-bit, pixels stretched square
        "canon_eos_550d_magiclantern.dng",  # margins
    ],
)
def test_values_from_a_reader_give_the_processors_picture(name, half):
    from zub_libraw_tools.reader import IsolatedReader

    source = rawsample(name)
    with IsolatedReader(1) as reader:
        raw = reader.read(source, unpack=True, image=True, check=True)
    processor = open_raw(source)
    unpack(processor)
    np.testing.assert_array_equal(
        pipeline.render(
            pipeline.Unpacked.of_records(raw.unpacked, raw.colours, raw.image), half=half
        ),
        pipeline.render(pipeline.Unpacked.of_processor(processor), half=half),
    )
