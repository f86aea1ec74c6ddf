"""The catalogue as a SQLite database: table `raw_files`, one row per file."""

from __future__ import annotations

import os
from collections.abc import Sequence

from zub_libraw_tools.catalogue.rows import COLUMNS, LIST_COLUMNS, NAMES, Row
from zub_libraw_tools.catalogue.store import Buffered, CatalogueError, Known
from zub_libraw_tools.core import display_name, fs_name

CREATE_TABLE = "CREATE TABLE IF NOT EXISTS raw_files ({})".format(
    ", ".join(f"{name} {kind}" for name, kind in COLUMNS)
)
# Column names come from COLUMNS above; every value goes in as a parameter.
INSERT = "INSERT OR REPLACE INTO raw_files ({}) VALUES ({})".format(
    ", ".join(NAMES), ", ".join("?" * len(NAMES))
)
SELECT_KNOWN = "SELECT path, size, mtime_ns, status, unpack_code FROM raw_files"
DELETE = "DELETE FROM raw_files WHERE path = ?"


class SqliteCatalogue(Buffered):
    """SQLite in WAL mode: a reader never blocks the scan and a killed scan leaves no damage."""

    def __init__(self, path: str) -> None:
        import json
        import sqlite3

        self.encode_list = json.dumps
        self.path = os.path.abspath(fs_name(path))
        if os.path.isdir(self.path):
            raise CatalogueError(f"{display_name(path)} is a folder")
        try:
            # Used by the thread that commits while no results come, never at the same time.
            self.connection = sqlite3.connect(
                self.path, isolation_level=None, check_same_thread=False
            )
        except sqlite3.Error as error:
            raise CatalogueError(f"{display_name(path)}: {error}") from None
        try:
            self._set_up(display_name(path))
        except sqlite3.DatabaseError as error:
            self.connection.close()
            raise CatalogueError(f"{display_name(path)}: {error}") from None
        except CatalogueError:
            self.connection.close()
            raise
        super().__init__()
        self.list_indices = [NAMES.index(name) for name in LIST_COLUMNS]

    def _set_up(self, shown: str) -> None:
        # Looked at before anything is written, so a database of something else stays as it was.
        found = tuple(row[1] for row in self.connection.execute("PRAGMA table_info(raw_files)"))
        if found not in ((), NAMES):
            raise CatalogueError(f"{shown} has a raw_files table of other columns; use a new --db")
        mode = self.connection.execute("PRAGMA journal_mode=WAL").fetchone()[0]
        if mode != "wal":
            raise CatalogueError(f"{shown}: SQLite cannot use WAL mode there ({mode})")
        self.connection.execute("PRAGMA synchronous=NORMAL")  # durable across crashes in WAL
        self.connection.execute(CREATE_TABLE)

    def own_files(self) -> tuple[set[bytes], bytes | None]:
        return {self.path + suffix for suffix in (b"", b"-wal", b"-shm", b"-journal")}, None

    def known(self) -> dict[bytes, Known]:
        return {bytes(path): Known(*rest) for path, *rest in self.connection.execute(SELECT_KNOWN)}

    def prepare(self, stale: Sequence[bytes], gone: Sequence[bytes]) -> None:
        with self.connection:
            self.connection.execute("BEGIN")
            self.connection.executemany(DELETE, ((path,) for path in gone))

    def encoded(self, row: Row) -> Row:
        values = list(row)
        for index in self.list_indices:
            if values[index] is not None:
                values[index] = self.encode_list(values[index])
        return tuple(values)

    def flush(self) -> None:
        if self.pending:
            with self.connection:
                self.connection.execute("BEGIN")
                self.connection.executemany(INSERT, map(self.encoded, self.pending))
            self.pending.clear()

    def close(self) -> None:
        try:
            self.flush()
        finally:
            self.connection.close()
