"""What a reader's failures raise: each names the file that caused it."""

from __future__ import annotations

import signal
from collections.abc import Sequence
from typing import Any

from zub_libraw_tools.errors import ToolkitError


class ReaderError(ToolkitError):
    """A file made its reader fail: it died, ran out of time or out of memory."""

    #: What happened, in a word or two, as identify's records and the catalogue's
    #: statuses say it: "crashed", "timeout", "out of memory", or "failed" (the reader
    #: sent what the protocol does not allow).
    kind = "failed"

    def __init__(self, file: str, happened: str, warnings: Sequence[str] = ()) -> None:
        super().__init__(f"{file}: {happened}")
        self.file = file
        self.warnings = tuple(warnings)

    def __reduce__(self) -> tuple[Any, ...]:
        # Exceptions pickle their message only; these travel between processes (Dask).
        return _rebuild, (type(self), self.__dict__, self.args)


def _rebuild(kind: type[ReaderError], fields: dict[str, Any], args: tuple[Any, ...]) -> Any:
    error = Exception.__new__(kind)
    error.args = args
    error.__dict__.update(fields)
    return error


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


class ReaderCrashed(ReaderError):
    """The reader died: `signal` killed it (0 when it exited with `status` instead)."""

    kind = "crashed"

    def __init__(self, file: str, returncode: int, warnings: Sequence[str] = ()) -> None:
        self.signal = -returncode if returncode < 0 else 0
        self.signal_name = signal_name(self.signal) if self.signal else None
        self.status = returncode if returncode >= 0 else None
        happened = (
            f"its reader was killed by {self.signal_name}"
            if self.signal
            else f"its reader exited with status {returncode}"
        )
        super().__init__(file, happened, warnings)


class ReaderTimeout(ReaderError):
    """The file was still unread after `seconds`: its reader was killed."""

    kind = "timeout"

    def __init__(self, file: str, seconds: float, warnings: Sequence[str] = ()) -> None:
        self.seconds = seconds
        super().__init__(file, f"no result after {seconds:g} s; its reader was killed", warnings)


class ReaderOutOfMemory(ReaderError):
    """An allocation failed against the reader's memory `limit` (bytes; None: no limit)."""

    kind = "out of memory"

    def __init__(self, file: str, limit: int | None, warnings: Sequence[str] = ()) -> None:
        self.limit = limit
        within = f" within the reader's limit of {limit >> 20} MB" if limit else ""
        super().__init__(file, f"out of memory{within}", warnings)


class ReaderStartError(ToolkitError, RuntimeError):
    """A reader process could not start: a fault of the set-up, not of a file."""
