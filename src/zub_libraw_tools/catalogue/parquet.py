"""The catalogue as a Parquet dataset: a folder of part files.

Each part is written whole and renamed into place, so a reader (pandas, DuckDB,
Spark) never sees half a file. Rows of files that changed or went are dropped by
rewriting the parts into one before reading starts; parts added during the run are
merged into one at its end. pyarrow (the `cluster` extra) is imported only here.
"""

from __future__ import annotations

import os
import re
from collections.abc import Sequence
from typing import Any

from zub_libraw_tools.catalogue.rows import COLUMNS, NAMES
from zub_libraw_tools.catalogue.store import Buffered, CatalogueError, Known
from zub_libraw_tools.core import display_name, fs_name

PART = re.compile(rb"part-(\d+)\.parquet")


def arrow_schema() -> Any:
    import pyarrow as pa

    kinds = {"BLOB": pa.binary(), "TEXT": pa.string(), "INTEGER": pa.int64(), "REAL": pa.float64()}
    lists = {"cam_mul": pa.list_(pa.float64()), "rgb_cam": pa.list_(pa.list_(pa.float64()))}
    return pa.schema([(name, lists.get(name) or kinds[kind.split()[0]]) for name, kind in COLUMNS])


class ParquetCatalogue(Buffered):
    ROWS = 5000  # rows per part file
    SECONDS = 5.0

    def __init__(self, folder: str) -> None:
        self.folder = os.path.abspath(fs_name(folder))
        self.shown = display_name(folder)
        if os.path.exists(self.folder) and not os.path.isdir(self.folder):
            raise CatalogueError(f"{self.shown} is not a folder")
        try:
            self.table = self._read()
        except Exception as error:  # pyarrow's errors have no common base of their own
            raise CatalogueError(f"{self.shown}: {error}") from None
        os.makedirs(self.folder, exist_ok=True)
        self.schema = arrow_schema()
        super().__init__()

    def _parts(self) -> list[tuple[int, bytes]]:
        if not os.path.isdir(self.folder):
            return []
        numbered = ((PART.fullmatch(name), name) for name in os.listdir(self.folder))
        return sorted(
            (int(match[1]), os.path.join(self.folder, name)) for match, name in numbered if match
        )

    def _read(self) -> Any:
        """Every row, the newest for a path that a killed merge left twice."""
        import pyarrow as pa
        import pyarrow.parquet as pq

        parts = [pq.read_table(os.fsdecode(path)) for _, path in self._parts()]
        if not parts:
            return None
        table = pa.concat_tables(parts)
        if table.column_names != list(NAMES):
            raise CatalogueError(
                f"{self.shown} holds a dataset of other columns; use a new --parquet"
            )
        newest = {path: index for index, path in enumerate(table.column("path").to_pylist())}
        return table.take(sorted(newest.values())) if len(newest) < table.num_rows else table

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

            keep = pc.invert(
                pc.is_in(self.table.column("path"), value_set=pa.array(list(dropped), pa.binary()))
            )
            self.table = self.table.filter(keep)
            self._merge()

    def _write(self, table: Any) -> None:
        import pyarrow.parquet as pq

        number = max((n for n, _ in self._parts()), default=0) + 1
        name = b"part-%06d.parquet" % number
        hidden = os.path.join(self.folder, b"." + name)  # readers skip names beginning with a dot
        pq.write_table(table, os.fsdecode(hidden))
        with open(hidden, "rb") as written:
            os.fsync(written.fileno())
        os.replace(hidden, os.path.join(self.folder, name))

    def _merge(self) -> None:
        """One part with every row in place of all parts."""
        old = self._parts()
        if self.table is not None:
            self._write(self.table)
        for _, path in old:
            os.unlink(path)

    def flush(self) -> None:
        import pyarrow as pa

        if self.pending:
            columns = {
                name: [row[index] for row in self.pending] for index, name in enumerate(NAMES)
            }
            part = pa.table(columns, schema=self.schema)
            self._write(part)
            self.table = part if self.table is None else pa.concat_tables([self.table, part])
            self.pending.clear()

    def close(self) -> None:
        self.flush()
        if len(self._parts()) > 1:
            self._merge()
