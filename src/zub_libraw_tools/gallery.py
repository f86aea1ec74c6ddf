"""`zub-raw gallery --db FILE -o DIR`: a web page of the catalogue, opened from the file system.

The page needs no server and no network: the pictures the catalogue stored are
copied out beside it, and its data ships as a script (browsers refuse `fetch` on
file://). The raw files are never opened again, so they need not be reachable.
Every text comes from strangers' files: the data script is JSON with `<`, `>`
and `&` escaped, and the page puts it in as text, never as markup.

The gallery is written into a temporary folder beside DIR and renamed into place,
so DIR holds the old gallery or the new one, never half of one.
"""

from __future__ import annotations

import argparse
import hashlib
import importlib.resources
import importlib.util
import json
import math
import os
import re
import shutil
import stat
import sys
import tempfile
import urllib.parse
from collections import Counter
from collections.abc import Iterator
from typing import Any, NamedTuple

from zub_libraw_tools.cli.options import add_catalogue_location
from zub_libraw_tools.core import display_name, fs_name, shutter_text
from zub_libraw_tools.errors import ToolkitError

__all__ = ["GalleryError", "Source", "parquet_source", "refusal", "sqlite_source", "write_gallery"]

# In a folder the gallery wrote: a re-run may replace such a folder, and no other.
MARKER = b".zub-raw-gallery"
MARKER_TEXT = "Written by zub-raw gallery: a re-run replaces everything in this folder.\n"
ASSETS = ("index.html", "gallery.js", "gallery.css")
DATA_SCRIPT = "data.js"
THUMBNAILS = "thumbnails"
LARGE = "large"

# Stored pictures: never shown in the file's table, copied out as files instead.
PICTURE_COLUMNS = ("thumbnail", "large")
# The catalogue's own columns the page needs; the others are only shown in the table.
REQUIRED = ("path", "name", "status")
THUMBNAIL_COLUMNS = {  # the thumbnails table's columns under their Parquet names
    "source": "thumbnail_source",
    "thumbnail": "thumbnail",
    "thumbnail_width": "thumbnail_width",
    "thumbnail_height": "thumbnail_height",
    "large": "large",
    "large_width": "large_width",
    "large_height": "large_height",
}

Row = dict[str, Any]


class GalleryError(ToolkitError):
    """A source or a target that cannot be used: nothing was changed."""


class Source(NamedTuple):
    """A catalogue's rows as the gallery reads them, each a dict of column to value."""

    #: Every column but the path and the pictures, in the catalogue's order.
    columns: list[str]
    #: The rows, with the stored pictures (thumbnail, large) where there are any.
    rows: Iterator[Row]
    #: What the gallery could not read of it, in a line, or None.
    left_out: str | None = None


# Reading the catalogue.


def sqlite_source(database: bytes) -> Source:
    """The rows of a SQLite catalogue (opened read-only) with its stored pictures;
    GalleryError when it is no catalogue."""
    import sqlite3

    shown = display_name(database)
    try:
        connection, tables, left_out = read_only(database)
        found = [row[1] for row in connection.execute("PRAGMA table_info(raw_files)")]
    except sqlite3.Error as error:
        raise GalleryError(f"{shown}: {error}") from None
    missing = [name for name in REQUIRED if name not in found]
    if missing:
        connection.close()
        raise GalleryError(f"{shown} is not a catalogue (no raw_files table with {missing[0]})")
    # Column names come from the database's own schema and our table above, quoted.
    selected = [f'r."{name}"' for name in found]
    join = ""
    if "thumbnails" in tables:
        present = {row[1] for row in connection.execute("PRAGMA table_info(thumbnails)")}
        selected += [
            f't."{old}" AS "{new}"' for old, new in THUMBNAIL_COLUMNS.items() if old in present
        ]
        join = "LEFT JOIN thumbnails AS t ON t.path = r.path"
    query = f"SELECT {', '.join(selected)} FROM raw_files AS r {join} ORDER BY r.path"
    try:
        cursor = connection.execute(query)
    except sqlite3.Error as error:
        connection.close()
        raise GalleryError(f"{shown}: {error}") from None
    names = [description[0] for description in cursor.description]

    def rows() -> Iterator[Row]:
        try:
            for values in cursor:
                yield dict(zip(names, values, strict=True))
        except sqlite3.Error as error:
            raise GalleryError(f"{shown}: {error}") from None
        finally:
            connection.close()

    return Source(table_columns(names), rows(), left_out)


def read_only(database: bytes) -> tuple[Any, set[str], str | None]:
    """A read-only connection to a SQLite file, the names in its schema, and what it
    could not read there in a line (or None)."""
    import sqlite3

    uri = "file:" + urllib.parse.quote(os.path.abspath(database))
    try:
        return (*opened(uri + "?mode=ro"), None)
    except sqlite3.OperationalError as error:
        # In WAL mode even a reader makes the -shm file beside the database, which storage
        # we may not write refuses: the file is read as it is then, without its log (the
        # catalogue moves its log into the file when a run ends).
        if error.sqlite_errorcode & 0xFF not in (sqlite3.SQLITE_CANTOPEN, sqlite3.SQLITE_READONLY):
            raise
    connection, tables = opened(uri + "?immutable=1")
    try:
        logged = os.path.getsize(database + b"-wal")
    except OSError:  # none there
        logged = 0
    shown = display_name(database)
    left_out = (
        f"{shown}: its log {shown}-wal cannot be applied where it may not be written:"
        " the rows written since its last checkpoint are left out"
    )
    return connection, tables, left_out if logged else None


def opened(uri: str) -> tuple[Any, set[str]]:
    """A connection to a SQLite URI, and the names in its schema (read, so that a file
    that cannot be read fails here)."""
    import sqlite3

    connection = sqlite3.connect(uri, uri=True)
    try:
        return connection, {row[0] for row in connection.execute("SELECT name FROM sqlite_master")}
    except sqlite3.Error:
        connection.close()
        raise


def parquet_source(folder: bytes) -> Source:
    """The rows of a Parquet catalogue's part files (pyarrow, the cluster extra);
    GalleryError when it is no catalogue."""
    import pyarrow.parquet as pq

    from zub_libraw_tools.catalogue.parquet import numbered_parts

    shown = display_name(folder)
    if not os.path.isdir(folder):
        raise GalleryError(f"{shown} is not a folder")
    parts = [os.fsdecode(path) for _, path in numbered_parts(folder)]
    if not parts:
        raise GalleryError(f"{shown} holds no Parquet catalogue (no part files)")
    try:
        schemas = [pq.read_schema(part) for part in parts]
        names = schemas[-1].names
        missing = [name for name in REQUIRED if name not in names]
        if missing or any(schema.names != names for schema in schemas):
            what = f"no {missing[0]} column" if missing else "parts of other columns"
            raise GalleryError(f"{shown} is not a catalogue ({what})")
        paths = [pq.read_table(part, columns=["path"]).column("path").to_pylist() for part in parts]
    except GalleryError:
        raise
    except Exception as error:  # pyarrow's errors have no common base of their own
        raise GalleryError(f"{shown}: {error}") from None
    # A merge that was killed can leave a path in two parts: the later row is the newer.
    newest = {path: index for index, path in enumerate(p for part in paths for p in part)}
    wanted = set(newest.values())

    def rows() -> Iterator[Row]:
        index = 0
        try:
            for part in parts:
                for batch in pq.ParquetFile(part).iter_batches(batch_size=64):
                    for row in batch.to_pylist():
                        if index in wanted:
                            yield row
                        index += 1
        except Exception as error:  # a part that broke after its first reading
            raise GalleryError(f"{shown}: {error}") from None

    return Source(table_columns(names), rows())


def table_columns(names: list[str]) -> list[str]:
    return [name for name in names if name != "path" and name not in PICTURE_COLUMNS]


# What the page shows: texts made here, so the page only puts them in.

TIMESTAMP = re.compile(r"(\d{4}):(\d\d):(\d\d) (\d\d:\d\d:\d\d)")
UNITS = {
    "focal_length": "{:g} mm",
    "lens_min_focal": "{:g} mm",
    "lens_max_focal": "{:g} mm",
    "aperture": "f/{:g}",
    "lens_max_aperture_wide": "f/{:g}",
    "lens_max_aperture_tele": "f/{:g}",
    "latitude": "{:.6f}°",
    "longitude": "{:.6f}°",
    "altitude": "{:.1f} m",
}


# Another tool may have put any type in any column (SQLite keeps what it is given):
# what is not of the column's own type is shown as text.


def cell_text(column: str, value: Any) -> str | None:
    """A value of the file's table as people read it; None for an unknown one."""
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return None
    if column == "capture_time":
        return taken_text(value)
    if number(value) is not None:
        if column == "shutter":
            return shutter_text(value)
        if column in UNITS:
            return UNITS[column].format(value)
    if isinstance(value, float):
        return f"{value:g}"
    if isinstance(value, list):  # Parquet's lists; SQLite holds the same as JSON text
        return json.dumps(value)
    return text(value)


def text(value: Any) -> str | None:
    """Any value as text: bytes escaped where they are not UTF-8; None stays None."""
    if value is None or isinstance(value, str):
        return value
    return display_name(value) if isinstance(value, bytes) else str(value)


def taken_text(capture_time: Any) -> str | None:
    """LibRaw's `2021:06:07 08:09:10` as `2021-06-07 08:09:10`."""
    shown = text(capture_time)
    match = TIMESTAMP.fullmatch(shown or "")
    return f"{match[1]}-{match[2]}-{match[3]} {match[4]}" if match else shown


def capture_date(capture_time: Any) -> str | None:
    """`2021-06-07`, what a date field of the page compares with; None when unknown."""
    match = TIMESTAMP.fullmatch(text(capture_time) or "")
    return f"{match[1]}-{match[2]}-{match[3]}" if match else None


def camera_of(row: Row) -> str | None:
    make, model = (text(row.get(key)) or "" for key in ("make", "model"))
    camera = model if model.lower().startswith(make.lower()) else f"{make} {model}"
    return camera.strip() or None


def number(value: Any) -> float | None:
    if isinstance(value, int | float) and not isinstance(value, bool) and math.isfinite(value):
        return value
    return None


# Fields of every file, one list per field: the page reads them by the file's index.
FIELDS = (
    "name",  # the whole path, displayable
    "file",  # its last part, under the tile
    "camera",
    "lens",
    "taken",  # capture time as text
    "date",  # its date, YYYY-MM-DD, for the date range
    "epoch",
    "iso",
    "status",
    "message",
    "thumbnail",  # the picture's file in the gallery, or None
    "large",
)


class Writer:
    """The data and the pictures of a gallery being written into `folder`.

    A picture's file is named by its contents, so a re-run links the files of the
    gallery it replaces (`earlier`) that are still the same instead of writing them
    again: ten thousand large views are two gigabytes.
    """

    def __init__(self, folder: bytes, columns: list[str], earlier: bytes | None) -> None:
        self.folder = folder
        self.earlier = earlier
        self.columns = columns
        self.fields: dict[str, list[Any]] = {field: [] for field in FIELDS}
        self.cells: list[list[str | None]] = []
        self.pictures = 0
        self.written: set[str] = set()
        for sub in (THUMBNAILS, LARGE):
            os.mkdir(os.path.join(folder, os.fsencode(sub)))

    def picture(self, kind: str, data: Any) -> str | None:
        """The picture's file in the gallery, written or linked; None without one (or
        with a value that is no picture's bytes)."""
        if not data or not isinstance(data, bytes):
            return None
        name = f"{kind}/{hashlib.sha256(data).hexdigest()[:32]}.jpg"
        if name not in self.written:
            path = os.path.join(self.folder, os.fsencode(name))
            if not self._link_earlier(name, path, len(data)):
                with open(path, "wb") as out:
                    out.write(data)
            self.written.add(name)
        return name

    def _link_earlier(self, name: str, path: bytes, size: int) -> bool:
        if self.earlier is None:
            return False
        earlier = os.path.join(self.earlier, os.fsencode(name))
        try:
            found = os.lstat(earlier)
            if not stat.S_ISREG(found.st_mode) or found.st_size != size:
                return False
            os.link(earlier, path, follow_symlinks=False)
        except OSError:  # none there, or a file system without hard links
            return False
        return True

    def add(self, row: Row) -> None:
        thumbnail = self.picture(THUMBNAILS, row.get("thumbnail"))
        large = self.picture(LARGE, row.get("large"))
        self.pictures += thumbnail is not None
        name = text(row["name"]) or text(row.get("path")) or ""
        values = {
            "name": name,
            "file": name.rsplit("/", 1)[-1],
            "camera": camera_of(row),
            "lens": text(row.get("lens")) or None,
            "taken": taken_text(row.get("capture_time")),
            "date": capture_date(row.get("capture_time")),
            "epoch": number(row.get("capture_epoch")),
            "iso": number(row.get("iso")),
            "status": text(row["status"]) or "",
            "message": text(row.get("message")),
            "thumbnail": thumbnail,
            "large": large,
        }
        for field, value in values.items():
            self.fields[field].append(value)
        self.cells.append([cell_text(column, row.get(column)) for column in self.columns])

    def data(self, title: str) -> dict[str, Any]:
        fields = self.fields
        indices = range(len(self.cells))
        by_name = sorted(indices, key=lambda i: (fields["name"][i].casefold(), i))
        dated = [i for i in by_name if fields["epoch"][i] is not None]
        undated = [i for i in by_name if fields["epoch"][i] is None]
        oldest = sorted(dated, key=lambda i: fields["epoch"][i])
        return {
            "title": title,
            "fields": fields,
            "columns": self.columns,
            "cells": self.cells,
            # Sorted here once, so the page only filters.
            "orders": {"time": oldest + undated, "newest": oldest[::-1] + undated, "name": by_name},
            "choices": {field: choices(fields[field]) for field in ("camera", "lens", "status")},
        }


def choices(values: list[str | None]) -> list[tuple[str | None, int]]:
    """Each value and how many files have it, most common first; None (unknown) last."""
    counts = Counter(values)
    known = sorted((v for v in counts if v is not None), key=lambda v: (-counts[v], v.casefold()))
    return [(value, counts[value]) for value in known] + (
        [(None, counts[None])] if None in counts else []
    )


# JSON inside a script: nothing in it can end the script or open a comment, whatever
# the texts hold; the page's JSON.parse reads the escapes back.
SCRIPT_ESCAPES = str.maketrans(
    {"<": "\\u003c", ">": "\\u003e", "&": "\\u0026", "\u2028": "\\u2028", "\u2029": "\\u2029"}
)


def data_script(data: dict[str, Any]) -> str:
    text = json.dumps(data, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
    return f"window.GALLERY = JSON.parse({json.dumps(text).translate(SCRIPT_ESCAPES)});\n"


# Writing DIR.


def refusal(target: bytes) -> str | None:
    """Why `target` may not be replaced by a gallery; None when it may."""
    if not os.path.lexists(target):
        return None
    if not os.path.isdir(target):
        return "is not a folder"
    try:
        entries = os.listdir(target)
    except OSError as error:
        return f"cannot be listed ({error.strerror})"
    if entries and MARKER not in entries:
        return "holds files that are not a gallery of zub-raw; choose an empty or new folder"
    return None


def write_gallery(source: Source, target: bytes, title: str) -> tuple[int, int]:
    """Writes the gallery of `source` in place of `target`: (files, files with a picture).

    `target` is replaced whole, through a temporary folder beside it; ask `refusal`
    first whether it may be. `title` is the page's title."""
    parent, base = os.path.split(target)
    os.makedirs(parent, exist_ok=True)
    temporary = tempfile.mkdtemp(prefix=b"." + base + b".", suffix=b".tmp", dir=parent)
    try:
        assets = importlib.resources.files("zub_libraw_tools") / "gallery_assets"
        for asset in ASSETS:
            with open(os.path.join(temporary, os.fsencode(asset)), "wb") as out:
                out.write((assets / asset).read_bytes())
        earlier = target if os.path.isdir(target) else None
        writer = Writer(temporary, source.columns, earlier)
        for row in source.rows:
            writer.add(row)
        with open(os.path.join(temporary, os.fsencode(DATA_SCRIPT)), "w", encoding="ascii") as out:
            out.write(data_script(writer.data(title)))
        with open(os.path.join(temporary, MARKER), "w", encoding="utf-8") as out:
            out.write(MARKER_TEXT)
        os.chmod(temporary, 0o755)  # mkdtemp's folder is the owner's alone
        put_in_place(temporary, target)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise
    return len(writer.cells), writer.pictures


def put_in_place(folder: bytes, target: bytes) -> None:
    if not os.path.lexists(target):
        os.rename(folder, target)
        return
    parent, base = os.path.split(target)
    old = tempfile.mkdtemp(prefix=b"." + base + b".", suffix=b".old", dir=parent)
    os.rename(target, old)  # over the empty folder just made
    try:
        os.rename(folder, target)
    except BaseException:
        os.rename(old, target)
        raise
    shutil.rmtree(old, ignore_errors=True)


# The command.


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_catalogue_location(parser, "SQLite catalogue", "a Parquet catalogue instead")
    parser.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="DIR",
        help="folder of the gallery: new, empty, or a gallery written before (replaced)",
    )


def run(args: argparse.Namespace) -> int:
    def say(text: str) -> None:
        print(f"zub-raw gallery: {text}", file=sys.stderr)

    parquet = args.parquet is not None
    where = fs_name(args.parquet if parquet else args.db)
    if not os.path.exists(where):
        say(f"no such {'folder' if parquet else 'file'}: {display_name(where)}")
        return 2
    if parquet and importlib.util.find_spec("pyarrow") is None:
        say("--parquet needs pyarrow: pip install 'zub_libraw[cluster]'")
        return 2
    target = os.path.realpath(fs_name(args.output))
    why = refusal(target)
    if why is not None:
        say(f"{display_name(args.output)} {why}")
        return 1
    try:
        source = parquet_source(where) if parquet else sqlite_source(where)
        if source.left_out is not None:
            say(source.left_out)
        title = os.path.basename(os.path.abspath(display_name(where)))
        files, pictures = write_gallery(source, target, title)
    except GalleryError as error:
        say(str(error))
        return 1
    except OSError as error:
        say(f"{display_name(args.output)}: {error.strerror or error}")
        return 1
    page = os.path.join(display_name(args.output), "index.html")
    print(f"{page}: {files} files, {pictures} with a picture")
    return 0
