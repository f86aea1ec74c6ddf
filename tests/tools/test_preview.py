"""`zub-raw preview`: half size, the chart's colours, flips, X-Trans blocks."""

from __future__ import annotations

import numpy as np
import pytest
from conftest import rawsample
from PIL import Image
from sample_dng import CHART_SIZE, XTRANS_CFA
from tools_support import chart, patch_errors, zub_raw


def preview(capsys, tmp_path, *source: object) -> np.ndarray:
    out = tmp_path / "preview.png"
    status, stdout, stderr = zub_raw(capsys, "preview", *source, "-o", out)
    assert status == 0, stderr
    assert stdout.startswith(f"wrote {out} (")
    with Image.open(out) as image:
        assert image.mode == "RGB"
        return np.asarray(image)


def test_builtin_chart_in_its_srgb_colours(capsys, tmp_path):
    picture = preview(capsys, tmp_path)
    assert picture.shape == (CHART_SIZE[0] // 2, CHART_SIZE[1] // 2, 3)
    assert patch_errors(picture, 2) <= 2


def test_xtrans_chart_in_6x6_blocks(capsys, tmp_path):
    picture = preview(capsys, tmp_path, chart(tmp_path / "xtrans.dng", cfa=XTRANS_CFA))
    assert picture.shape == (CHART_SIZE[0] // 6, CHART_SIZE[1] // 6, 3)
    assert patch_errors(picture, 6) <= 2


@pytest.mark.parametrize(
    "orientation, turn",
    [
        (3, lambda p: p[::-1, ::-1]),  # upside down
        (6, lambda p: np.rot90(p, -1)),  # a quarter clockwise
        (8, lambda p: np.rot90(p, 1)),  # a quarter counter-clockwise
    ],
)
def test_flip_turns_the_picture(capsys, tmp_path, orientation, turn):
    upright = preview(capsys, tmp_path)
    turned = preview(capsys, tmp_path, chart(tmp_path / "turned.dng", orientation=orientation))
    np.testing.assert_array_equal(turned, turn(upright))


@pytest.mark.parametrize(
    "sample, shape",
    [
        ("canon_powershot_g2.crw", (860, 1156)),
        ("kodak_dc120_8bit.kdc", (488, 651)),  # pixels 1.53 times as wide as tall, stretched square
    ],
)
def test_real_samples(capsys, tmp_path, sample, shape):
    picture = preview(capsys, tmp_path, rawsample(sample))
    assert picture.shape == (*shape, 3)
    assert picture.std() > 10
