"""Small catalogues for the gallery, written directly in the catalogue's storage layout
(raw_files and thumbnails in SQLite; one row per file with its pictures in Parquet)."""

from __future__ import annotations

import io
import os
import pathlib
import sqlite3
from typing import Any

from PIL import Image

from zub_libraw_tools.catalogue.sqlite import CREATE_THUMBNAILS

# raw_files' columns the gallery reads, as the catalogue declares them.
RAW_FILES = (
    ("path", "BLOB PRIMARY KEY"),
    ("name", "TEXT NOT NULL"),
    ("status", "TEXT NOT NULL"),
    ("code_name", "TEXT"),
    ("message", "TEXT"),
    ("make", "TEXT"),
    ("model", "TEXT"),
    ("artist", "TEXT"),
    ("capture_time", "TEXT"),
    ("capture_epoch", "INTEGER"),
    ("iso", "REAL"),
    ("shutter", "REAL"),
    ("aperture", "REAL"),
    ("focal_length", "REAL"),
    ("width", "INTEGER"),
    ("height", "INTEGER"),
    ("flip", "INTEGER"),
    ("lens", "TEXT"),
    ("lens_min_focal", "REAL"),
    ("lens_max_focal", "REAL"),
    ("lens_max_aperture_wide", "REAL"),
    ("lens_max_aperture_tele", "REAL"),
    ("latitude", "REAL"),
    ("longitude", "REAL"),
    ("altitude", "REAL"),
)
PICTURES = ("thumbnail_source", "thumbnail", "thumbnail_width", "thumbnail_height")
PICTURES += ("large", "large_width", "large_height")

HOSTILE_NAME = "/archive/<img src=x onerror=alert(1)>.dng"
HOSTILE_ARTIST = "<script>document.title = 'pwned'; window.pwned = 1</script>"
# A file's name holds no slash, its texts may: both try to end a script or open a comment.
BREAKOUT_NAME = "/archive/<!--<script>window.pwned = 2<!--.dng"
BREAKOUT_MODEL = "</script><!--<script>window.pwned = 3</script>"


def jpeg(size: tuple[int, int], colour: tuple[int, int, int]) -> bytes:
    out = io.BytesIO()
    Image.new("RGB", size, colour).save(out, "JPEG", quality=90)
    return out.getvalue()


def shot(path: bytes | str, **fields: Any) -> dict[str, Any]:
    """A file the catalogue read, with its pictures when `colour` is given."""
    path = os.fsencode(path)
    row: dict[str, Any] = {"path": path, "name": path.decode("utf-8", "backslashreplace")}
    row.update(status="ok", make="Canon", model="Canon EOS 550D", iso=100.0, shutter=0.02)
    colour = fields.pop("colour", None)
    large = fields.pop("large", True)
    row.update(fields)
    if colour is not None:
        row.update(thumbnail_source="embedded", thumbnail=jpeg((96, 64), colour))
        row.update(thumbnail_width=96, thumbnail_height=64)
        if large:
            row.update(large=jpeg((480, 320), colour), large_width=480, large_height=320)
    return row


def failed(path: str, status: str, message: str, code_name: str | None = None) -> dict[str, Any]:
    unknown = dict.fromkeys(("make", "model", "iso", "shutter"))
    return shot(path, status=status, message=message, code_name=code_name, **unknown)


# Every kind of tile: pictures large and small, none, failures, hostile texts, a non-UTF-8 name.
FILES = [
    shot(
        "/archive/2021/IMG_0001.CR2",
        colour=(200, 40, 40),
        capture_time="2021:06:07 08:09:10",
        capture_epoch=1623053350,
        lens="EF-S18-55mm f/3.5-5.6 IS",
        lens_min_focal=18.0,
        lens_max_focal=55.0,
        aperture=5.6,
        focal_length=35.0,
        artist="Ann Example",
    ),
    shot(
        "/archive/2021/IMG_0002.CR2",
        colour=(40, 200, 40),
        large=False,
        capture_time="2021:06:08 09:00:00",
        capture_epoch=1623142800,
        iso=1600.0,
        shutter=0.6,
        lens="EF-S18-55mm f/3.5-5.6 IS",
    ),
    shot(
        "/archive/2019/DSC_0100.NEF",
        colour=(40, 40, 200),
        make="NIKON CORPORATION",
        model="NIKON D70",
        capture_time="2019:01:02 03:04:05",
        capture_epoch=1546398245,
        iso=200.0,
        shutter=1 / 250,
        latitude=34.007056,
        longitude=36.205111,
        altitude=1200.0,
    ),
    shot("/archive/2019/no-thumbnail.ARW", make="SONY", model="SLT-A55V", iso=400.0),
    failed(
        "/archive/notes.txt",
        "unsupported",
        "open_file: Unsupported file format or not RAW file",
        "LIBRAW_FILE_UNSUPPORTED",
    ),
    failed("/archive/crash.dng", "crashed", "killed by SIGSEGV"),
    shot(
        HOSTILE_NAME, colour=(200, 200, 40), make="<b>Acme</b>", model="One", artist=HOSTILE_ARTIST
    ),
    shot(BREAKOUT_NAME, colour=(40, 200, 200), model=BREAKOUT_MODEL),
    shot(b"/archive/caf\xe9.dng", colour=(120, 120, 120), iso=3200.0),
]


def write_sqlite(database: pathlib.Path, files: list[dict[str, Any]] = FILES) -> pathlib.Path:
    names = [name for name, _ in RAW_FILES]
    with sqlite3.connect(database) as connection:
        connection.execute(
            "CREATE TABLE raw_files ({})".format(", ".join(f"{n} {t}" for n, t in RAW_FILES))
        )
        connection.execute(CREATE_THUMBNAILS)  # the catalogue's own table
        insert = (
            f"INSERT INTO raw_files ({', '.join(names)}) VALUES ({', '.join('?' * len(names))})"
        )
        for row in files:
            connection.execute(insert, [row.get(name) for name in names])
            if row.get("thumbnail") is not None:
                connection.execute(
                    "INSERT INTO thumbnails (path, source, thumbnail, thumbnail_width,"
                    " thumbnail_height, large, large_width, large_height) VALUES (?,?,?,?,?,?,?,?)",
                    [row["path"]] + [row.get(name) for name in PICTURES],
                )
    connection.close()
    return database


def write_parquet(folder: pathlib.Path, parts: list[list[dict[str, Any]]]) -> pathlib.Path:
    """A dataset of one part file per list of rows, numbered as the catalogue numbers them."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    kinds = {"BLOB": pa.binary(), "TEXT": pa.string(), "INTEGER": pa.int64(), "REAL": pa.float64()}
    schema = [(name, kinds[kind.split()[0]]) for name, kind in RAW_FILES]
    schema += [("thumbnail_source", pa.string()), ("thumbnail", pa.binary())]
    schema += [(name, pa.int64()) for name in ("thumbnail_width", "thumbnail_height")]
    schema += [("large", pa.binary())]
    schema += [(name, pa.int64()) for name in ("large_width", "large_height")]
    arrow_schema = pa.schema(schema)
    folder.mkdir()
    for number, rows in enumerate(parts, 1):
        columns = {name: [row.get(name) for row in rows] for name in arrow_schema.names}
        pq.write_table(
            pa.table(columns, schema=arrow_schema), folder / f"part-{number:06d}.parquet"
        )
    return folder
