"""The catalogue as a SQLite database: table `raw_files`, one row per file.

`path` holds the name's bytes, exact for any name; `name` holds it as text and is
indexed, so `WHERE name = '/photos/a.dng'` and `name LIKE '%/2021/%'` are the
queries people write; `WHERE path = CAST(? AS BLOB)` matches the bytes.

Table `thumbnails` holds the pictures `--thumbnails` makes, a row per file, with the
size and time of the file they were made from: the rows of a file that changed go
when its new row comes without pictures.
"""

from __future__ import annotations

import contextlib
import json
import os
import sqlite3
import time
import urllib.parse
from collections.abc import Iterator, Sequence
from typing import Any

from zub_libraw_tools.catalogue.rows import (
    COLUMNS,
    LIST_COLUMNS,
    NAMES,
    PICTURE_NAMES,
    SCHEMA_VERSION,
    Row,
)
from zub_libraw_tools.catalogue.store import (
    Buffered,
    CatalogueError,
    Known,
    WriteFailed,
    check_required,
)
from zub_libraw_tools.names import FileName, display_name, fs_name

KINDS = dict(COLUMNS)
CREATE_TABLE = "CREATE TABLE IF NOT EXISTS raw_files ({})".format(
    ", ".join(f"{name} {kind}" for name, kind in COLUMNS)
)
CREATE_INDEX = "CREATE INDEX IF NOT EXISTS raw_files_name ON raw_files (name)"
# Column names come from COLUMNS above; every value goes in as a parameter.
INSERT = "INSERT OR REPLACE INTO raw_files ({}) VALUES ({})".format(
    ", ".join(NAMES), ", ".join("?" * len(NAMES))
)
CREATE_THUMBNAILS = """CREATE TABLE IF NOT EXISTS thumbnails (
    path BLOB PRIMARY KEY REFERENCES raw_files(path) ON DELETE CASCADE,
    source TEXT NOT NULL,
    thumbnail BLOB NOT NULL,
    thumbnail_width INTEGER, thumbnail_height INTEGER,
    large BLOB,
    large_width INTEGER, large_height INTEGER,
    size INTEGER, mtime_ns INTEGER,
    thumbnail_size INTEGER, large_size INTEGER
)"""
# Their names in the table: the source is the thumbnails' own.
THUMBNAIL_NAMES = tuple(name.replace("thumbnail_source", "source") for name in PICTURE_NAMES)
INSERT_THUMBNAIL = "INSERT OR REPLACE INTO thumbnails ({}) VALUES ({})".format(
    ", ".join(("path", "size", "mtime_ns", *THUMBNAIL_NAMES)),
    ", ".join("?" * (3 + len(THUMBNAIL_NAMES))),
)
DELETE_STALE_THUMBNAIL = (
    "DELETE FROM thumbnails WHERE path = ? AND (size IS NOT ? OR mtime_ns IS NOT ?)"
)
# Pictures count only while they are of the file as the row has it.
SELECT_KNOWN = (
    "SELECT r.path, r.size, r.mtime_ns, r.status, r.unpack_code, r.schema_version,"
    " t.thumbnail_size, t.large_size, r.no_picture, r.object_version"
    " FROM raw_files AS r LEFT JOIN thumbnails AS t"
    " ON t.path = r.path AND t.size IS r.size AND t.mtime_ns IS r.mtime_ns"
)
DELETE = "DELETE FROM raw_files WHERE path = ?"
DELETE_THUMBNAIL = "DELETE FROM thumbnails WHERE path = ?"
FIRST_VERSION = 1  # what a catalogue that records no version is
WAL_SWITCH_WAIT = 5.0  # seconds, as long as sqlite3 waits for a lock by default


class SqliteStore(Buffered):
    """SQLite in WAL mode: a reader never blocks the scan and a killed scan leaves no damage.
    `read_only` opens it only to read, also where no one may write (a card, a share)."""

    def __init__(self, path: FileName, read_only: bool = False) -> None:
        self.path = os.path.abspath(fs_name(path))
        self.shown = display_name(path)
        self.upgraded_from: int | None = None  # the older version this run brings up to date
        self.left_out: str | None = None
        self.read_only = read_only
        self.closed = False
        if os.path.isdir(self.path):
            raise CatalogueError(f"{self.shown} is a folder")
        if read_only:
            self._open_to_read()
            return
        why = unwritable(self.path)
        if why is not None:
            raise CatalogueError(
                f"{self.shown}: cannot write there ({why}); zub-raw gallery --db reads it as it is"
            )
        try:
            # Used by the thread that commits while no results come, never at the same time.
            self.connection = sqlite3.connect(
                self.path, isolation_level=None, check_same_thread=False
            )
        except sqlite3.Error as error:
            raise CatalogueError(f"{self.shown}: {error}") from None
        try:
            self._set_up()
        except sqlite3.DatabaseError as error:
            self.connection.close()
            raise CatalogueError(f"{self.shown}: {error}") from None
        except CatalogueError:
            self.connection.close()
            raise
        super().__init__()
        self.list_indices = [NAMES.index(name) for name in LIST_COLUMNS]
        self.file_indices = [NAMES.index(name) for name in ("path", "size", "mtime_ns")]

    def _set_up(self) -> None:
        # Looked at before anything is written, so a database of something else stays as it was.
        found = self._columns()
        if found and ("path" not in found or not set(found) <= set(NAMES)):
            raise CatalogueError(
                f"{self.shown} has a raw_files table of other columns; use a new --db"
            )
        mode = self._switch_to_wal()
        if mode != "wal":
            raise CatalogueError(f"{self.shown}: SQLite cannot use WAL mode there ({mode})")
        self.connection.execute("PRAGMA synchronous=NORMAL")  # durable across crashes in WAL
        with self.connection:
            # Another run may be upgrading the same file: look again once the lock is ours.
            self.connection.execute("BEGIN IMMEDIATE")
            found = self._columns()
            version = self.connection.execute("PRAGMA user_version").fetchone()[0]
            if found and version < SCHEMA_VERSION:
                self.upgraded_from = version or FIRST_VERSION
            for name in NAMES:
                if found and name not in found:
                    self.connection.execute(
                        f"ALTER TABLE raw_files ADD COLUMN {name} {KINDS[name]}"
                    )
            self.connection.execute(CREATE_TABLE)
            self.connection.execute(CREATE_INDEX)
            self.connection.execute(CREATE_THUMBNAILS)
            if version < SCHEMA_VERSION:
                self.connection.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")

    def _open_to_read(self) -> None:
        if not os.path.exists(self.path):
            raise CatalogueError(f"no such file: {self.shown}")
        try:
            self.connection, self.left_out = read_only(self.path, self.shown)
            found = self._columns()
        except sqlite3.Error as error:
            raise CatalogueError(f"{self.shown}: {error}") from None
        try:
            check_required(self.shown, found, "no raw_files table with {}")
        except CatalogueError:
            self.connection.close()
            raise

    def _switch_to_wal(self) -> str:
        """The journal mode after asking for WAL. While another run switches the same new
        file, SQLite says it is locked (or keeps the old mode) without waiting, so ask again."""
        deadline = time.monotonic() + WAL_SWITCH_WAIT
        while True:
            try:
                mode = str(self.connection.execute("PRAGMA journal_mode=WAL").fetchone()[0])
            except sqlite3.OperationalError as error:
                if "locked" not in str(error) or time.monotonic() > deadline:
                    raise
            else:
                if mode == "wal" or time.monotonic() > deadline:
                    return mode
            time.sleep(0.02)

    def _columns(self) -> tuple[str, ...]:
        return tuple(row[1] for row in self.connection.execute("PRAGMA table_info(raw_files)"))

    @property
    def columns(self) -> list[str]:
        return list(self._columns())

    def rows(self, pictures: bool = False) -> Iterator[dict[str, Any]]:
        if not self.read_only:
            self.flush()
        # Column names come from the database's own schema and THUMBNAIL_NAMES, quoted.
        selected = [f'r."{name}"' for name in self._columns()]
        join = ""
        if pictures:
            present = {row[1] for row in self.connection.execute("PRAGMA table_info(thumbnails)")}
            selected += [
                f't."{stored}" AS "{name}"'
                for stored, name in zip(THUMBNAIL_NAMES, PICTURE_NAMES, strict=True)
                if stored in present
            ]
            join = "LEFT JOIN thumbnails AS t ON t.path = r.path" if present else ""
        query = f"SELECT {', '.join(selected)} FROM raw_files AS r {join} ORDER BY r.path"
        try:
            cursor = self.connection.execute(query)
            names = [description[0] for description in cursor.description]
            for values in cursor:
                yield dict(zip(names, values, strict=True))
        except sqlite3.Error as error:
            raise CatalogueError(f"{self.shown}: {error}") from None

    @contextlib.contextmanager
    def writing(self) -> Iterator[None]:
        try:
            with self.connection:
                self.connection.execute("BEGIN")
                yield
        except (sqlite3.Error, OSError) as error:
            raise WriteFailed(self.shown, error) from None

    def own_files(self) -> tuple[set[bytes], bytes | None]:
        return {self.path + suffix for suffix in (b"", b"-wal", b"-shm", b"-journal")}, None

    def known(self) -> dict[bytes, Known]:
        return {bytes(path): Known(*rest) for path, *rest in self.connection.execute(SELECT_KNOWN)}

    def prepare(self, stale: Sequence[bytes], gone: Sequence[bytes]) -> None:
        if gone:
            with self.writing():
                self.connection.executemany(DELETE_THUMBNAIL, ((path,) for path in gone))
                self.connection.executemany(DELETE, ((path,) for path in gone))

    def encoded(self, row: Row) -> Row:
        values = list(row)
        for index in self.list_indices:
            if values[index] is not None:
                values[index] = json.dumps(values[index])
        return tuple(values)

    def flush(self) -> None:
        if self.pending:
            rows, self.pending = self.pending, []  # a failed write is not tried again
            with self.writing():
                self.connection.executemany(INSERT, (self.encoded(row) for row, _ in rows))
                files = [([row[i] for i in self.file_indices], pictures) for row, pictures in rows]
                self.connection.executemany(
                    DELETE_STALE_THUMBNAIL, (file for file, pictures in files if pictures is None)
                )
                self.connection.executemany(
                    INSERT_THUMBNAIL,
                    (
                        [*file, *(pictures[name] for name in PICTURE_NAMES)]
                        for file, pictures in files
                        if pictures is not None
                    ),
                )

    def close(self) -> None:
        """Writes what waits and moves the log into the database file: one that cannot be
        written later (a card made read-only) is then read whole as it is."""
        if self.closed:
            return
        self.closed = True
        if self.read_only:
            self.connection.close()
            return
        try:
            self.flush()
            try:
                self.connection.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            except sqlite3.Error as error:
                raise WriteFailed(self.shown, error) from None
        finally:
            self.connection.close()


def unwritable(database: bytes) -> str | None:
    """Why SQLite could not write `database` in WAL mode (which makes files beside it);
    None when it may, or when its folder is not there to say."""
    folder = os.path.dirname(database)
    if not os.path.isdir(folder):
        return None
    if os.access(folder, os.W_OK) and (
        not os.path.exists(database) or os.access(database, os.W_OK)
    ):
        return None
    if os.statvfs(folder).f_flag & os.ST_RDONLY:
        return "a read-only file system"
    return "no permission to write it or its folder"


def read_only(database: bytes, shown: str) -> tuple[sqlite3.Connection, str | None]:
    """A read-only connection to a SQLite file, and what it could not read there in a line
    (or None); `shown` is its name in that line."""
    uri = "file:" + urllib.parse.quote(database)
    try:
        return opened(uri + "?mode=ro"), None
    except sqlite3.OperationalError as error:
        # In WAL mode even a reader makes the -shm file beside the database, which storage
        # we may not write refuses: the file is read as it is then, without its log (a run
        # moves its log into the file when it ends).
        if error.sqlite_errorcode & 0xFF not in (sqlite3.SQLITE_CANTOPEN, sqlite3.SQLITE_READONLY):
            raise
    connection = opened(uri + "?immutable=1")
    try:
        logged = os.path.getsize(database + b"-wal")
    except OSError:  # none there
        logged = 0
    left_out = (
        f"{shown}: its log {shown}-wal cannot be applied where it may not be written:"
        " the rows written since its last checkpoint are left out"
    )
    return connection, left_out if logged else None


def opened(uri: str) -> sqlite3.Connection:
    """A connection to a SQLite URI whose schema was read, so that a file that cannot be
    read fails here."""
    connection = sqlite3.connect(uri, uri=True)
    try:
        connection.execute("SELECT name FROM sqlite_master").fetchall()
    except sqlite3.Error:
        connection.close()
        raise
    return connection
