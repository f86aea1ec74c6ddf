"""The examples as a user runs them: identify and preview, and mypy over all of them."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image
from support import ROOT, rawsample

from zub_libraw_tools.chart import CHART_COLOURS, CHART_SIZE, chart_box

EXAMPLES = ROOT / "examples"


def run_example(name: str, *args: object, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=False,
    )


# identify and preview: thin callers of zub-raw, whose own tests are in tests/tools


@pytest.mark.parametrize(
    "sample, status, stream, lines",
    [
        (
            None,
            0,
            "stdout",
            [
                "camera:        Zub Synthetic Chart",
                "visible size:  256 x 192 at left 0, top 0",
                "unpack:        0 (LIBRAW_SUCCESS: No error)",
            ],
        ),
        (
            "canon_powershot_g2.crw",
            0,
            "stdout",
            ["camera:        Canon PowerShot G2", "ISO:           50"],
        ),
        (  # a refused file: its reason on stderr, stdout keeps only results
            "sigma_dp2_stripped.x3f",
            1,
            "stderr",
            [
                "zub-raw identify: {path}: open_file: -2 (LIBRAW_FILE_UNSUPPORTED: "
                "Unsupported file format or not RAW file)"
            ],
        ),
    ],
)
def test_identify(tmp_path, sample, status, stream, lines):
    path = rawsample(sample) if sample else None
    result = run_example("identify.py", *([path] if path else []), cwd=tmp_path)
    assert result.returncode == status, result.stderr
    printed = getattr(result, stream).splitlines()
    expected = [line.format(path=path) for line in lines]
    assert [line for line in expected if line not in printed] == [], getattr(result, stream)
    if stream == "stderr":
        assert result.stdout == ""


def preview_of(source: pathlib.Path | None, tmp_path: pathlib.Path, *options: str) -> np.ndarray:
    out = tmp_path / "preview.png"
    source_args = [source] if source else []
    result = run_example("preview.py", *source_args, *options, "-o", out, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"wrote {out}" in result.stdout
    with Image.open(out) as image:
        assert image.mode == "RGB"
        return np.asarray(image)


def test_preview_shows_the_chart_colours(tmp_path):
    # The sRGB curve (LibRaw's default is BT.709's) and no auto-brightening: the chart's levels.
    picture = preview_of(None, tmp_path, "-g", "2.4", "12.92", "-W")
    assert picture.shape == (CHART_SIZE[0] // 2, CHART_SIZE[1] // 2, 3)
    for i, row in enumerate(CHART_COLOURS):
        for j, colour in enumerate(row):
            top, left, bottom, right = (edge // 2 for edge in chart_box(i, j))
            patch = picture[top + 1 : bottom - 1, left + 1 : right - 1].reshape(-1, 3)
            assert np.abs(patch.astype(int) - colour).max() <= 2, (i, j, patch.mean(axis=0))


def test_docs_picture_is_the_preview_of_the_builtin_sample(tmp_path):
    with Image.open(ROOT / "docs" / "preview.png") as committed:
        np.testing.assert_array_equal(
            np.asarray(committed.convert("RGB")), preview_of(None, tmp_path)
        )


def test_preview_refuses(tmp_path):
    result = run_example(
        "preview.py", rawsample("sigma_dp2_stripped.x3f"), "-o", tmp_path / "p.png", cwd=tmp_path
    )
    assert result.returncode == 1 and "open_file: -2 (LIBRAW_FILE_UNSUPPORTED" in result.stderr, (
        result.stderr
    )
    assert not (tmp_path / "p.png").exists()


# types


def test_examples_pass_mypy_against_the_installed_stub():
    from mypy import api

    stdout, stderr, status = api.run(["--config-file", str(ROOT / "pyproject.toml"), str(EXAMPLES)])
    assert status == 0, stdout + stderr
