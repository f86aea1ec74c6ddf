"""COLOR is periodic in both coordinates at every 32-bit value, for every filter layout."""

from __future__ import annotations

import pytest
from hostile_support import INT32_EDGES
from support import rawsample

import zub_libraw
from zub_libraw_tools.dng import XTRANS_CFA

PERIOD = 48
INDEX = {"R": 0, "G": 1, "B": 2}

# Coordinates around zero, around -6 (where LibRaw's own X-Trans lookup leaves its
# table), and near both int limits.
COORDINATES = sorted({*range(-60, 60, 7), -100, -7, -6, -5, *INT32_EDGES, 2**31 - 7, -(2**31) + 5})


def opened(path) -> zub_libraw.LibRaw:
    processor = zub_libraw.LibRaw()
    assert processor.open_file(str(path)) == 0
    return processor


def one_period(processor) -> list[list[int]]:
    return [[processor.COLOR(row, col) for col in range(PERIOD)] for row in range(PERIOD)]


def assert_periodic(processor) -> None:
    base = one_period(processor)
    for row in COORDINATES:
        for col in COORDINATES:
            assert processor.COLOR(row, col) == base[row % PERIOD][col % PERIOD], (row, col)


def test_xtrans_follows_the_written_pattern_everywhere(xtrans):
    processor = opened(xtrans[0])
    assert processor.imgdata.idata.filters == 9
    for row in COORDINATES:
        for col in COORDINATES:
            assert processor.COLOR(row, col) == INDEX[XTRANS_CFA[row % 6][col % 6]], (row, col)
    # LibRaw's own lookup, (row + 6) % 6, read outside its table here; see the issue.
    assert processor.COLOR(-100, 0) == INDEX[XTRANS_CFA[-100 % 6][0]] == 2


@pytest.mark.parametrize("fixture", ["dng16", "dng8"])
def test_bayer_repeats_its_two_by_two_pattern(request, fixture):
    processor = opened(request.getfixturevalue(fixture)[0])
    base = one_period(processor)
    assert all(
        base[row][col] == base[row % 2][col % 2] for row in range(PERIOD) for col in range(PERIOD)
    )
    assert_periodic(processor)


# Leaf's 16x16 table (1), X-Trans without a table (9), a small value LibRaw passes to
# fcol, and full Bayer masks: each one takes another branch of LibRaw's COLOR.
@pytest.mark.parametrize("filters", [0, 1, 2, 9, 999, 1000, 0x16161616, 0x94949494, 0xFFFFFFFF])
def test_every_filter_branch_is_periodic(dng16, filters):
    processor = opened(dng16[0])
    processor.imgdata.idata.filters = filters
    assert_periodic(processor)
    if filters == 0:
        assert {processor.COLOR(row, col) for row in INT32_EDGES for col in INT32_EDGES} == {6}


def test_fuji_rotated_layout_is_periodic():
    # The S5Pro's SuperCCD layout sends COLOR through LibRaw's fuji_width arithmetic,
    # which overflowed near the int limits.
    processor = opened(rawsample("fujifilm_s5pro_stripped.raf"))
    assert_periodic(processor)
    assert {value for row in one_period(processor) for value in row} <= {0, 1, 2, 3}
