"""The examples as a user runs them: identify, preview and catalogue, and mypy over all of them."""

from __future__ import annotations

import pathlib
import sqlite3
import subprocess
import sys

import numpy as np
import pytest
from conftest import RAWSAMPLES, ROOT, rawsample
from PIL import Image
from sample_dng import CHART_COLOURS, CHART_SIZE, builtin_sample, chart_box, write_dng

EXAMPLES = ROOT / "examples"


def run_example(name: str, *args: object, cwd: pathlib.Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *map(str, args)],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=False,
    )


# identify


@pytest.mark.parametrize(
    "sample, status, lines",
    [
        (
            None,
            0,
            [
                "camera:        Zub Synthetic Chart",
                "visible size:  256 x 192 at left 0, top 0",
                "pattern:       RGRGRG",
                "black/maximum: 64 / 4095 after unpack",
            ],
        ),
        (
            "canon_powershot_g2.crw",
            0,
            [
                "camera:        Canon PowerShot G2",
                "ISO:           50",
                "black/maximum: 0 / 4095 after open",
                "black/maximum: 32 / 1023 after unpack",
            ],
        ),
        ("sigma_dp2_stripped.x3f", 1, ["open_file:     -2 (LIBRAW_FILE_UNSUPPORTED)"]),
        ("leica_m10_truncated.dng", 1, ["open_file:     -100009"]),
    ],
)
def test_identify(tmp_path, sample, status, lines):
    result = run_example("identify.py", *([rawsample(sample)] if sample else []), cwd=tmp_path)
    assert result.returncode == status, result.stderr
    printed = result.stdout.splitlines()
    assert [line for line in lines if not any(p.startswith(line) for p in printed)] == [], (
        result.stdout
    )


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
            patch = picture[top + 1 : bottom - 1, left + 1 : right - 1].reshape(-1, 3)
            assert np.abs(patch.astype(int) - colour).max() <= 1, (i, j, patch.mean(axis=0))


def test_docs_picture_is_the_preview_of_the_builtin_sample(tmp_path):
    with Image.open(ROOT / "docs" / "preview.png") as committed:
        np.testing.assert_array_equal(
            np.asarray(committed.convert("RGB")), preview_of(None, tmp_path)
        )


@pytest.mark.parametrize(
    "kwargs, shape",
    [
        (dict(cfa="GRBG", orientation=6), (32, 20)),  # turned a quarter clockwise
        (dict(cfa="BGGR", orientation=3), (20, 32)),  # upside down
        (
            dict(cfa=["GGRGGB", "GGBGGR", "BRGRBG", "GGBGGR", "GGRGGB", "RBGBRG"]),
            (6, 10),
        ),  # X-Trans: 6x6 blocks
    ],
)
def test_preview_of_fixtures(tmp_path, kwargs, shape):
    pixels = np.full((40, 64), 1000, np.uint16)
    path = write_dng(tmp_path / "fixture.dng", pixels, **kwargs)
    picture = preview_of(path, tmp_path)
    assert picture.shape == (*shape, 3)
    assert len(np.unique(picture.reshape(-1, 3), axis=0)) == 1  # a flat field stays flat


@pytest.mark.parametrize(
    "sample, shape",
    [
        ("canon_powershot_g2.crw", (860, 1156)),
        ("kodak_dc120_8bit.kdc", (488, 651)),  # pixels 1.53 times as wide as tall
    ],
)
def test_preview_of_real_samples(tmp_path, sample, shape):
    picture = preview_of(rawsample(sample), tmp_path)
    assert picture.shape == (*shape, 3)
    assert picture.std() > 10  # a picture, not a flat field


@pytest.mark.parametrize(
    "sample, message",
    [
        ("fujifilm_xh1_linear_lossy.dng", "not a colour mosaic"),
        ("gopro_hero7_black.gpr", "open_file returned -2 (LIBRAW_FILE_UNSUPPORTED)"),
        ("fujifilm_s5pro_stripped.raf", "unpack returned -100009"),
    ],
)
def test_preview_refuses(tmp_path, sample, message):
    result = run_example("preview.py", rawsample(sample), "-o", tmp_path / "p.png", cwd=tmp_path)
    assert (result.returncode, message in result.stderr) == (1, True), result.stderr
    assert not (tmp_path / "p.png").exists()


# catalogue


def catalogued(database: pathlib.Path) -> dict[str, tuple]:
    with sqlite3.connect(database) as connection:
        rows = connection.execute(
            "SELECT path, open_code, make, model, taken, iso, shutter, aperture, "
            "focal_length, width, height FROM raw_files"
        ).fetchall()
    return {pathlib.Path(path).name: tuple(rest) for path, *rest in rows}


def test_catalogue_records_files_and_lists_failures(tmp_path):
    folder = tmp_path / "shots"
    (folder / "day2").mkdir(parents=True)
    builtin_sample(folder / "chart.dng")
    write_dng(
        folder / "day2" / "fixture.dng",
        np.zeros((40, 64), np.uint16),
        make="Acme",
        model="One",
        iso=800,
        exposure=(1, 2),
        fnumber=(56, 10),
        focal_length=(35, 1),
        datetime="2020:02:29 23:59:58",
    )
    (folder / "notes.txt").write_text("not a raw file\n" * 300)
    database = tmp_path / "cat.sqlite"
    result = run_example("catalogue.py", folder, "--db", database, "--jobs", 2, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert catalogued(database) == {
        "chart.dng": (
            0,
            "Zub",
            "Synthetic Chart",
            "2024:01:02 03:04:05",
            100.0,
            pytest.approx(1 / 250),
            pytest.approx(2.8),
            50.0,
            256,
            192,
        ),
        "fixture.dng": (
            0,
            "Acme",
            "One",
            "2020:02:29 23:59:58",
            800.0,
            0.5,
            pytest.approx(5.6),
            35.0,
            64,
            40,
        ),
        "notes.txt": (-2, None, None, None, None, None, None, None, None, None),
    }
    assert "2 raw files catalogued" in result.stdout
    assert f"-2 (LIBRAW_FILE_UNSUPPORTED)     {folder / 'notes.txt'}" in result.stdout
    assert "100%" in result.stderr  # the progress bar ran to the end

    (folder / "notes.txt").unlink()
    builtin_sample(folder / "notes.txt")  # now a raw file: the second scan updates its row
    assert run_example("catalogue.py", folder, "--db", database, cwd=tmp_path).returncode == 0
    assert catalogued(database)["notes.txt"][:3] == (0, "Zub", "Synthetic Chart")


def test_catalogue_of_the_real_samples(tmp_path):
    if not RAWSAMPLES.is_dir():
        pytest.skip(f"no real samples at {RAWSAMPLES} (set ZUB_RAWSAMPLES)")
    folder = RAWSAMPLES
    database = tmp_path / "cat.sqlite"
    result = run_example("catalogue.py", folder, "--db", database, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    rows = catalogued(database)
    failed = {name: row[0] for name, row in rows.items() if row[0] != 0}
    assert failed == {
        "MANIFEST.md": -2,
        "gopro_hero7_black.gpr": -2,
        "sigma_dp2_stripped.x3f": -2,
        "leica_m10_truncated.dng": -100009,
    }
    assert rows["canon_powershot_g2.crw"][1:3] == ("Canon", "PowerShot G2")
    assert f"LibRaw could not open {len(failed)} of this scan" in result.stdout


# types


def test_examples_pass_mypy_against_the_installed_stub():
    from mypy import api

    stdout, stderr, status = api.run(["--config-file", str(ROOT / "pyproject.toml"), str(EXAMPLES)])
    assert status == 0, stdout + stderr
