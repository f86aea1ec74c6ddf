"""The Python readings the native part replaced, kept as the tests' oracles: COLOR over
one period, a tile of the filter mosaic from it, and the capture time from the module's
text."""

from __future__ import annotations

import calendar
import time
from collections.abc import Sequence

import zub_libraw
from zub_libraw_tools.values import COLOUR_PERIOD, TIMESTAMP_FORMAT, CaptureTime, tile_letters

NO_MOSAIC = 6  # what COLOR gives at every photosite without a filter mosaic


def colour_table(processor: zub_libraw.LibRaw) -> list[list[int]]:
    """COLOR over one whole period, rows first, from the top left of the visible area.

    COLOR repeats every 6 photosites for X-Trans and within 16 for every other layout
    (Leaf's 16x16, FC's 8x2 mask, a SuperCCD's turned one), so that much is read and
    laid over the table: a ninth of the calls, which cost a catalogue most of a file's time.
    """
    period = 6 if processor.imgdata.idata.filters == 9 else 16
    colour, repeats = processor.COLOR, COLOUR_PERIOD // period
    tile = [[colour(row, col) for col in range(period)] * repeats for row in range(period)]
    return [list(tile[row % period]) for row in range(COLOUR_PERIOD)]


def smallest_period(lines: list[tuple[int, ...]]) -> int | None:
    """The shortest run that repeats over all of `lines`, seen at least twice; None if none."""
    size = len(lines)
    for period in range(1, size // 2 + 1):
        if size % period == 0 and all(lines[i] == lines[i % period] for i in range(size)):
            return period
    return None


def filter_tile(colours: Sequence[Sequence[int]], cdesc: str) -> list[str]:
    """The smallest tile of the mosaic that repeats over the whole colour table
    (COLOR over one period), a string of colour letters per row; empty without a
    mosaic, or when nothing smaller than the table repeats.

    The filters mask is no guide: LibRaw's FC reads it as 8 rows by 2 columns, and a
    SuperCCD's COLOR turns it into a layout of 2 rows by 4 columns.
    """
    rows = [tuple(map(int, row)) for row in colours]
    if not rows or all(value == NO_MOSAIC for row in rows for value in row):
        return []
    height = smallest_period(rows)
    width = smallest_period(list(zip(*rows, strict=True)))
    if height is None or width is None:
        return []
    return tile_letters([row[:width] for row in rows[:height]], cdesc)


def capture_time(other: zub_libraw.OtherParameters) -> CaptureTime:
    """The capture time of a file opened in a process whose zone is UTC (the reader's).

    LibRaw turns the file's text into seconds with mktime while it opens the file, and
    the module shows them back through localtime, so in such a process the text is the
    recorded clock. Elsewhere it is that clock through the zone's round trip, which moves
    a time in a daylight-saving gap; the zone is never switched here, as that would
    switch it for the whole process.
    """
    try:
        text = other.timestamp
        clock = time.strptime(text, TIMESTAMP_FORMAT)
        unknown = time.mktime(clock) == 0  # LibRaw keeps 0 when the file has no time
    except (ValueError, OverflowError):  # a time the C library cannot convert
        return CaptureTime(None, None)
    if unknown:
        return CaptureTime(None, None)
    return CaptureTime(text, calendar.timegm(clock))
