"""LibRaw's calls the toolkit makes on a processor in this process, the failure they raise
(LibRawFailure, also what a reader process reports) and the warnings LibRaw writes."""

from __future__ import annotations

import zub_libraw
from zub_libraw_tools.codes import SUCCESS, describe
from zub_libraw_tools.errors import ToolkitError
from zub_libraw_tools.names import FileName, display_name, fs_name

__all__ = ["LibRawFailure", "open_raw", "unpack", "warning_text"]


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


def warning_text(warning: str, name: FileName) -> str:
    """One of LibRaw's warnings, without the file name it starts with (shown beside it)."""
    return warning.removeprefix(display_name(name) + ": ")
