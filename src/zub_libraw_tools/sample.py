"""The built-in sample: the colour chart (`zub_libraw_tools.chart`) shot through an
RGGB mosaic, as a DNG (`zub_libraw_tools.dng`) with the chart as its embedded preview."""

from __future__ import annotations

import contextlib
import os
import pathlib
import tempfile
from collections.abc import Iterator

from zub_libraw_tools.chart import (
    CHART_BLACK,
    CHART_NEUTRAL,
    CHART_WHITE,
    chart_mosaic,
    chart_preview,
)
from zub_libraw_tools.dng import write_dng

__all__ = ["builtin_sample", "builtin_sample_file"]


def builtin_sample(path: str | os.PathLike[str] | bytes) -> pathlib.Path:
    """Write the project's built-in sample, the colour chart through an RGGB mosaic, with
    the chart itself as its embedded preview."""
    return write_dng(
        path,
        chart_mosaic(),
        bits=16,
        cfa="RGGB",
        make="Zub",
        model="Synthetic Chart",
        software="zub_libraw sample",
        artist="zub_libraw",
        description="Synthetic colour checker",
        black=CHART_BLACK,
        white=CHART_WHITE,
        as_shot_neutral=CHART_NEUTRAL,
        preview=chart_preview(),
    )


@contextlib.contextmanager
def builtin_sample_file() -> Iterator[pathlib.Path]:
    """The built-in sample in a temporary folder that lasts as long as the context."""
    with tempfile.TemporaryDirectory() as folder:
        yield builtin_sample(pathlib.Path(folder) / "zub_sample.dng")
