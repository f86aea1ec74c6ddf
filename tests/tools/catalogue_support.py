"""Running `zub-raw catalogue` as a user does, and reading back what it wrote."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys

import numpy as np
import pytest
from sample_dng import builtin_sample, write_dng

FIXTURE = dict(
    make="Acme",
    model="One",
    iso=800,
    exposure=(1, 2),
    fnumber=(56, 10),
    focal_length=(35, 1),
    datetime="2020:02:29 23:59:58",
    black=64,
    white=4095,
    baseline_exposure=0.5,
    as_shot_neutral=(0.5, 1.0, 0.75),
)


# Under the sanitizers a crash inside LibRaw ends in SIGABRT and a report, which fails
# the sanitizer run; the hostile suite pins that crash there.
crashes_plainly = pytest.mark.skipif(
    "ASAN_OPTIONS" in os.environ, reason="the sanitizers turn LibRaw's crash into a report"
)


def zub_raw(*args: object, cwd: pathlib.Path, **options) -> subprocess.CompletedProcess[str]:
    texts = [
        os.fsdecode(arg) if isinstance(arg, (bytes, os.PathLike)) else str(arg) for arg in args
    ]
    return subprocess.run(
        [sys.executable, "-m", "zub_libraw_tools", "catalogue", *texts],
        cwd=cwd,
        capture_output=True,
        text=True,
        check=False,
        **options,
    )


def scan_in_background(folder, database, *options: str, **popen) -> subprocess.Popen:
    """`zub-raw catalogue FOLDER --db DATABASE OPTIONS...` left running; output discarded
    unless `popen` says otherwise."""
    command = [
        sys.executable,
        "-m",
        "zub_libraw_tools",
        "catalogue",
        str(folder),
        "--db",
        str(database),
    ]
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    return subprocess.Popen(
        [*command, *options], cwd=pathlib.Path(database).parent, **{**quiet, **popen}
    )


def crash_folder(folder: pathlib.Path, crashing_dng: pathlib.Path) -> pathlib.Path:
    """The crafted file that kills LibRaw beside good files and a text file."""
    (folder / "day2").mkdir(parents=True)
    shutil.copy(crashing_dng, folder / "crash.dng")
    builtin_sample(folder / "chart.dng")
    write_dng(folder / "day2" / "fixture.dng", np.zeros((40, 64), np.uint16), **FIXTURE)
    (folder / "notes.txt").write_text("not a raw file\n" * 300)
    return folder


def sqlite_rows(database: pathlib.Path) -> dict[str, dict]:
    """Rows by file name (last part of the path, as text)."""
    with sqlite3.connect(database) as connection:
        connection.row_factory = sqlite3.Row
        rows = [dict(row) for row in connection.execute("SELECT * FROM raw_files")]
    for row in rows:
        for name in ("cam_mul", "rgb_cam"):
            row[name] = None if row[name] is None else json.loads(row[name])
    return {os.fsdecode(os.path.basename(row["path"])): row for row in rows}
