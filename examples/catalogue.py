"""Catalogue a folder of raw camera files into an SQLite database.

    python examples/catalogue.py FOLDER [--db catalogue.sqlite] [--jobs N]

Every file under FOLDER is opened with LibRaw in a pool of worker processes
(LibRaw's calls hold the interpreter lock, so threads would take turns), with a
progress bar. Make, model, capture time, exposure and image size go into the
table raw_files, keyed by path; a file LibRaw cannot open is kept with its return
code, listed at the end, and the scan goes on. Running it again updates the rows.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import os
import pathlib
import sqlite3
import sys
from collections.abc import Callable
from concurrent.futures import ProcessPoolExecutor
from typing import TypeVar

from identify import return_code
from tqdm import tqdm

import zub_libraw

T = TypeVar("T")

SCHEMA = """
CREATE TABLE IF NOT EXISTS raw_files (
    path TEXT PRIMARY KEY,
    open_code INTEGER NOT NULL,  -- LibRaw's return code of open_file, 0 on success
    make TEXT,
    model TEXT,
    taken TEXT,                  -- capture time, 'YYYY:MM:DD HH:MM:SS' in local time
    iso REAL,
    shutter REAL,                -- seconds
    aperture REAL,               -- f-number
    focal_length REAL,           -- millimetres
    width INTEGER,               -- visible image, photosites
    height INTEGER
)
"""


@dataclasses.dataclass
class Entry:
    path: str
    open_code: int
    make: str | None = None
    model: str | None = None
    taken: str | None = None
    iso: float | None = None
    shutter: float | None = None
    aperture: float | None = None
    focal_length: float | None = None
    width: int | None = None
    height: int | None = None


COLUMNS = [field.name for field in dataclasses.fields(Entry)]
INSERT = (
    f"INSERT OR REPLACE INTO raw_files ({', '.join(COLUMNS)}) "
    f"VALUES ({', '.join(':' + c for c in COLUMNS)})"
)


def readable(read: Callable[[], T]) -> T | None:
    """A field's value, or None when it cannot be read (text not UTF-8, a time out of range)."""
    try:
        return read()
    except ValueError:
        return None


def read_metadata(path: str) -> Entry:
    """One catalogue entry; runs in a worker process."""
    processor = zub_libraw.LibRaw()
    code = processor.open_file(path)
    if code != zub_libraw.LibRaw_errors.LIBRAW_SUCCESS:
        return Entry(path, code)
    data = processor.imgdata
    idata, other, sizes = data.idata, data.other, data.sizes
    return Entry(
        path,
        code,
        make=readable(lambda: idata.make),
        model=readable(lambda: idata.model),
        taken=readable(lambda: other.timestamp),
        iso=other.iso_speed,
        shutter=other.shutter,
        aperture=other.aperture,
        focal_length=other.focal_len,
        width=sizes.width,
        height=sizes.height,
    )


def catalogue(folder: pathlib.Path, database: pathlib.Path, jobs: int) -> list[Entry]:
    """Scan `folder` into `database`; returns the entries of the files LibRaw could not open."""
    paths = sorted(str(p) for p in folder.rglob("*") if p.is_file())
    failed = []
    with (
        contextlib.closing(sqlite3.connect(database)) as connection,
        connection,
        ProcessPoolExecutor(max_workers=jobs) as pool,
    ):
        connection.execute(SCHEMA)
        entries = pool.map(read_metadata, paths, chunksize=max(1, len(paths) // (8 * jobs)))
        for entry in tqdm(entries, total=len(paths), unit="file", desc="catalogue"):
            connection.execute(INSERT, dataclasses.asdict(entry))
            if entry.open_code != zub_libraw.LibRaw_errors.LIBRAW_SUCCESS:
                failed.append(entry)
    return failed


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", type=pathlib.Path)
    parser.add_argument("--db", type=pathlib.Path, default=pathlib.Path("catalogue.sqlite"))
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args(argv[1:])
    if not args.folder.is_dir():
        parser.error(f"{args.folder} is not a folder")
    failed = catalogue(args.folder, args.db, args.jobs)
    with contextlib.closing(sqlite3.connect(args.db)) as connection:
        (count,) = connection.execute(
            "SELECT count(*) FROM raw_files WHERE open_code = 0"
        ).fetchone()
    print(f"{args.db}: {count} raw files catalogued in all")
    if failed:
        print(f"LibRaw could not open {len(failed)} of this scan:")
        for entry in failed:
            print(f"  {return_code(entry.open_code):<32} {entry.path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
