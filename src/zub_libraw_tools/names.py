"""File names: as the file system holds them (what LibRaw is given), as people read them,
and why a name gives no file's bytes."""

from __future__ import annotations

import errno
import os
import stat
from typing import Union

from zub_libraw_tools.text import terminal_text

__all__ = ["NUL_IN_NAME", "FileName", "display_name", "file_system_reason", "fs_name"]

#: Any name the file system holds, as the subcommands take it.
FileName = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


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
