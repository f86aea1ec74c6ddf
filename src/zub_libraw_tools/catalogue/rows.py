"""What one row of the catalogue holds, for every store alike."""

from __future__ import annotations

from typing import Any, NamedTuple

from zub_libraw_tools import codes
from zub_libraw_tools.names import display_name

# Statuses: every file found ends in exactly one row with one of these.
OK = "ok"
UNSUPPORTED = "unsupported"  # LibRaw does not know the format
ERROR = "error"  # LibRaw failed with another code (or the reader failed)
CRASHED = "crashed"  # killed the reader process that read it
TIMEOUT = "timeout"
UNREADABLE = "unreadable"  # permissions, vanished, dangling link, not a regular file
STATUSES = (OK, UNSUPPORTED, ERROR, CRASHED, TIMEOUT, UNREADABLE)
FINE = (OK, UNSUPPORTED)  # a run where every file ends in one of these succeeded
STATUS_HELP = {
    OK: "read",
    UNSUPPORTED: "not a raw format LibRaw knows",
    ERROR: "LibRaw refused it (code and code_name say why), or it took more memory than a"
    " reader may",
    CRASHED: "killed its reader (signal says how)",
    TIMEOUT: "still unread after --timeout",
    UNREADABLE: "could not be opened: permissions, vanished, a dangling link, not a regular file",
}

# What a row holds, and what it means: bumped by every change of a column or of what
# one holds. Each row keeps the version it was read with; older rows are read again.
#   1  the first catalogue (recorded nowhere)
#   2  schema_version; unknown ISO, shutter, aperture, focal length NULL, not 0;
#      capture times read in UTC; patterns of every tile size
#   3  warnings
#   4  lens and GPS position; the thumbnails table (Parquet: its columns in the rows)
#   5  no_picture; pictures from the raw data where the preview is smaller than the large view
#   6  object_version: objects in object storage
SCHEMA_VERSION = 6

# (name, SQLite type); the order is the order of a row.
COLUMNS: tuple[tuple[str, str], ...] = (
    ("path", "BLOB PRIMARY KEY"),  # the name as the file system holds it (exact bytes), or a URL
    ("name", "TEXT NOT NULL"),  # the same as text, bytes not UTF-8 escaped; indexed
    ("size", "INTEGER"),
    ("mtime_ns", "INTEGER"),
    ("status", "TEXT NOT NULL"),
    ("code", "INTEGER"),  # LibRaw's return code of the call that failed
    ("code_name", "TEXT"),
    ("signal", "INTEGER"),  # what killed the reader of a crashed file
    ("message", "TEXT"),
    ("make", "TEXT"),
    ("model", "TEXT"),
    ("normalized_make", "TEXT"),
    ("normalized_model", "TEXT"),
    ("software", "TEXT"),
    ("artist", "TEXT"),
    ("capture_time", "TEXT"),  # the wall-clock time the camera recorded
    ("capture_epoch", "INTEGER"),  # that time read as UTC: not an instant
    ("iso", "REAL"),  # this and the next three NULL when the file has none
    ("shutter", "REAL"),  # seconds
    ("aperture", "REAL"),  # f-number
    ("focal_length", "REAL"),  # millimetres
    ("raw_width", "INTEGER"),
    ("raw_height", "INTEGER"),
    ("width", "INTEGER"),  # visible image
    ("height", "INTEGER"),
    ("left_margin", "INTEGER"),
    ("top_margin", "INTEGER"),
    ("flip", "INTEGER"),
    ("filters", "INTEGER"),
    ("pattern", "TEXT"),  # repeating tile of the mosaic, row by row
    ("colours", "TEXT"),  # LibRaw's cdesc: the letter of each colour index
    ("black", "INTEGER"),  # after open_file
    ("maximum", "INTEGER"),
    ("unpack_code", "INTEGER"),  # this and the next two only with --unpack
    ("black_unpacked", "INTEGER"),
    ("maximum_unpacked", "INTEGER"),
    ("cam_mul", "TEXT"),  # JSON list of 4
    ("rgb_cam", "TEXT"),  # JSON list of 3 lists of 4
    ("baseline_exposure", "REAL"),
    ("warnings", "TEXT"),  # what LibRaw wrote to stderr reading it, a line each; NULL: none
    ("lens", "TEXT"),  # this and the next seven NULL where LibRaw reads none
    ("lens_min_focal", "REAL"),  # millimetres
    ("lens_max_focal", "REAL"),
    ("lens_max_aperture_wide", "REAL"),  # f-number at the short end
    ("lens_max_aperture_tele", "REAL"),
    ("latitude", "REAL"),  # signed decimal degrees, north and east positive
    ("longitude", "REAL"),
    ("altitude", "REAL"),  # metres above sea level
    ("no_picture", "INTEGER"),  # 1: --thumbnails found no picture in the file as it is
    ("object_version", "TEXT"),  # an object's version id or ETag in its store; NULL: a file
    ("schema_version", "INTEGER"),  # SCHEMA_VERSION of the run that read this row
)
NAMES = tuple(name for name, _ in COLUMNS)
# The stored pictures of a file (`--thumbnails`), as the thumbnails table of SQLite holds
# them beside the file's size and time; Parquet keeps them in the row.
PICTURE_COLUMNS: tuple[tuple[str, str], ...] = (
    ("thumbnail_source", "TEXT"),  # EMBEDDED (the camera's preview) or RAW (half-size picture)
    ("thumbnail", "BLOB"),  # upright JPEG, long edge at most thumbnail_size
    ("thumbnail_width", "INTEGER"),
    ("thumbnail_height", "INTEGER"),
    ("large", "BLOB"),  # upright JPEG, long edge at most large_size; NULL with large_size 0
    ("large_width", "INTEGER"),
    ("large_height", "INTEGER"),
    ("thumbnail_size", "INTEGER"),  # the settings they were made with
    ("large_size", "INTEGER"),
)
PICTURE_NAMES = tuple(name for name, _ in PICTURE_COLUMNS)
LIST_COLUMNS = ("cam_mul", "rgb_cam")

Row = tuple[Any, ...]
Result = dict[str, Any]  # a row's values but the file's name, size and time


class PictureSizes(NamedTuple):
    """Long edges of the stored pictures: the thumbnail's and the large view's (0: none)."""

    #: The thumbnail's long edge in pixels.
    thumbnail: int
    #: The large view's; 0: none.
    large: int


class Task(NamedTuple):
    """A file to read, with the size and modification time it had when the scan found it."""

    #: Its absolute name, as the file system holds it, or an object's URL.
    path: bytes
    #: Its size in bytes; None when none was to be had (an unreadable file).
    size: int | None
    #: Its modification time in nanoseconds; None likewise.
    mtime_ns: int | None
    #: An object's version marker in its store (version id or ETag); None for a file.
    version: str | None = None


def row_of(task: Task, result: Result) -> Row:
    """The row of `task`'s file: its own name, size and time over whatever `result` says."""
    fields = {**result, "path": task.path, "name": display_name(task.path), "size": task.size}
    fields.update(
        mtime_ns=task.mtime_ns, object_version=task.version, schema_version=SCHEMA_VERSION
    )
    return tuple(map(fields.get, NAMES))


def failure(status: str, code: int | None = None, **fields: Any) -> Result:
    if code is not None:
        fields.update(code=code, code_name=codes.lookup(code).name)
    return {"status": status, **fields}


def reason(error: OSError) -> str:
    """The file system's reason, as a row's message."""
    return error.strerror or str(error)
