"""`zub-raw develop`: full size, the chart's colours, 16-bit and linear TIFF, demosaic choices."""

from __future__ import annotations

import numpy as np
import pytest
import tifffile
from PIL import Image
from sample_dng import CHART_SIZE
from tools_support import chart, patch_errors, zub_raw
from zub_libraw_tools.pipeline import srgb_curve


def develop(capsys, tmp_path, *args: object, out_name: str = "developed.png") -> np.ndarray:
    out = tmp_path / out_name
    status, _, stderr = zub_raw(capsys, "develop", *args, "-o", out)
    assert status == 0, stderr
    if out.suffix == ".png":
        with Image.open(out) as image:
            return np.asarray(image)
    return tifffile.imread(out)


def test_builtin_chart_in_its_srgb_colours(capsys, tmp_path):
    picture = develop(capsys, tmp_path)
    assert picture.shape == (*CHART_SIZE, 3) and picture.dtype == np.uint8
    assert patch_errors(picture, 1) <= 2


def test_tiff_is_16_bit_and_linear_is_the_curve_undone(capsys, tmp_path):
    curved = develop(capsys, tmp_path, out_name="c.tiff")
    linear = develop(capsys, tmp_path, "--linear", out_name="l.tiff")
    assert curved.dtype == linear.dtype == np.uint16 and curved.shape == (*CHART_SIZE, 3)
    np.testing.assert_array_equal(curved, np.round(srgb_curve(linear / 65535) * 65535))
    assert patch_errors((curved / 257).round(), 1) <= 2


@pytest.mark.parametrize(
    "wb, gains",
    [
        ("none", (0.5, 1.0, 0.7)),  # the chart's greys keep the camera's tint
        ("2,1,1.4285714,1", (1.0, 1.0, 1.0)),  # the as-shot multipliers given by hand
    ],
)
def test_white_balance_choices(capsys, tmp_path, wb, gains):
    linear = develop(capsys, tmp_path, "--linear", "--wb", wb, out_name="l.tiff").astype(float)
    grey = linear[155:180, 140:160].reshape(-1, 3).mean(axis=0)  # the middle grey patch
    camera = np.linalg.solve(chart_rgb_cam(capsys, tmp_path), grey)
    np.testing.assert_allclose(camera / camera[1], gains, rtol=0.02)


def chart_rgb_cam(capsys, tmp_path) -> np.ndarray:
    from zub_libraw_tools.core import open_raw

    return open_raw(chart(tmp_path / "c.dng")).imgdata.color.rgb_cam[:, :3].astype(float)


@pytest.mark.parametrize("method", ["malvar2004", "menon2007"])
def test_library_demosaic_keeps_the_chart(capsys, tmp_path, method):
    pytest.importorskip("colour_demosaicing")
    picture = develop(capsys, tmp_path, "--demosaic", method)
    assert patch_errors(picture, 1, margin=4) <= 2  # they sharpen edges, a few pixels deep
