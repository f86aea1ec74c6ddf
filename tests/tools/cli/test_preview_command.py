"""`zub-raw preview`: develop's call with half_size, dcraw_emu -h's pixels, upright."""

from __future__ import annotations

import numpy as np
import pytest
from develop_support import dcraw_emu
from PIL import Image
from support import rawsample
from tools_support import chart, zub_raw

from zub_libraw_tools.chart import CHART_SIZE
from zub_libraw_tools.dng import XTRANS_CFA


def preview(capsys, tmp_path, *args: object) -> np.ndarray:
    out = tmp_path / "preview.png"
    status, stdout, stderr = zub_raw(capsys, "preview", *args, "-o", out)
    assert status == 0, stderr
    assert stdout.startswith(f"wrote {out} (")
    with Image.open(out) as image:
        assert image.mode == "RGB"
        return np.asarray(image)


@pytest.mark.parametrize(
    "source, args, flags",
    [
        ("chart", [], ["-w", "-h"]),
        ("xtrans", ["--colour-space", "adobe"], ["-w", "-h", "-o", "2"]),
        (
            "canon_powershot_g2.crw",
            ["-H", "3", "--exposure", "0.5"],
            ["-w", "-h", "-H", "3", "-aexpo", "1.4142135623730951", "0"],
        ),
        ("kodak_dc120_8bit.kdc", [], ["-w", "-h"]),  # non-square pixels, stretched
    ],
)
def test_dcraw_emu_s_half_size_pixels(capsys, tmp_path, source, args, flags):
    if source == "chart":
        path = chart(tmp_path / "chart.dng")
    elif source == "xtrans":
        path = chart(tmp_path / "xtrans.dng", cfa=XTRANS_CFA)
    else:
        path = rawsample(source)
    picture = preview(capsys, tmp_path, path, *args)
    np.testing.assert_array_equal(picture, dcraw_emu(path, flags, tmp_path).pixels)


@pytest.mark.parametrize(
    "orientation, turn",
    [
        (3, lambda p: p[::-1, ::-1]),  # upside down
        (6, lambda p: np.rot90(p, -1)),  # a quarter clockwise
        (8, lambda p: np.rot90(p, 1)),  # a quarter counter-clockwise
    ],
)
def test_the_file_s_orientation_is_applied(capsys, tmp_path, orientation, turn):
    upright = preview(capsys, tmp_path)
    assert upright.shape == (CHART_SIZE[0] // 2, CHART_SIZE[1] // 2, 3)
    turned = preview(capsys, tmp_path, chart(tmp_path / "turned.dng", orientation=orientation))
    np.testing.assert_array_equal(turned, turn(upright))
