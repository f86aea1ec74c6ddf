"""Values as the toolkit shows them: capture times, filter tiles and their patterns, shutter
times."""

from __future__ import annotations

import os
import pathlib
import time

import numpy as np
import pytest
from oracles import capture_time, colour_table, filter_tile
from support import native_answer, rawsample
from tools_support import small_dng

from zub_libraw_tools import _native
from zub_libraw_tools.dng import XTRANS_CFA
from zub_libraw_tools.libraw_calls import open_raw
from zub_libraw_tools.values import COLOUR_PERIOD, pattern_text, shutter_text, tile_letters


@pytest.fixture
def berlin(monkeypatch):
    """The caller's zone east of UTC; the toolkit must neither follow nor switch it."""
    monkeypatch.setenv("TZ", "Europe/Berlin")
    time.tzset()
    zones = []  # the zone each time the C library is told to read it
    monkeypatch.setattr(time, "tzset", lambda: zones.append(os.environ.get("TZ")))
    yield zones
    monkeypatch.undo()
    time.tzset()


@pytest.mark.parametrize(
    "recorded, text, epoch",
    [
        ("2021:06:07 08:09:10", "2021:06:07 08:09:10", 1623053350),  # 08:09:10 read as UTC
        ("0000:00:00 00:00:00", None, None),  # LibRaw keeps 0: no time, also east of UTC
    ],
)
def test_capture_time_is_the_camera_clock_read_as_utc(tmp_path, berlin, recorded, text, epoch):
    path = small_dng(tmp_path / "t.dng", datetime=recorded)
    assert capture_time(open_raw(path).imgdata.other) == (text, epoch)
    assert native_metadata(path)["taken"] == {"text": text, "epoch": epoch}
    assert set(berlin) <= {"Europe/Berlin"}  # the process's zone was never switched


def letters(table: list[list[int]], cdesc: str) -> list[str]:
    return ["".join(cdesc[value] for value in row) for row in table]


def table_of(processor) -> list[list[int]]:
    """Read cell by cell, apart from colour_table, so the test does not lean on it."""
    return [[processor.COLOR(r, c) for c in range(COLOUR_PERIOD)] for r in range(COLOUR_PERIOD)]


# What a file's tile must be, with its pattern text; None: read the records' own mask.
TILES = [
    ("fixture", None, ["RG", "GB"], "RGGB"),
    ("fixture", 0, [], None),  # no mosaic
    (
        "fixture",
        0x16161694,
        ["RG", "GB", "BG", "GR", "BG", "GR", "BG", "GR"],
        "RG/GB/BG/GR/BG/GR/BG/GR",
    ),
    ("fixture", 0x94949494, ["RG", "GB"], "RGGB"),  # rows of the mask alike: 2x2, not 8x2
    ("xtrans", None, XTRANS_CFA, "/".join(XTRANS_CFA)),
    ("canon_powershot_g2.crw", None, ["RG", "GB"], "RGGB"),
    ("canon_eos_d30.crw", None, ["RG", "GB"], "RGGB"),
    ("canon_eos_550d_magiclantern.dng", None, ["RG", "GB"], "RGGB"),
    ("sony_slt_a55_truncated.arw", None, ["RG", "GB"], "RGGB"),
    ("apple_quicktake100.qtk", None, ["GR", "BG"], "GRBG"),
    ("kodak_dc50.kdc", None, ["GR", "BG"], "GRBG"),
    ("nikon_d70_stripped.nef", None, ["BG", "GR"], "BGGR"),
    ("kodak_dc120_8bit.kdc", None, ["GR", "BG"], "GRBG"),
    # SuperCCD: the mask reads RGBG, but COLOR repeats every 2 rows and 4 columns.
    ("fujifilm_s5pro_stripped.raf", None, ["RGBG", "BGRG"], "RGBG/BGRG"),
    ("fujifilm_xh1_linear_lossy.dng", None, [], None),
    ("apple_iphone12pro_proraw_stripped.dng", None, [], None),
]


@pytest.mark.parametrize("source, filters, tile, text", TILES)
def test_filter_tile_is_the_smallest_tile_that_repeats(tmp_path, source, filters, tile, text):
    if source == "fixture":
        path = small_dng(tmp_path / "tile.dng", cfa="RGGB")
    elif source == "xtrans":
        path = small_dng(tmp_path / "xtrans.dng", cfa=XTRANS_CFA)
    else:
        path = rawsample(source)
    processor = open_raw(path)
    if filters is not None:
        processor.imgdata.idata.filters = filters
    cdesc = processor.imgdata.idata.cdesc
    table = table_of(processor)
    assert colour_table(processor) == table
    found = filter_tile(table, cdesc)
    assert found == tile
    assert pattern_text(found) == text
    if tile:  # the tile laid over the whole period is COLOR, cell for cell
        span = range(COLOUR_PERIOD)
        laid = ["".join(tile[r % len(tile)][c % len(tile[0])] for c in span) for r in span]
        assert laid == letters(table, cdesc)
    # the reader's table is an int8 array: the same tile
    assert filter_tile(np.array(table, np.int8), cdesc) == tile
    if filters is None:  # the native part reads the file's own layout alike
        assert tile_letters(native_metadata(path)["tile"], cdesc) == tile


def native_metadata(path: pathlib.Path) -> dict:
    status, value, _, _ = native_answer("metadata", path, unpack=False)
    assert status == _native.VALUE
    return value


@pytest.mark.parametrize(
    "table",
    [
        [[0] * COLOUR_PERIOD for _ in range(COLOUR_PERIOD - 1)] + [[1] * COLOUR_PERIOD],
        [[0] * (COLOUR_PERIOD - 1) + [1] for _ in range(COLOUR_PERIOD)],
        [],
    ],
    ids=["rows repeat only over the whole period", "columns never repeat", "no table"],
)
def test_filter_tile_is_empty_when_nothing_repeats_within_the_period(table):
    assert filter_tile(table, "RGBG") == []


@pytest.mark.parametrize(
    "seconds, text",
    [
        (1 / 50.43, "1/50 s"),  # the G2's, read from APEX
        (1 / 4000, "1/4000 s"),
        (0.3, "1/3 s"),
        (0.5, "0.5 s"),
        (0.6, "0.6 s"),
        (1.0, "1 s"),
        (2.5, "2.5 s"),
        (5, "5 s"),
        (13.3, "13 s"),
        (30, "30 s"),
        (0.0, "unknown"),  # what LibRaw holds when the file has none
        (None, "unknown"),
        (float("nan"), "unknown"),
    ],
)
def test_shutter_text(seconds, text):
    assert shutter_text(seconds) == text
