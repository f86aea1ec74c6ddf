"""What a reader answers, checked where it lands: one check for each kind of answer.

A reader runs LibRaw on a stranger's file, and the file may take it over: its answer
is then of the file's choosing, within what the reader's channel carries. Each use
holds the answer to what that use expects (a catalogue row's columns and types, a
developed picture's shape and type, a thumbnail's fields) on the caller's side,
whatever the reader is; an answer that fails is a ReaderError naming the file it was
for, that file's failure and no other's.
"""

from __future__ import annotations

import dataclasses
import functools
import types
import typing
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from zub_libraw_tools.core import LibRawFailure
from zub_libraw_tools.reader.errors import ReaderError

if TYPE_CHECKING:
    import numpy as np

    from zub_libraw_tools.catalogue.rows import PictureSizes, Result
    from zub_libraw_tools.previews import Thumbnail

#: The integers a catalogue's INTEGER column holds: SQLite's and Parquet's int64.
INT64 = range(-(1 << 63), 1 << 63)
#: The longest text a row's column takes from a reader, in characters: LibRaw's texts are
#: at most a few hundred bytes, its messages a line.
MAX_TEXT = 1 << 16
#: The largest encoded picture a reader may hand over (a camera's full-size preview
#: stays well below).
MAX_PICTURE_BYTES = 64 << 20
#: The longest side of a picture LibRaw makes: its sizes are unsigned shorts.
MAX_SIDE = 0xFFFF
#: The LibRaw calls whose failures a reader's function raises (LibRawFailure.call).
LIBRAW_CALLS = frozenset(
    {"open_file", "unpack", "unpack_thumb", "dcraw_make_mem_thumb", "dcraw_process"}
)
# What an encoded picture's bytes start with, by its format.
_SIGNATURES = {"jpeg": b"\xff\xd8\xff", "png": b"\x89PNG\r\n\x1a\n"}
_HINTS: dict[type, dict[str, Any]] = {}


def _refused(file: str, what: str, warnings: Sequence[str] = ()) -> ReaderError:
    return ReaderError(file, f"its reader sent {what}", warnings)


def holds(value: Any, kind: Any) -> bool:
    """Whether `value` is of the type `kind` names, all through: records (dataclasses and
    NamedTuples) field by field, unions, tuples and plain types (an int is no float, a
    bool no int)."""
    origin = typing.get_origin(kind)
    if origin in (typing.Union, types.UnionType):
        return any(holds(value, option) for option in typing.get_args(kind))
    if origin is tuple:
        if type(value) is not tuple:
            return False
        item, *more = typing.get_args(kind)
        if more == [Ellipsis]:
            return all(holds(element, item) for element in value)
        kinds = [item, *more]
        return len(value) == len(kinds) and all(map(holds, value, kinds))
    if kind is None or kind is type(None):
        return value is None
    if type(value) is not kind:
        return False
    if dataclasses.is_dataclass(kind):
        names = [field.name for field in dataclasses.fields(kind)]
    elif issubclass(kind, tuple) and hasattr(kind, "_fields"):  # a NamedTuple
        names = list(kind._fields)
    else:
        return True  # a plain type
    hints = _HINTS.get(kind)
    if hints is None:
        hints = _HINTS[kind] = typing.get_type_hints(kind)
    return all(holds(getattr(value, name), hints[name]) for name in names)


def check_failure(file: str, error: LibRawFailure) -> LibRawFailure:
    """A LibRaw failure a reader raised, as this side tells it: of one of LIBRAW_CALLS
    with an integer code, naming `file` (never a file of the reader's choosing).
    ReaderError otherwise."""
    if not (type(error.call) is str and error.call in LIBRAW_CALLS and type(error.code) is int):
        raise _refused(file, f"a failure of no LibRaw call ({error.call!r:.40})") from None
    return LibRawFailure(error.call, error.code, file)


# The catalogue's rows.


@functools.cache
def row_keys() -> frozenset[str]:
    """The columns a reader's answer may set in its file's row, with "pictures": never
    the file's own name, size and time, the schema version, nor the mark of a file
    without a picture (the caller's own finding)."""
    from zub_libraw_tools.catalogue.rows import NAMES

    own = {"path", "name", "size", "mtime_ns", "schema_version", "no_picture"}
    return frozenset(name for name in NAMES if name not in own) | {"pictures"}


@functools.cache
def _column_kinds() -> dict[str, str]:
    """Each column's SQLite type (its first word), by name."""
    from zub_libraw_tools.catalogue.rows import COLUMNS

    return {name: kind.split()[0] for name, kind in COLUMNS}


def _text(value: object) -> bool:
    if type(value) is not str or len(value) > MAX_TEXT:
        return False
    try:
        value.encode("utf-8")  # a lone surrogate is no text a store can write
    except UnicodeEncodeError:
        return False
    return True


def _fits(value: object, kind: str) -> bool:
    """Whether a column of SQLite type `kind` (its first word) takes `value`; None is NULL."""
    if value is None:
        return True
    if kind == "INTEGER":
        return type(value) is int and value in INT64
    if kind == "REAL":
        return type(value) is float or (type(value) is int and value in INT64)
    if kind == "TEXT":
        return _text(value)
    if kind == "BLOB":
        return type(value) is bytes and len(value) <= MAX_PICTURE_BYTES
    return False


def _numbers(value: object, count: int) -> bool:
    return (
        type(value) is list
        and len(value) == count
        and all(type(number) is float for number in value)
    )


# The shapes of the list columns: cam_mul a list of 4, rgb_cam 3 lists of 4.
_LISTS = {
    "cam_mul": lambda value: _numbers(value, 4),
    "rgb_cam": lambda value: (
        type(value) is list and len(value) == 3 and all(_numbers(row, 4) for row in value)
    ),
}


def check_row_values(
    file: str, value: object, sizes: PictureSizes | None, warnings: Sequence[str] = ()
) -> Result:
    """A reader's values of a catalogue row (rows.Result) as the row takes them: a dict
    of columns a reader may set (`row_keys`) with a status of rows.STATUSES, each value
    of its column's type (integers within int64, texts as str within MAX_TEXT), and
    pictures, when there are any, as `pictures` asked for them. ReaderError otherwise."""
    from zub_libraw_tools.catalogue.rows import LIST_COLUMNS, PICTURE_COLUMNS, STATUSES

    if type(value) is not dict:
        raise _refused(file, "no row's values", warnings)
    keys = row_keys()
    unknown = [key for key in value if key not in keys]
    if unknown:
        raise _refused(file, f"a value of no column it may set ({unknown[0]!r:.40})", warnings)
    status = value.get("status")
    if type(status) is not str or status not in STATUSES:
        raise _refused(file, "a row without a status", warnings)
    kinds = _column_kinds()
    for name, held in value.items():
        if name == "pictures":
            continue
        if name in LIST_COLUMNS:
            kind, fits = "list", held is None or _LISTS[name](held)
        else:
            kind, fits = kinds[name], _fits(held, kinds[name])
        if not fits:
            raise _refused(file, f"what the {kind} column {name} cannot take", warnings)
    pictures = value.get("pictures")
    if pictures is None:
        return value
    if sizes is None:
        raise _refused(file, "pictures no one asked for", warnings)
    columns = dict(PICTURE_COLUMNS)
    if type(pictures) is not dict or set(pictures) != set(columns):
        raise _refused(file, "pictures of no kind the catalogue keeps", warnings)
    for name, held in pictures.items():
        if not _fits(held, columns[name].split()[0]):
            raise _refused(file, f"what the {columns[name]} column {name} cannot take", warnings)
    if (pictures["thumbnail_size"], pictures["large_size"]) != tuple(sizes):
        raise _refused(file, "pictures of sizes no one asked for", warnings)
    return value


# A developed picture.


def check_picture(file: str, value: object, bits: int, warnings: Sequence[str] = ()) -> np.ndarray:
    """A developed picture as `develop()` returns it: height x width x colours (three, one
    for a monochrome camera), sides that LibRaw's unsigned shorts can announce, uint8
    for 8 `bits` and uint16 for 16. ReaderError otherwise."""
    import numpy as np

    if not isinstance(value, np.ndarray) or value.ndim != 3:
        raise _refused(file, "no picture of height x width x colours", warnings)
    height, width, colours = value.shape
    if not (0 < height <= MAX_SIDE and 0 < width <= MAX_SIDE and colours in (1, 3)):
        raise _refused(file, f"a picture of {height} x {width} x {colours}", warnings)
    if value.dtype != (np.uint16 if bits == 16 else np.uint8):
        raise _refused(file, f"a picture of {value.dtype} for {bits} bits", warnings)
    return value


# A thumbnail.


def check_thumbnail(
    file: str,
    value: object,
    size: int | None,
    format: str | None,
    fallback: bool,
    warnings: Sequence[str] = (),
) -> Thumbnail:
    """A thumbnail as `thumbnail(size=, format=, fallback=)` returns it: a Thumbnail of
    the format asked (JPEG or PNG when none was), its bytes that format's within
    MAX_PICTURE_BYTES, sides of at most `size` (MAX_SIDE without it), from the embedded
    preview, or the raw data when `fallback` allows it. ReaderError otherwise."""
    from zub_libraw_tools.previews import EMBEDDED, RAW, Thumbnail

    if not holds(value, Thumbnail):
        raise _refused(file, "no thumbnail", warnings)
    made = typing.cast(Thumbnail, value)
    if made.format not in _SIGNATURES or format not in (None, made.format):
        raise _refused(file, f"a thumbnail in {made.format!r:.20}", warnings)
    if not (0 < len(made.data) <= MAX_PICTURE_BYTES) or not made.data.startswith(
        _SIGNATURES[made.format]
    ):
        raise _refused(file, f"a thumbnail whose bytes are no {made.format.upper()}", warnings)
    longest = MAX_SIDE if size is None else size
    if not (0 < made.width <= longest and 0 < made.height <= longest):
        raise _refused(file, f"a thumbnail of {made.width} x {made.height}", warnings)
    if made.source not in ((EMBEDDED, RAW) if fallback else (EMBEDDED,)):
        raise _refused(file, f"a thumbnail from {made.source!r:.20}", warnings)
    return made
