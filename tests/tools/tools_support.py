"""Files people really have, written small, and the toolkit run as `zub-raw` would run it."""

from __future__ import annotations

import os
import pathlib

import numpy as np

from zub_libraw_tools import cli
from zub_libraw_tools.chart import CHART_BLACK, CHART_NEUTRAL, CHART_WHITE, chart_mosaic
from zub_libraw_tools.dng import XTRANS_CFA, write_dng
from zub_libraw_tools.sample import builtin_sample

NON_UTF8_NAME = b"caf\xe9.dng"


def small_dng(path, **extra) -> pathlib.Path:
    return write_dng(path, np.full((32, 32), 100, np.uint16), **extra)


def zub_raw(capsys, *args: object) -> tuple[int, str, str]:
    """`zub-raw ARGS` in this process: (status, stdout, stderr). Names go in as argv holds
    them, bytes that are not UTF-8 as surrogate escapes."""
    status = cli.main([os.fsdecode(a) if isinstance(a, bytes) else str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


def chart(
    path: os.PathLike[str] | bytes, cfa: str | list[str] = "RGGB", **extra: object
) -> pathlib.Path:
    """The built-in chart through another mosaic or with other metadata."""
    if cfa == "RGGB" and not extra:
        return builtin_sample(path)
    return write_dng(
        path,
        chart_mosaic(cfa),
        cfa=cfa,
        black=CHART_BLACK,
        white=CHART_WHITE,
        as_shot_neutral=CHART_NEUTRAL,
        **extra,
    )  # type: ignore[arg-type]


def hostile_files(folder: pathlib.Path) -> list[bytes]:
    """Names of files that break naive tools, as the file system holds them."""
    base = os.fsencode(folder)
    pixels = np.full((40, 64), 900, np.uint16)
    written = [
        chart(os.path.join(base, NON_UTF8_NAME)),
        write_dng(
            folder / "latin1.dng", pixels, artist=b"M\xfcller", description=b"Caf\xe9 \xa9 2020"
        ),
        write_dng(folder / "no-date.dng", pixels, datetime="0000:00:00 00:00:00"),
        write_dng(folder / "odd.dng", np.full((41, 63), 900, np.uint16), cfa="GBRG", orientation=8),
        chart(folder / "xtrans.dng", cfa=XTRANS_CFA, orientation=6),
    ]
    (folder / "empty.dng").write_bytes(b"")
    (folder / "notes.txt").write_text("not a raw file\n" * 300)
    (folder / "cut.dng").write_bytes(builtin_sample(folder / "whole.dng").read_bytes()[:3000])
    names = [os.fsencode(path) for path in written]
    return names + [os.path.join(base, name) for name in (b"empty.dng", b"notes.txt", b"cut.dng")]
