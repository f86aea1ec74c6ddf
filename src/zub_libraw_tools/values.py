"""Values LibRaw reads, as the toolkit shows them: the colour filter's tile as letters and
its pattern, the shutter time as photographers write it, the camera's capture time."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import NamedTuple

from zub_libraw_tools import _native

__all__ = [
    "COLOUR_PERIOD",
    "TIMESTAMP_FORMAT",
    "CaptureTime",
    "pattern_text",
    "shutter_text",
    "tile_letters",
]

#: The format of OtherParameters.timestamp, as the native part writes it.
TIMESTAMP_FORMAT: str = _native.CAPTURE_TIME_FORMAT

#: Every filter layout LibRaw has repeats within this many rows and columns (the least
#: common multiple of its periods: 2, 4, 6, 8 and 16), as the native part reads them.
COLOUR_PERIOD: int = _native.TILE_PERIOD


def tile_letters(tile: Sequence[Sequence[int]], cdesc: str) -> list[str]:
    """A tile of colour indices as a string of colour letters per row."""
    letters = cdesc.ljust(4, "?") + "??"  # COLOR gives up to 5 with a mosaic
    return ["".join(letters[min(value, 5)] for value in row) for row in tile]


def pattern_text(tile: Sequence[str]) -> str | None:
    """`RGGB` for a 2x2 tile, rows joined by `/` for any other; None without a tile."""
    if not tile:
        return None
    return "".join(tile) if len(tile) == 2 and len(tile[0]) == 2 else "/".join(tile)


def shutter_text(seconds: float | None) -> str:
    """An exposure time as photographers write it: `1/50 s` below half a second (the
    rounded reciprocal), else at most two significant digits (`0.6 s`, `5 s`)."""
    if seconds is None or not math.isfinite(seconds) or seconds <= 0:
        return "unknown"
    if seconds < 0.5:
        return f"1/{math.floor(1 / seconds + 0.5)} s"
    return f"{float(f'{seconds:.2g}'):g} s"


class CaptureTime(NamedTuple):
    """`text` the camera's clock as the file records it, `epoch` that clock read as UTC
    (a label for sorting, not an instant: files carry no zone); both None when unknown."""

    #: The camera's clock, `YYYY:MM:DD HH:MM:SS`; None when the file gives none.
    text: str | None
    #: That clock read as UTC, in seconds since 1970; None likewise.
    epoch: int | None
