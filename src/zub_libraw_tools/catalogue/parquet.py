"""The catalogue as a Parquet dataset: a folder of part files.

Each part is written whole and renamed into place, so a reader (pandas, DuckDB,
Spark) never sees half a file. Rows of files that changed or went are dropped by
rewriting the parts into one before reading starts; parts added during the run are
merged into one at its end. Each part holds its rows in the order of their paths, so
reading them in that order (`rows`) reads a batch at a time. pyarrow (the `cluster`
extra) is imported only here.

A file's stored pictures (`--thumbnails`) are columns of its row (rows.PICTURE_COLUMNS),
kept when the row is read again without them while the file is unchanged.

The schema's metadata holds the catalogue's schema version under VERSION_KEY; parts
of an older version are read with the columns they lack as nulls.

One run at a time writes a dataset: a run ends by merging every part into one, so a
second run at once (another cron job, another machine on the share) would delete the
first one's rows. A run holds LOCK, made with O_EXCL, which holds on network shares
as well, from before it reads the dataset until it is closed; the next waits for it.
"""

from __future__ import annotations

import contextlib
import heapq
import itertools
import os
import re
import socket
import time
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any

from zub_libraw_tools.catalogue.rows import (
    COLUMNS,
    NAMES,
    PICTURE_COLUMNS,
    PICTURE_NAMES,
    SCHEMA_VERSION,
    Row,
)
from zub_libraw_tools.catalogue.store import (
    Buffered,
    CatalogueError,
    Known,
    Pictures,
    WriteFailed,
    check_required,
)
from zub_libraw_tools.names import FileName, display_name, fs_name

PART = re.compile(rb"part-(\d+)\.parquet")
LOCK = b".zub-raw-catalogue.lock"  # readers skip names beginning with a dot
LOCK_POLL = 0.2  # seconds between looks at a lock another run holds
LOCK_UNWRITTEN = 10.0  # seconds after which a lock that names no run is taken over
BATCH = 64  # rows read at a time, pictures and all
ROW_GROUP = 1024  # rows of a part read together: a reader holds one group's pictures


def numbered_parts(folder: bytes) -> list[tuple[int, bytes]]:
    """The part files of a dataset with their numbers, in the order they were written."""
    if not os.path.isdir(folder):
        return []
    numbered = ((PART.fullmatch(name), name) for name in os.listdir(folder))
    return sorted((int(match[1]), os.path.join(folder, name)) for match, name in numbered if match)


def in_order(
    part: Any, paths: list[bytes], start: int, latest: set[int], columns: list[str]
) -> Iterator[tuple[bytes, dict[str, Any]]]:
    """(path, row) of a part's rows among `latest` (numbered from `start` on), ordered by
    path: read a few at a time from a part in that order (as this store writes them),
    read whole from another."""
    order = list(range(len(paths)))
    if any(earlier > later for earlier, later in itertools.pairwise(paths)):
        order.sort(key=paths.__getitem__)
        table = part.read(columns=columns)
        batches = (table.take(order[at : at + BATCH]) for at in range(0, len(order), BATCH))
    else:
        batches = part.iter_batches(batch_size=BATCH, columns=columns)
    numbers = iter(order)
    for batch in batches:
        for row in batch.to_pylist():
            if start + next(numbers) in latest:
                yield row["path"], row


def newest(paths: Iterable[bytes]) -> dict[bytes, int]:
    """Each path's last row, by index: a merge that was killed can leave a path in two
    parts, and the later row is the newer."""
    return {path: index for index, path in enumerate(paths)}


VERSION_KEY = b"zub_libraw.catalogue.schema_version"
FIRST_VERSION = 1  # what a part that records no version is
DESCRIPTIONS = {
    "path": "the name as the file system holds it, exact bytes: compare with bytes",
    "name": "the name as text (bytes not UTF-8 escaped as \\xNN): compare with text",
}


def arrow_schema() -> Any:
    import pyarrow as pa

    kinds = {"BLOB": pa.binary(), "TEXT": pa.string(), "INTEGER": pa.int64(), "REAL": pa.float64()}
    lists = {"cam_mul": pa.list_(pa.float64()), "rgb_cam": pa.list_(pa.list_(pa.float64()))}
    fields = [
        pa.field(
            name,
            lists.get(name) or kinds[kind.split()[0]],
            metadata={"description": DESCRIPTIONS[name]} if name in DESCRIPTIONS else None,
        )
        for name, kind in COLUMNS + PICTURE_COLUMNS
    ]
    return pa.schema(fields, metadata={VERSION_KEY: str(SCHEMA_VERSION).encode()})


class DatasetLock:
    """The lock file of a dataset's writer, naming its machine, its process and when that
    process started, so that a lock whose holder is no live run of this machine (its
    process gone, or its number now another process's) is taken over, and so is one left
    empty or unreadable for longer than LOCK_UNWRITTEN."""

    def __init__(self, folder: bytes, shown: str) -> None:
        self.path = os.path.join(folder, LOCK)
        self.shown = shown
        pid = os.getpid()
        started = (process_start(pid) or b"0").decode()
        self.ours = f"{socket.gethostname()} {pid} {started} {time.time_ns()}\n".encode()
        self.held = False

    def acquire(self, waiting: Callable[[str], None]) -> None:
        """Waits while another run holds the lock; `waiting` hears once who holds it, and
        once of each lock taken over."""
        said = False
        while not self._create():
            holder = read_lock(self.path)
            if holder is None:  # gone meanwhile
                continue
            why = self._not_live(holder)
            if why is not None:
                if self._break(holder):
                    waiting(f"{self.shown}: took over its lock {display_name(self.path)}: {why}")
                continue
            if not said:
                fields = printable_fields(holder)
                who = f"process {fields[1]} on {fields[0]}" if len(fields) >= 2 else "another run"
                waiting(
                    f"{self.shown} is being written by {who}: waiting for it to end"
                    f" (remove {display_name(self.path)} if no run is writing it)"
                )
                said = True
            time.sleep(LOCK_POLL)
        self.held = True

    def _create(self) -> bool:
        try:
            handle = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            return False
        except OSError as error:
            raise CatalogueError(f"{self.shown}: cannot write there ({error.strerror})") from None
        try:
            os.write(handle, self.ours)
        finally:
            os.close(handle)
        return True

    def _not_live(self, holder: bytes) -> str | None:
        """Why `holder` cannot be a live run of ours, in words; None while it may be."""
        fields = holder.split()
        if len(fields) < 3 or not fields[1].isdigit():  # not written yet, or never will be
            try:
                age = time.time() - os.stat(self.path).st_mtime
            except OSError:
                return None
            return f"it names no run after {age:.0f} s" if age > LOCK_UNWRITTEN else None
        if fields[0] != socket.gethostname().encode():
            return None  # another machine's: only its own runs can tell
        pid = int(fields[1])
        started = process_start(pid)
        if started is None:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return f"its process {pid} is gone"
            except OSError:
                pass
            return None  # alive, and hidden from this user (/proc mounted with hidepid)
        # A lock without the start time (an older release's) can say no more.
        if len(fields) >= 4 and fields[2] != started:
            return f"its process {pid} ended; the number is another process's now"
        return None

    def _break(self, holder: bytes) -> bool:
        """Moves a dead holder's lock away (True); one that changed meanwhile is put back."""
        moved = self.path + b".%d" % os.getpid()
        try:
            os.rename(self.path, moved)
        except FileNotFoundError:  # another run broke it first
            return False
        if read_lock(moved) == holder:
            os.unlink(moved)
            return True
        if not os.path.lexists(self.path):  # a live run's: give it back
            os.rename(moved, self.path)
        return False

    def release(self) -> None:
        if self.held:
            self.held = False
            with contextlib.suppress(OSError):
                os.unlink(self.path)


def read_lock(path: bytes) -> bytes | None:
    """A lock's bytes, b"" when it cannot be read; None when there is none."""
    try:
        with open(path, "rb") as lock:
            return lock.read()
    except FileNotFoundError:
        return None
    except OSError:
        return b""


def printable_fields(holder: bytes) -> list[str]:
    """The words of a lock, in printable characters only: it is shown."""
    text = holder.decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else " " for c in text).split()


def process_start(pid: int) -> bytes | None:
    """When process `pid` started, in clock ticks after boot (its stat's 22nd field, after
    the name in parentheses); None when there is no such process."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


class ParquetStore(Buffered):
    """A Parquet dataset in `folder`, part files written whole (pyarrow, the cluster extra).
    While another run writes it, opening it waits; `waiting` is told so in one line.
    `read_only` opens it only to read: no lock is taken, and readers may read it as a run
    writes it."""

    ROWS = 5000  # rows per part file
    SECONDS = 5.0

    def __init__(
        self,
        folder: FileName,
        waiting: Callable[[str], None] = lambda said: None,
        read_only: bool = False,
    ) -> None:
        self.folder = os.path.abspath(fs_name(folder))
        self.shown = display_name(folder)
        self.upgraded_from: int | None = None  # the older version this run brings up to date
        self.left_out: str | None = None
        self.read_only = read_only
        if os.path.exists(self.folder) and not os.path.isdir(self.folder):
            raise CatalogueError(f"{self.shown} is not a folder")
        if read_only:
            if not os.path.exists(self.folder):
                raise CatalogueError(f"no such folder: {self.shown}")
            self._part_files()
            return
        self.schema = arrow_schema()
        self.names = self.schema.names
        # Pictures of rows about to be read again: (size, mtime_ns, pictures) by path.
        self.kept: dict[bytes, tuple[int | None, int | None, Pictures]] = {}
        try:
            os.makedirs(self.folder, exist_ok=True)
        except OSError as error:
            raise CatalogueError(
                f"{self.shown}: cannot create the folder: {error.strerror}"
            ) from None
        self.lock = DatasetLock(self.folder, self.shown)
        self.lock.acquire(waiting)
        try:
            self.table = self._read()
        except CatalogueError:
            self.lock.release()
            raise
        except Exception as error:  # pyarrow's errors have no common base of their own
            self.lock.release()
            raise CatalogueError(f"{self.shown}: {error}") from None
        super().__init__()

    def _parts(self) -> list[tuple[int, bytes]]:
        return numbered_parts(self.folder)

    def _read(self) -> Any:
        """Every row, the newest for a path that a killed merge left twice."""
        import pyarrow as pa

        parts = [self._read_part(path) for _, path in self._parts()]
        if not parts:
            return None
        table = pa.concat_tables(parts)
        rows = newest(table.column("path").to_pylist())
        return table.take(sorted(rows.values())) if len(rows) < table.num_rows else table

    def _read_part(self, path: bytes) -> Any:
        """One part in the current schema; an older one gets nulls for what it lacks."""
        import pyarrow as pa
        import pyarrow.parquet as pq

        part = pq.read_table(os.fsdecode(path))
        found = part.column_names
        if "path" not in found or not set(found) <= set(self.names):
            raise CatalogueError(
                f"{self.shown} holds a dataset of other columns; use a new --parquet"
            )
        version = int((part.schema.metadata or {}).get(VERSION_KEY, FIRST_VERSION))
        if version < SCHEMA_VERSION:
            self.upgraded_from = min(self.upgraded_from or version, version)
        columns = [
            part.column(field.name).cast(field.type)
            if field.name in found
            else pa.nulls(part.num_rows, field.type)
            for field in self.schema
        ]
        return pa.Table.from_arrays(columns, schema=self.schema)

    def _part_files(self) -> list[Any]:
        """Every part as a pyarrow ParquetFile, all of one set of columns, a catalogue's."""
        import pyarrow.parquet as pq

        try:
            files = [pq.ParquetFile(os.fsdecode(path)) for _, path in self._parts()]
            if not files:
                raise CatalogueError(f"{self.shown} holds no Parquet catalogue (no part files)")
            names = files[-1].schema_arrow.names
            check_required(self.shown, names, "no {} column")
            if any(file.schema_arrow.names != names for file in files):
                raise CatalogueError(f"{self.shown} is not a catalogue (parts of other columns)")
        except CatalogueError:
            raise
        except Exception as error:  # pyarrow's errors have no common base of their own
            raise CatalogueError(f"{self.shown}: {error}") from None
        return files

    @property
    def columns(self) -> list[str]:
        if not self.read_only and not self._parts():  # nothing written yet
            return list(NAMES)
        names = self._part_files()[-1].schema_arrow.names
        return [name for name in names if name not in PICTURE_NAMES]

    def rows(self, pictures: bool = False) -> Iterator[dict[str, Any]]:
        if not self.read_only:
            self.flush()
            if not self._parts():
                return
        files = self._part_files()
        names = files[-1].schema_arrow.names
        wanted = [name for name in names if pictures or name not in PICTURE_NAMES]
        try:
            paths = [file.read(columns=["path"])["path"].to_pylist() for file in files]
            latest = set(newest(path for part in paths for path in part).values())
            starts = itertools.accumulate((len(part) for part in paths[:-1]), initial=0)
            parts = [
                in_order(file, part, start, latest, wanted)
                for file, part, start in zip(files, paths, starts, strict=True)
            ]
            for _, row in heapq.merge(*parts, key=lambda found: found[0]):
                yield row
        except Exception as error:  # a part that broke after its first reading
            raise CatalogueError(f"{self.shown}: {error}") from None

    def own_files(self) -> tuple[set[bytes], bytes | None]:
        return set(), self.folder

    def known(self) -> dict[bytes, Known]:
        if self.table is None:
            return {}
        columns = [self.table.column(name).to_pylist() for name in ("path", *Known._fields)]
        return {path: Known(*rest) for path, *rest in zip(*columns, strict=True)}

    def prepare(self, stale: Sequence[bytes], gone: Sequence[bytes]) -> None:
        dropped = set(stale) | set(gone)
        if self.table is not None and dropped:
            import pyarrow as pa
            import pyarrow.compute as pc

            paths = self.table.column("path")
            replaced = pc.is_in(paths, value_set=pa.array(list(stale), pa.binary()))
            with_pictures = pc.and_(replaced, pc.is_valid(self.table.column("thumbnail")))
            for kept in self.table.filter(with_pictures).to_pylist():
                pictures = {name: kept[name] for name in PICTURE_NAMES}
                self.kept[kept["path"]] = (kept["size"], kept["mtime_ns"], pictures)
            keep = pc.invert(pc.is_in(paths, value_set=pa.array(list(dropped), pa.binary())))
            self.table = self.table.filter(keep)
            self._merge()

    def _with_pictures(self, row: Row, pictures: Pictures) -> Row:
        path, size, mtime_ns = (row[NAMES.index(name)] for name in ("path", "size", "mtime_ns"))
        if pictures is None:
            kept_size, kept_mtime_ns, kept = self.kept.pop(path, (None, None, None))
            if (kept_size, kept_mtime_ns) == (size, mtime_ns):
                pictures = kept
        return row + tuple(None if pictures is None else pictures[n] for n in PICTURE_NAMES)

    def _write(self, table: Any) -> None:
        """A new part, whole or not at all; WriteFailed when it cannot be (a full disk)."""
        import pyarrow as pa
        import pyarrow.parquet as pq

        number = max((n for n, _ in self._parts()), default=0) + 1
        name = b"part-%06d.parquet" % number
        hidden = os.path.join(self.folder, b"." + name)  # readers skip names beginning with a dot
        try:
            pq.write_table(table, os.fsdecode(hidden), row_group_size=ROW_GROUP)
            with open(hidden, "rb") as written:
                os.fsync(written.fileno())
            os.replace(hidden, os.path.join(self.folder, name))
        except (OSError, pa.ArrowException) as error:
            with contextlib.suppress(OSError):
                os.unlink(hidden)
            raise WriteFailed(self.shown, error) from None

    def _merge(self) -> None:
        """One part with every row in place of all parts."""
        old = self._parts()
        if self.table is not None:
            self.table = self.table.sort_by("path")  # so that rows() reads it a few at a time
            self._write(self.table)
        for _, path in old:
            os.unlink(path)

    def flush(self) -> None:
        import pyarrow as pa

        if self.pending:
            pending, self.pending = self.pending, []  # a failed write is not tried again
            rows = [self._with_pictures(row, pictures) for row, pictures in pending]
            columns = {name: [row[index] for row in rows] for index, name in enumerate(self.names)}
            part = pa.table(columns, schema=self.schema).sort_by("path")
            self._write(part)
            self.table = part if self.table is None else pa.concat_tables([self.table, part])

    def close(self) -> None:
        if self.read_only or not self.lock.held:  # closed already: another run may hold it
            return
        try:
            self.flush()
            if len(self._parts()) > 1:
                self._merge()
        finally:
            self.lock.release()
