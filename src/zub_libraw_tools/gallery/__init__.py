"""A web page of a catalogue, opened from the file system: `write_gallery(catalogue, DIR)`.

    from zub_libraw_tools.catalogue import Catalogue
    from zub_libraw_tools.gallery import write_gallery

    with Catalogue.open("catalogue.sqlite", read_only=True) as catalogue:
        written = write_gallery(catalogue, "gallery")

The page needs no server and no network: the pictures the catalogue stored are
copied out beside it, and its data ships as a script (browsers refuse `fetch` on
file://). The raw files are never opened again, so they need not be reachable.
Every text comes from strangers' files: the data script is JSON with `<`, `>`
and `&` escaped, and the page puts it in as text, never as markup. `texts` makes
every text the page shows.

The gallery is written into a temporary folder beside DIR and renamed into place,
so DIR holds the old gallery or the new one, never half of one; only a folder that
is new, empty or a gallery (it holds MARKER) is replaced.
"""

from __future__ import annotations

import hashlib
import importlib.resources
import json
import os
import shutil
import stat
import tempfile
from collections import Counter
from typing import TYPE_CHECKING, Any, NamedTuple

from zub_libraw_tools.errors import ToolkitError
from zub_libraw_tools.gallery.texts import (
    LABELS,
    Row,
    camera_of,
    capture_date,
    details,
    number,
    taken_text,
    text,
)
from zub_libraw_tools.names import FileName, display_name, fs_name

if TYPE_CHECKING:
    from zub_libraw_tools.catalogue import Catalogue

__all__ = ["GalleryError", "Written", "refusal", "write_gallery"]

# In a folder the gallery wrote: a re-run may replace such a folder, and no other.
MARKER = b".zub-raw-gallery"
MARKER_TEXT = "Written by zub-raw gallery: a re-run replaces everything in this folder.\n"
ASSETS = ("index.html", "gallery.js", "gallery.css")
DATA_SCRIPT = "data.js"
THUMBNAILS = "thumbnails"
LARGE = "large"


class GalleryError(ToolkitError):
    """A gallery folder that cannot be written: what was there stays as it was."""


class Written(NamedTuple):
    """What `write_gallery` wrote."""

    #: The page to open, DIR/index.html, under the name DIR was given as.
    page: str
    #: Files of the catalogue on the page, one tile each.
    files: int
    #: Those of them with a picture.
    pictures: int
    #: What the catalogue could not give of itself, in a line (a log it may not apply), or None.
    left_out: str | None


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

    def __init__(self, folder: bytes, earlier: bytes | None) -> None:
        self.folder = folder
        self.earlier = earlier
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
        self.cells.append(details(row))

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
            "labels": LABELS,  # of the large view's table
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


def write_gallery(catalogue: Catalogue, folder: FileName, *, title: str | None = None) -> Written:
    """Writes the gallery of `catalogue` (its rows and stored pictures) in place of
    `folder`, which must be new, empty or a gallery written before (replaced whole);
    `title` is the page's title (the catalogue's own name by default).

    GalleryError when `folder` may not be replaced or cannot be written, and a
    CatalogueError when the catalogue cannot be read: either way `folder` stays as it was."""
    target = os.path.realpath(fs_name(folder))
    why = refusal(target)
    if why is not None:
        raise GalleryError(f"{display_name(folder)} {why}")
    if title is None:
        title = os.path.basename(os.path.abspath(catalogue.shown))
    try:
        files, pictures = write_into(catalogue, target, title)
    except OSError as error:
        raise GalleryError(f"{display_name(folder)}: {error.strerror or error}") from None
    page = os.path.join(display_name(folder), "index.html")
    return Written(page, files, pictures, catalogue.left_out)


def write_into(catalogue: Catalogue, target: bytes, title: str) -> tuple[int, int]:
    """Writes the gallery through a temporary folder beside `target`, then puts it in
    place: (files, files with a picture)."""
    parent, base = os.path.split(target)
    os.makedirs(parent, exist_ok=True)
    temporary = tempfile.mkdtemp(prefix=b"." + base + b".", suffix=b".tmp", dir=parent)
    try:
        assets = importlib.resources.files("zub_libraw_tools") / "gallery_assets"
        for asset in ASSETS:
            with open(os.path.join(temporary, os.fsencode(asset)), "wb") as out:
                out.write((assets / asset).read_bytes())
        earlier = target if os.path.isdir(target) else None
        writer = Writer(temporary, earlier)
        for row in catalogue.rows(pictures=True):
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
