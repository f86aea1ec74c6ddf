"""The examples as a user runs them: identify and preview, and mypy over all of them."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

from conftest import ROOT, rawsample
from sample_dng import CHART_COLOURS, CHART_SIZE, chart_box, write_dng

EXAMPLES = ROOT / "examples"


def run_example(name: str, *args: object, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(EXAMPLES / name), *map(str, args)], cwd=cwd,
                          capture_output=True, text=True, check=False)


# identify

@pytest.mark.parametrize("sample, status, lines", [
    (None, 0, ["camera:        Zub Synthetic Chart", "visible size:  256 x 192 at left 0, top 0",
               "pattern:       RGRGRG", "black/maximum: 64 / 4095 after unpack"]),
    ("canon_powershot_g2.crw", 0, ["camera:        Canon PowerShot G2", "ISO:           50",
                                   "black/maximum: 0 / 4095 after open", "black/maximum: 32 / 1023 after unpack"]),
    ("sigma_dp2_stripped.x3f", 1, ["open_file:     -2 (LIBRAW_FILE_UNSUPPORTED)"]),
    ("leica_m10_truncated.dng", 1, ["open_file:     -100009"]),
])
def test_identify(tmp_path, sample, status, lines):
    result = run_example("identify.py", *([rawsample(sample)] if sample else []), cwd=tmp_path)
    assert result.returncode == status, result.stderr
    printed = result.stdout.splitlines()
    assert [line for line in lines if not any(p.startswith(line) for p in printed)] == [], result.stdout


# preview

def preview_of(source: pathlib.Path | None, tmp_path: pathlib.Path) -> np.ndarray:
    out = tmp_path / "preview.png"
    result = run_example("preview.py", *([source] if source else []), "-o", out, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"wrote {out}" in result.stdout
    with Image.open(out) as image:
        assert image.mode == "RGB"
        return np.asarray(image)


def test_preview_shows_the_chart_colours(tmp_path):
    picture = preview_of(None, tmp_path)
    assert picture.shape == (CHART_SIZE[0] // 2, CHART_SIZE[1] // 2, 3)
    for i, row in enumerate(CHART_COLOURS):
        for j, colour in enumerate(row):
            top, left, bottom, right = (edge // 2 for edge in chart_box(i, j))
            patch = picture[top + 1:bottom - 1, left + 1:right - 1].reshape(-1, 3)
            assert np.abs(patch.astype(int) - colour).max() <= 1, (i, j, patch.mean(axis=0))


def test_docs_picture_is_the_preview_of_the_builtin_sample(tmp_path):
    with Image.open(ROOT / "docs" / "preview.png") as committed:
        np.testing.assert_array_equal(np.asarray(committed.convert("RGB")), preview_of(None, tmp_path))


@pytest.mark.parametrize("kwargs, shape", [
    (dict(cfa="GRBG", orientation=6), (32, 20)),        # turned a quarter clockwise
    (dict(cfa="BGGR", orientation=3), (20, 32)),        # upside down
    (dict(cfa=["GGRGGB", "GGBGGR", "BRGRBG", "GGBGGR", "GGRGGB", "RBGBRG"]), (6, 10)),  # X-Trans: 6x6 blocks
])
def test_preview_of_fixtures(tmp_path, kwargs, shape):
    pixels = np.full((40, 64), 1000, np.uint16)
    path = write_dng(tmp_path / "fixture.dng", pixels, **kwargs)
    picture = preview_of(path, tmp_path)
    assert picture.shape == (*shape, 3)
    assert len(np.unique(picture.reshape(-1, 3), axis=0)) == 1  # a flat field stays flat


@pytest.mark.parametrize("sample, shape", [
    ("canon_powershot_g2.crw", (860, 1156)),
    ("kodak_dc120_8bit.kdc", (488, 651)),              # pixels 1.53 times as wide as tall
])
def test_preview_of_real_samples(tmp_path, sample, shape):
    picture = preview_of(rawsample(sample), tmp_path)
    assert picture.shape == (*shape, 3)
    assert picture.std() > 10  # a picture, not a flat field


@pytest.mark.parametrize("sample, message", [
    ("fujifilm_xh1_linear_lossy.dng", "not a colour mosaic"),
    ("gopro_hero7_black.gpr", "open_file returned -2 (LIBRAW_FILE_UNSUPPORTED)"),
    ("fujifilm_s5pro_stripped.raf", "unpack returned -100009"),
])
def test_preview_refuses(tmp_path, sample, message):
    result = run_example("preview.py", rawsample(sample), "-o", tmp_path / "p.png", cwd=tmp_path)
    assert (result.returncode, message in result.stderr) == (1, True), result.stderr
    assert not (tmp_path / "p.png").exists()


# types

def test_examples_pass_mypy_against_the_installed_stub():
    from mypy import api

    stdout, stderr, status = api.run(["--config-file", str(ROOT / "pyproject.toml"), str(EXAMPLES)])
    assert status == 0, stdout + stderr
