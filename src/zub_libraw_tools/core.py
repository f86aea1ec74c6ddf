"""What every subcommand needs: opening any file name, reading texts and times as they come."""

from __future__ import annotations

import errno
import math
import os
import stat
from collections.abc import Sequence
from typing import NamedTuple, Union

import zub_libraw
from zub_libraw_tools import _native
from zub_libraw_tools.codes import SUCCESS, describe
from zub_libraw_tools.errors import ToolkitError

__all__ = [
    "COLOUR_PERIOD",
    "TIMESTAMP_FORMAT",
    "UNDECODABLE_MARK",
    "CaptureTime",
    "FileName",
    "LibRawFailure",
    "Text",
    "decode_text",
    "display_name",
    "file_system_reason",
    "fs_name",
    "open_raw",
    "pattern_text",
    "read_text",
    "shutter_text",
    "terminal_text",
    "tile_letters",
    "unpack",
    "warning_text",
]

#: Any name the file system holds, as the subcommands take it.
FileName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: The format of OtherParameters.timestamp, as the native part writes it.
TIMESTAMP_FORMAT: str = _native.CAPTURE_TIME_FORMAT
#: Put before a text that was not UTF-8 and is shown with its bytes escaped.
UNDECODABLE_MARK = "[not UTF-8] "


#: Why a name with a NUL byte (a file's bytes passed where its name goes) names no file.
NUL_IN_NAME = "a file name cannot hold a NUL byte"


def fs_name(name: FileName) -> bytes:
    """The name as the file system holds it: what LibRaw must be given. ValueError for
    a name no file can have."""
    encoded = os.fsencode(name)
    if b"\0" in encoded:
        raise ValueError(f"{terminal_text(display_name(encoded)[:200])}: {NUL_IN_NAME}")
    return encoded


def display_name(name: FileName) -> str:
    """The name for people: UTF-8 where it is, escaped bytes where it is not."""
    return os.fsencode(name).decode("utf-8", "backslashreplace")


class LibRawFailure(ToolkitError):
    """A LibRaw call returned a code other than success; `file` names the file when known
    (its message then starts with it), `warnings` holds what LibRaw wrote to stderr
    meanwhile (read in a reader process), `reason` the file system's reason when that
    explains an open_file that failed (a missing file, a folder: see
    file_system_reason), else None."""

    def __init__(
        self,
        call: str,
        code: int,
        file: str | None = None,
        warnings: tuple[str, ...] = (),
        reason: str | None = None,
    ) -> None:
        super().__init__(f"{call}: {describe(code)}")
        self.call = call
        self.code = code
        self.file = file
        self.warnings = warnings
        self.reason = reason

    @property
    def detail(self) -> str:
        """The call and what its code means, without the file's name."""
        return super().__str__()

    def __str__(self) -> str:  # the file may be named after the failure was raised
        return f"{self.file}: {self.detail}" if self.file else self.detail

    def __reduce__(self) -> tuple[object, ...]:  # it crosses processes with all its fields
        return type(self), (self.call, self.code, self.file, self.warnings, self.reason)


def file_system_reason(name: FileName) -> str | None:
    """Why the file system gives no file's bytes for `name` (missing, a folder, no
    permission, ...), as its own message says it; None when it would give them. For a
    source that is no file (sources.Fetched), why its copy failed."""
    reason = getattr(name, "reason", None)
    if isinstance(reason, str):
        return reason
    try:
        handle = os.open(fs_name(name), os.O_RDONLY | os.O_NONBLOCK)  # a FIFO must not block
    except OSError as error:
        return error.strerror or str(error)
    except ValueError:
        return NUL_IN_NAME
    try:
        mode = os.fstat(handle).st_mode
    finally:
        os.close(handle)
    if stat.S_ISDIR(mode):
        return os.strerror(errno.EISDIR)
    return None if stat.S_ISREG(mode) else "not a regular file"


def open_raw(name: FileName, processor: zub_libraw.LibRaw | None = None) -> zub_libraw.LibRaw:
    """A processor with `name` opened, a new one or `processor` (LibRaw's open_file
    recycles what it held); LibRawFailure when LibRaw refuses it."""
    processor = zub_libraw.LibRaw() if processor is None else processor
    code = processor.open_file(fs_name(name))
    if code != SUCCESS:
        raise LibRawFailure("open_file", code)
    return processor


def unpack(processor: zub_libraw.LibRaw) -> None:
    """`processor.unpack()`; LibRawFailure when it fails."""
    code = processor.unpack()
    if code != SUCCESS:
        raise LibRawFailure("unpack", code)


# C0 and C1 controls and DEL, which a terminal would take as commands, as escapes.
_CONTROLS = {code: f"\\x{code:02x}" for code in (*range(0x20), *range(0x7F, 0xA0))}


def terminal_text(text: str) -> str:
    """`text` with its control characters escaped (`\\x1b`): what a file holds is shown
    on a terminal, never obeyed by it."""
    return text.translate(_CONTROLS)


def warning_text(warning: str, name: FileName) -> str:
    """One of LibRaw's warnings, without the file name it starts with (shown beside it)."""
    return warning.removeprefix(display_name(name) + ": ")


class Text(NamedTuple):
    """A text field: `shown` is always printable; `utf8` says whether it decoded as is."""

    #: The text as it can be shown: UTF-8 where it decodes, else marked and escaped.
    shown: str
    #: The field's bytes as the file holds them.
    raw: bytes
    #: Whether those bytes are UTF-8.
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


#: Every filter layout LibRaw has repeats within this many rows and columns (the least
#: common multiple of its periods: 2, 4, 6, 8 and 16), as the native part reads them.
COLOUR_PERIOD: int = _native.TILE_PERIOD


def tile_letters(tile: Sequence[Sequence[int]], cdesc: str) -> list[str]:
    """A tile of colour indices as a string of colour letters per row."""
    letters = cdesc.ljust(4, "?") + "??"  # COLOR gives up to 5 with a mosaic
    return ["".join(letters[min(value, 5)] for value in row) for row in tile]


def pattern_text(tile: Sequence[str]) -> str | None:
    """`RGGB` for a 2x2 tile, rows joined by `/` for any other; None without a tile."""
    if not tile:
        return None
    return "".join(tile) if len(tile) == 2 and len(tile[0]) == 2 else "/".join(tile)


def shutter_text(seconds: float | None) -> str:
    """An exposure time as photographers write it: `1/50 s` below half a second (the
    rounded reciprocal), else at most two significant digits (`0.6 s`, `5 s`)."""
    if seconds is None or not math.isfinite(seconds) or seconds <= 0:
        return "unknown"
    if seconds < 0.5:
        return f"1/{math.floor(1 / seconds + 0.5)} s"
    return f"{float(f'{seconds:.2g}'):g} s"


class CaptureTime(NamedTuple):
    """`text` the camera's clock as the file records it, `epoch` that clock read as UTC
    (a label for sorting, not an instant: files carry no zone); both None when unknown."""

    #: The camera's clock, `YYYY:MM:DD HH:MM:SS`; None when the file gives none.
    text: str | None
    #: That clock read as UTC, in seconds since 1970; None likewise.
    epoch: int | None
