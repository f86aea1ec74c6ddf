"""What every store of rows does (SQLite and Parquet are the two there are)."""

from __future__ import annotations

import time
from collections.abc import Iterator, Sequence
from typing import Any, NamedTuple, Protocol

from zub_libraw_tools.catalogue.rows import (
    CRASHED,
    OK,
    SCHEMA_VERSION,
    TIMEOUT,
    UNREADABLE,
    PictureSizes,
    Row,
    Task,
)
from zub_libraw_tools.errors import ToolkitError

# A file's stored pictures by column (rows.PICTURE_NAMES), or None: it has none.
Pictures = dict[str, Any] | None

# Read again on every run: what made them so may have passed (a loaded machine, a
# reader that died of something else), and a false timeout must not stick.
READ_AGAIN = (UNREADABLE, TIMEOUT, CRASHED)


class Known(NamedTuple):
    """What a store holds of a file's row: enough to tell whether it is up to date."""

    #: The file's size in bytes when it was read.
    size: int
    #: Its modification time then, in nanoseconds.
    mtime_ns: int
    #: What reading it ended in (rows.STATUSES).
    status: str
    #: LibRaw's code of unpacking it; None: not unpacked.
    unpack_code: int | None
    #: The schema version it was read with.
    schema_version: int | None
    #: The thumbnail's long edge its pictures were made with; None without pictures of
    #: the file as it is.
    thumbnail_size: int | None
    #: The large view's, the same.
    large_size: int | None
    #: 1 when pictures were asked of the file as it is and it has none; else None.
    no_picture: int | None
    #: An object's version marker in its store then; None for a file.
    object_version: str | None = None


# Why a file is read, as a run's summary says it.
NEW = "new"
CHANGED = "changed"
RETRIED = "retried"  # its last reading ended in one of READ_AGAIN
UPGRADED = "of an older schema"
FOR_PICTURES = "for pictures"  # none yet, or of other sizes
TO_UNPACK = "to unpack"
REASONS = (NEW, CHANGED, RETRIED, UPGRADED, FOR_PICTURES, TO_UNPACK)


def why_read(
    known: Known | None, task: Task, with_unpack: bool, sizes: PictureSizes | None = None
) -> str | None:
    """Why a run reads the file of `task` again (one of REASONS); None: its row is up to
    date. A file with no picture is not read for one until it changes."""
    if known is None:
        return NEW
    if (known.size, known.mtime_ns, known.object_version) != (
        task.size,
        task.mtime_ns,
        task.version,
    ):
        return CHANGED
    if known.status in READ_AGAIN:
        return RETRIED
    if known.schema_version != SCHEMA_VERSION:
        return UPGRADED
    if sizes is not None and known.status == OK and not known.no_picture:
        if (known.thumbnail_size, known.large_size) != tuple(sizes):
            return FOR_PICTURES
    if with_unpack and known.status == OK and known.unpack_code is None:
        return TO_UNPACK
    return None


class Store(Protocol):
    """What a store of rows does: SqliteStore and ParquetStore are the two."""

    upgraded_from: int | None  # the older schema version of what it holds, if any
    left_out: str | None  # what it could not read of itself, in a line, or None

    @property
    def columns(self) -> list[str]:
        """Every column of its rows but the pictures, in its order."""
        ...

    def rows(self, pictures: bool = False) -> Iterator[dict[str, Any]]:
        """Every row as a mapping of column to value, ordered by path; with `pictures`,
        each with its stored pictures (rows.PICTURE_NAMES, None where it has none)."""
        ...

    def own_files(self) -> tuple[set[bytes], bytes | None]:
        """Its own files, and a folder of its own, to leave out of the scan."""
        ...

    def known(self) -> dict[bytes, Known]: ...

    def prepare(self, stale: Sequence[bytes], gone: Sequence[bytes]) -> None:
        """Before reading: `stale` rows are about to be replaced, `gone` rows go."""
        ...

    def add(self, row: Row, pictures: Pictures = None) -> None:
        """A row; its file's pictures, or None: those it has stay while the file is unchanged."""
        ...

    def flush_due(self) -> None:
        """Writes what waits if it has waited long enough."""
        ...

    def flush(self) -> None:
        """Writes what waits."""
        ...

    def close(self) -> None: ...


class CatalogueError(ToolkitError):
    """A catalogue that cannot be used as it is: nothing was changed."""


# Columns without which rows are no catalogue's.
REQUIRED = ("path", "name", "status")


def check_required(shown: str, found: Sequence[str], where: str) -> None:
    missing = [name for name in REQUIRED if name not in found]
    if missing:
        raise CatalogueError(f"{shown} is not a catalogue ({where.format(missing[0])})")


class WriteFailed(ToolkitError):
    """The store could not write (a full disk): what it committed before stays."""

    def __init__(self, shown: str, error: BaseException) -> None:
        why = error.strerror if isinstance(error, OSError) and error.strerror else str(error)
        super().__init__(
            f"{shown}: cannot write ({why}); the rows written before stay, "
            "and the next run reads the rest"
        )


class Buffered:
    """Rows wait to be written in groups, none longer than SECONDS."""

    ROWS = 500
    SECONDS = 1.0

    def __init__(self) -> None:
        self.pending: list[tuple[Row, Pictures]] = []
        self.oldest_pending = 0.0  # when the oldest row not yet written came

    def add(self, row: Row, pictures: Pictures = None) -> None:
        if not self.pending:
            self.oldest_pending = time.monotonic()
        self.pending.append((row, pictures))
        if len(self.pending) >= self.ROWS:
            self.flush()
        else:
            self.flush_due()

    def flush_due(self) -> None:
        if self.pending and time.monotonic() - self.oldest_pending >= self.SECONDS:
            self.flush()

    def flush(self) -> None:
        raise NotImplementedError

    def close(self) -> None:
        """Writes what waits and lets go of the store."""
        raise NotImplementedError
