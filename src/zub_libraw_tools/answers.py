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
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any

from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.reader.errors import ReaderError
from zub_libraw_tools.reader.wire import INLINE_MAX

if TYPE_CHECKING:
    import numpy as np

    from zub_libraw_tools.catalogue.rows import PictureSizes, Result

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


# An op's value as its layout declares it (the native part's table, `_native.layouts()`:
# each layout a list of (field, kind, nullable, detail)).


@functools.cache
def layouts() -> dict[str, tuple[tuple[str, str, bool, Any], ...]]:
    """Every reply layout by name, as the reader's own table declares it."""
    from zub_libraw_tools import _native

    return {name: tuple(fields) for name, fields in _native.layouts().items()}


class _Breach(Exception):
    """What in a value breaks its layout, said as the ReaderError says it."""


def check_layout(
    file: str,
    value: object,
    layout: str,
    image: memoryview | None,
    warnings: Sequence[str] = (),
    table: dict[str, tuple[tuple[str, str, bool, Any], ...]] | None = None,
    text: Callable[[str | bytes], Any] | None = None,
) -> dict[str, Any]:
    """`value` as the layout named `layout` declares it: a map of exactly its fields, each
    of its kind (integers within int64, texts within MAX_TEXT, bytes within
    MAX_PICTURE_BYTES, both as `text` makes them when given, lists of their length),
    arrays as NumPy arrays copied out of `image` (or from bin under INLINE_MAX), shaped
    as the layout says. ReaderError otherwise."""
    walk = _Walk(layouts() if table is None else table, image, text)
    try:
        return _record(value, layout, walk)
    except _Breach as breach:
        raise _refused(file, str(breach), warnings) from None


@dataclasses.dataclass
class _Walk:
    """What a walk over a value reads its layouts, arrays and texts from."""

    table: Any
    image: memoryview | None
    text: Callable[[str | bytes], Any] | None


def _record(value: object, name: str, walk: _Walk) -> dict[str, Any]:
    fields = walk.table[name]
    if type(value) is not dict or len(value) != len(fields):
        raise _Breach(f"no {name} of its {len(fields)} fields")
    checked: dict[str, Any] = {}
    for field, kind, nullable, detail in fields:
        if field not in value:
            raise _Breach(f"a {name} without {field}")
        held = value[field]
        if held is None:
            if not nullable:
                raise _Breach(f"no {name}.{field}")
            checked[field] = None
            continue
        try:
            checked[field] = _of_kind(held, kind, detail, walk)
        except _Breach as breach:
            raise _Breach(f"{name}.{field}: {breach}") from None
    return checked


def _of_kind(value: object, kind: str, detail: Any, walk: _Walk) -> Any:
    if kind == "int":
        if type(value) is not int or value not in INT64:
            raise _Breach(f"{value!r:.30} for an integer")
    elif kind == "float":
        if type(value) is not float:
            raise _Breach(f"{value!r:.30} for a number")
    elif kind == "bool":
        if type(value) is not bool:
            raise _Breach(f"{value!r:.30} for a truth value")
    elif kind == "text":
        if type(value) not in (str, bytes) or len(value) > MAX_TEXT:  # type: ignore[arg-type]
            raise _Breach("no text")
        if walk.text is not None:
            return walk.text(value)  # type: ignore[arg-type]
    elif kind == "bytes":
        if type(value) is not bytes or len(value) > MAX_PICTURE_BYTES:
            raise _Breach("no bytes")
        if walk.text is not None:
            return walk.text(value)
    elif kind == "record":
        return _record(value, detail, walk)
    elif kind == "list":
        length, (_, element, nullable, element_detail) = detail
        if type(value) is not list or (length and len(value) != length):
            raise _Breach(f"no list of {length or 'any number of'} {element}s")
        if len(value) > MAX_TEXT:
            raise _Breach(f"a list of {len(value)}")
        return [
            None if held is None and nullable else _of_kind(held, element, element_detail, walk)
            for held in value
        ]
    elif kind == "array":
        dtype, shape = detail
        array = _array(value, dtype, walk.image)
        return array.reshape(shape) if shape and _holds(array, shape) else array
    else:
        raise _Breach(f"a field of no known kind {kind!r}")
    return value


def _array(value: object, dtype: str, image: memoryview | None) -> np.ndarray:
    """An array of `dtype`, one dimension, copied: bin inline, or {offset, length} into
    the image buffer."""
    import numpy as np

    kind = np.dtype(dtype)
    if type(value) is bytes:
        if len(value) >= INLINE_MAX or len(value) % kind.itemsize:
            raise _Breach(f"an inline array of {len(value)} bytes")
        return np.frombuffer(value, kind).copy()
    if type(value) is not dict or set(value) != {"offset", "length"}:
        raise _Breach("an array that is neither bytes nor {offset, length}")
    offset, length = value["offset"], value["length"]
    size = 0 if image is None else len(image)
    if not (type(offset) is int and type(length) is int and 0 <= offset and 0 <= length):
        raise _Breach("an array at no place")
    if offset + length > size or length % kind.itemsize:
        raise _Breach(f"an array of {length} bytes at {offset} in a buffer of {size}")
    if image is None or length == 0:
        return np.empty(0, kind)
    return np.frombuffer(image, kind, length // kind.itemsize, offset).copy()


def _holds(array: np.ndarray, shape: Sequence[int]) -> bool:
    count = 1
    for side in shape:
        count *= side
    if array.size != count:
        raise _Breach(f"an array of {array.size} values for {tuple(shape)}")
    return True


def shaped(
    file: str, array: np.ndarray, shape: Sequence[int], warnings: Sequence[str] = ()
) -> np.ndarray:
    """`array` as `shape`; ReaderError when its length is not what the shape holds."""
    count = 1
    for side in shape:
        count *= side
    if array.size != count:
        raise _refused(file, f"an array of {array.size} values for {tuple(shape)}", warnings)
    return array.reshape(shape)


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


# The develop op's picture.


def check_develop(
    file: str, value: object, image: memoryview | None, warnings: Sequence[str], args: Any
) -> np.ndarray:
    """The `develop` op's answer as `develop()` returns it: its picture's bytes as
    height x width x colours (three, one for a monochrome camera; sides that LibRaw's
    unsigned shorts can announce) samples of the bits asked, uint8 or uint16."""
    import numpy as np

    checked = check_layout(file, value, "develop", image, warnings)
    bits = args["params"]["output_bps"]
    if checked["bits"] != bits:
        raise _refused(file, f"a picture of {checked['bits']} bits for {bits}", warnings)
    height, width, colours = checked["height"], checked["width"], checked["colours"]
    if not (0 < height <= MAX_SIDE and 0 < width <= MAX_SIDE and colours in (1, 3)):
        raise _refused(file, f"a picture of {height} x {width} x {colours}", warnings)
    data = checked["image"]
    if data.size % (bits // 8) != 0:
        raise _refused(file, f"a picture of {data.size} bytes for {bits} bits", warnings)
    samples = data.view(np.uint16 if bits == 16 else np.uint8)
    return shaped(file, samples, (height, width, colours), warnings)


# A thumbnail's and a row's picture.


def check_pixels(
    file: str, picture: dict[str, Any], warnings: Sequence[str] = (), fallback: bool = True
) -> dict[str, Any]:
    """A picture's pixels as a reader sends them (a thumbnail's, a row's), `data` shaped
    height x width x colours: sides of 1 to MAX_SIDE, 1, 3 or 4 colours (grey, RGB,
    CMYK), from the embedded preview or, where `fallback` allows, the raw data."""
    from zub_libraw_tools.thumbnails import EMBEDDED, RAW

    if picture["source"] not in ((EMBEDDED, RAW) if fallback else (EMBEDDED,)):
        raise _refused(file, f"a picture from {picture['source']!r:.20}", warnings)
    height, width, colours = picture["height"], picture["width"], picture["colours"]
    if not (0 < height <= MAX_SIDE and 0 < width <= MAX_SIDE and colours in (1, 3, 4)):
        raise _refused(file, f"a picture of {height} x {width} x {colours}", warnings)
    if picture["data"] is None:
        raise _refused(file, "a picture without its pixels", warnings)
    shape = (height, width, colours)
    return {**picture, "data": shaped(file, picture["data"], shape, warnings)}


def check_thumbnail(
    file: str, value: object, image: memoryview | None, warnings: Sequence[str], args: Any
) -> dict[str, Any]:
    """The `thumbnail` op's answer: a preview that does not decode (`broken`, its reason
    as text), the JPEG preview's own bytes when they were asked for as stored, or pixels
    (check_pixels; from the raw data only when the fallback was asked for)."""
    checked = check_layout(file, value, "thumbnail", image, warnings)
    if checked["broken"] is not None:
        return checked
    if not checked["jpeg"]:
        return check_pixels(file, checked, warnings, bool(args.get("fallback")))
    data = checked["data"]
    if not args.get("as_stored") or checked["source"] != "embedded" or data is None:
        raise _refused(file, "JPEG bytes no one asked for", warnings)
    if not (0 < data.size <= MAX_PICTURE_BYTES) or bytes(data[:3]) != _SIGNATURES["jpeg"]:
        raise _refused(file, "a thumbnail whose bytes are no JPEG", warnings)
    if not (0 < checked["width"] <= MAX_SIDE and 0 < checked["height"] <= MAX_SIDE):
        raise _refused(file, f"a thumbnail of {checked['width']} x {checked['height']}", warnings)
    return {**checked, "data": bytes(data)}


def check_metadata(
    file: str, value: object, image: memoryview | None, warnings: Sequence[str], args: Any
) -> Any:
    """The `metadata` op's answer as metadata.Metadata."""
    from zub_libraw_tools.identify import from_value

    checked = check_layout(file, value, "metadata", image, warnings)
    return from_value(file, checked, tuple(warnings))


def check_row(
    file: str, value: object, image: memoryview | None, warnings: Sequence[str], args: Any
) -> Result:
    """The `row` op's answer as a row's values (rows.Result), checked as the row takes
    them (check_row_values)."""
    from zub_libraw_tools.catalogue.reading import row_of_answer

    checked = check_layout(file, value, "row", image, warnings)
    return row_of_answer(file, checked, args.get("pictures"), warnings)


def check_raw(
    file: str, value: object, image: memoryview | None, warnings: Sequence[str], args: Any
) -> dict[str, Any]:
    """The `raw` op's answer: its records with their texts (the module's fixed-size
    fields, bytes on the wire) as text.Text, the colour table 48 x 48, the raw image as
    the unpacked sizes say (raw_height x raw_width)."""
    from zub_libraw_tools.text import decode_text
    from zub_libraw_tools.values import COLOUR_PERIOD

    def text(held: str | bytes) -> Any:
        return decode_text(held.encode("utf-8") if isinstance(held, str) else held)

    checked = check_layout(file, value, "raw", image, warnings, text=text)
    checked["colours"] = shaped(file, checked["colours"], (COLOUR_PERIOD,) * 2, warnings)
    picture = checked["image"]
    if picture is not None:
        sizes = (checked["unpacked"] or {}).get("sizes")
        if not sizes:
            raise _refused(file, "a raw image without its sizes", warnings)
        shape = (sizes["raw_height"], sizes["raw_width"])
        checked["image"] = shaped(file, picture, shape, warnings)
    return checked


CHECKERS: dict[str, Callable[..., Any]] = {
    "metadata": check_metadata,
    "row": check_row,
    "raw": check_raw,
    "develop": check_develop,
    "thumbnail": check_thumbnail,
}
