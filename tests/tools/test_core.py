"""Opening any name the file system holds; texts and capture times as they come."""

from __future__ import annotations

import os
import pathlib

import numpy as np
import pytest
from sample_dng import write_dng

from zub_libraw_tools.core import (
    UNDECODABLE_MARK,
    LibRawFailure,
    capture_time,
    display_name,
    filter_tile,
    fs_name,
    open_raw,
    read_text,
)

NON_UTF8_NAME = b"caf\xe9.dng"


def small_dng(path, **extra) -> pathlib.Path:
    return write_dng(path, np.full((32, 32), 100, np.uint16), **extra)


@pytest.mark.parametrize("kind", [bytes, os.fsdecode, lambda name: pathlib.Path(os.fsdecode(name))])
def test_opens_a_name_that_is_not_utf8_in_every_form(tmp_path, kind):
    path = os.path.join(os.fsencode(tmp_path), NON_UTF8_NAME)
    small_dng(path)
    name = kind(path)
    assert fs_name(name) == path
    assert display_name(name).endswith("caf\\xe9.dng")
    assert open_raw(name).imgdata.idata.model == "Synthetic"


def test_refusal_carries_the_code(tmp_path):
    with pytest.raises(LibRawFailure) as refused:
        open_raw(tmp_path / "missing.dng")
    assert refused.value.code == -100009
    assert str(refused.value) == "open_file: -100009 (LIBRAW_IO_ERROR: Input/output error)"


@pytest.mark.parametrize(
    "artist, shown, utf8",
    [
        (
            b"M\xfcller",
            UNDECODABLE_MARK + "M\\xfcller",
            False,
        ),  # Latin-1, as older cameras write it
        ("Müller".encode(), "Müller", True),
        (b"", "", True),
    ],
)
def test_read_text(tmp_path, artist, shown, utf8):
    other = open_raw(small_dng(tmp_path / "a.dng", artist=artist)).imgdata.other
    assert read_text(other, "artist") == (shown, artist, utf8)


def test_capture_time(tmp_path, monkeypatch):
    monkeypatch.setenv("TZ", "Europe/Berlin")
    other = open_raw(small_dng(tmp_path / "t.dng", datetime="2021:06:07 08:09:10")).imgdata.other
    taken = capture_time(other)
    assert taken.text == "2021:06:07 08:09:10"
    assert taken.epoch == 1623046150  # 06:09:10 UTC: LibRaw read the time as local
    assert os.environ["TZ"] == "Europe/Berlin"


def test_capture_time_zero_is_unknown(tmp_path):
    # LibRaw keeps 0 when the file's date cannot be read.
    other = open_raw(small_dng(tmp_path / "z.dng", datetime="0000:00:00 00:00:00")).imgdata.other
    assert capture_time(other) == (None, None)


@pytest.mark.parametrize(
    "filters, rows, cols",
    [
        (None, 2, 2),  # the fixture's own RGGB mask, whose bytes are equal
        (0, 0, 0),  # no mosaic
        (1, 16, 16),  # Leaf CatchLight
        (9, 6, 6),  # X-Trans
        (0x16161694, 8, 2),  # a mask whose rows differ over LibRaw's 8x2 tile
    ],
)
def test_filter_tile_covers_the_period_of_each_layout(tmp_path, filters, rows, cols):
    processor = open_raw(small_dng(tmp_path / "tile.dng", cfa="RGGB"))
    if filters is not None:
        processor.imgdata.idata.filters = filters
    tile = filter_tile(processor)
    assert [len(row) for row in tile] == [cols] * rows
    expected = [[processor.COLOR(r, c) for c in range(cols)] for r in range(rows)]
    letters = processor.imgdata.idata.cdesc.ljust(4, "?") + "??"
    assert tile == ["".join(letters[min(i, 5)] for i in row) for row in expected]
    if filters is None:
        assert tile == ["RG", "GB"]
