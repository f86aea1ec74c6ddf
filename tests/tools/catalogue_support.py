"""Running `zub-raw catalogue` as a user does, and reading back what it wrote."""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
from collections.abc import Iterator

import numpy as np
import pytest
from reader_support import hanging
from support import build_fault_shim

from zub_libraw_tools.dng import write_dng
from zub_libraw_tools.sample import builtin_sample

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
    """The file that kills its reader beside good files and a text file."""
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


def hang_env(shim_folder: pathlib.Path, path: os.PathLike[str]) -> dict[str, str]:
    """The environment of a command in which the reader of `path` (a good file) hangs."""
    return {**os.environ, **hanging(build_fault_shim(shim_folder), path)}


def zub_raw_on_terminal(
    *args: object, cwd: pathlib.Path, answer: bytes | None = None
) -> tuple[int, str]:
    """`zub-raw catalogue ARGS` with stderr on a terminal: (status, what the terminal got).
    With `answer`, stdin is the terminal too and that is typed into it."""
    import fcntl
    import pty
    import struct
    import termios

    main, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # 0 wide else
    with subprocess.Popen(
        [sys.executable, "-m", "zub_libraw_tools", "catalogue", *map(str, args)],
        cwd=cwd,
        stdin=subprocess.DEVNULL if answer is None else terminal,
        stdout=subprocess.DEVNULL,
        stderr=terminal,
    ) as process:
        os.close(terminal)
        if answer is not None:
            os.write(main, answer)
        shown = bytearray()
        while True:
            try:
                data = os.read(main, 1 << 16)
            except OSError:  # EIO: the other side closed
                break
            if not data:
                break
            shown += data
        os.close(main)
    return process.returncode, shown.decode(errors="replace")


@contextlib.contextmanager
def read_only_view(folder: pathlib.Path, at: pathlib.Path) -> Iterator[pathlib.Path]:
    """`folder` seen at `at` through a read-only bind mount, storage no one may write
    (root ignores permissions); skips where mounting is not allowed."""
    at.mkdir()
    if subprocess.run(["mount", "--bind", folder, at], capture_output=True).returncode:
        pytest.skip("no read-only mount here (mounting needs root)")
    try:
        subprocess.run(["mount", "-o", "remount,bind,ro", at], check=True)
        yield at
    finally:
        subprocess.run(["umount", "--lazy", at], check=True)


def unchecked_row(database: pathlib.Path) -> None:
    """Adds a row that stays in the database's log alone, with no -shm beside it: a
    writer killed before its checkpoint, its card copied without the -shm."""
    code = (
        "import os, sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
        "c.execute('PRAGMA wal_autocheckpoint=0')\n"
        'c.execute("INSERT INTO raw_files (path, name, status)"\n'
        "          \" VALUES (x'2f6c6f67', '/log', 'ok')\")\n"
        "os._exit(0)\n"
    )
    subprocess.run([sys.executable, "-c", code, database], check=True)
    os.unlink(f"{database}-shm")


def charts(tmp_path: pathlib.Path, count: int = 1) -> pathlib.Path:
    """tmp_path/shots holding `count` hard links to the built-in chart (one: chart.dng)."""
    folder = tmp_path / "shots"
    folder.mkdir()
    if count == 1:
        builtin_sample(folder / "chart.dng")
        return folder
    chart = builtin_sample(tmp_path / "chart.dng")
    for number in range(count):
        os.link(chart, folder / f"{number:05}.dng")
    return folder
