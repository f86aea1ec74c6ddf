"""What every subcommand needs: opening any file name, reading texts and times as they come."""

from __future__ import annotations

import calendar
import os
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import NamedTuple, Union

import zub_libraw
from zub_libraw_tools.codes import describe

FileName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

SUCCESS = 0
NO_BASELINE_EXPOSURE = -999.0  # LibRaw's baseline_exposure when the file is not a DNG
TIMESTAMP_FORMAT = "%Y:%m:%d %H:%M:%S"
# Put before a text that was not UTF-8 and is shown with its bytes escaped.
UNDECODABLE_MARK = "[not UTF-8] "


def fs_name(name: FileName) -> bytes:
    """The name as the file system holds it: what LibRaw must be given."""
    return os.fsencode(name)


def display_name(name: FileName) -> str:
    """The name for people: UTF-8 where it is, escaped bytes where it is not."""
    return fs_name(name).decode("utf-8", "backslashreplace")


class LibRawFailure(Exception):
    """A LibRaw call returned a code other than success; `file` names the file when known,
    `warnings` holds what LibRaw wrote to stderr meanwhile (read in a reader process)."""

    def __init__(
        self, call: str, code: int, file: str | None = None, warnings: tuple[str, ...] = ()
    ) -> None:
        super().__init__(f"{call}: {describe(code)}")
        self.call = call
        self.code = code
        self.file = file
        self.warnings = warnings

    def __reduce__(self) -> tuple[object, ...]:  # it crosses processes with all its fields
        return type(self), (self.call, self.code, self.file, self.warnings)


def open_raw(name: FileName) -> zub_libraw.LibRaw:
    """A processor with `name` opened; LibRawFailure when LibRaw refuses it."""
    processor = zub_libraw.LibRaw()
    code = processor.open_file(fs_name(name))
    if code != SUCCESS:
        raise LibRawFailure("open_file", code)
    return processor


def unpack(processor: zub_libraw.LibRaw) -> None:
    code = processor.unpack()
    if code != SUCCESS:
        raise LibRawFailure("unpack", code)


class Text(NamedTuple):
    """A text field: `shown` is always printable; `utf8` says whether it decoded as is."""

    shown: str
    raw: bytes
    utf8: bool


def read_text(record: object, field: str) -> Text:
    """A text field of a record, also when its bytes are not UTF-8.

    The module's getter decodes strictly; its UnicodeDecodeError carries the
    field's bytes, which are then shown with the non-UTF-8 ones escaped.
    """
    try:
        value: str = getattr(record, field)
    except UnicodeDecodeError as error:
        return decode_text(bytes(error.object))
    return Text(value, value.encode("utf-8"), True)


def decode_text(raw: bytes) -> Text:
    """A text from its bytes, with the non-UTF-8 ones escaped."""
    try:
        return Text(raw.decode("utf-8"), raw, True)
    except UnicodeDecodeError:
        return Text(UNDECODABLE_MARK + raw.decode("utf-8", "backslashreplace"), raw, False)


def filter_tile(processor: zub_libraw.LibRaw) -> list[str]:
    """The mosaic's repeating tile in colour letters, a string per row; empty without one.

    LibRaw codes filters 1 as Leaf's 16x16 layout, 9 as X-Trans 6x6, and any other
    mask as an 8x2 tile, which is a repeated 2x2 one when the mask's bytes are equal.
    """
    filters = processor.imgdata.idata.filters
    if filters == 0:
        return []
    if filters == 1:
        rows = cols = 16
    elif filters == 9:
        rows = cols = 6
    elif filters == (filters & 0xFF) * 0x01010101:
        rows = cols = 2
    else:
        rows, cols = 8, 2
    letters = read_text(processor.imgdata.idata, "cdesc").shown.ljust(4, "?") + "??"
    return [  # COLOR gives up to 5 (6 only without a mosaic)
        "".join(letters[min(processor.COLOR(r, c), 5)] for c in range(cols)) for r in range(rows)
    ]


class CaptureTime(NamedTuple):
    """`text` as LibRaw formats it (local time), `epoch` in seconds; both None when unknown."""

    text: str | None
    epoch: int | None


@contextmanager
def _time_zone(zone: str | None) -> Iterator[None]:
    saved = os.environ.get("TZ")
    if zone is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = zone
    time.tzset()
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved
        time.tzset()


def capture_time(other: zub_libraw.OtherParameters) -> CaptureTime:
    """LibRaw keeps 0 when the file has no capture time; the module shows it only
    as local text, so the exact seconds are read back through UTC."""
    try:
        local_text = other.timestamp
        with _time_zone("UTC"):
            utc_text = other.timestamp
    except ValueError:  # a time the C library cannot convert
        return CaptureTime(None, None)
    epoch = calendar.timegm(time.strptime(utc_text, TIMESTAMP_FORMAT))
    if epoch == 0:
        return CaptureTime(None, None)
    return CaptureTime(local_text, epoch)
