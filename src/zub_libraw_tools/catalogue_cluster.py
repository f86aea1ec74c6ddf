"""The catalogue past one machine: reading on a Dask cluster, writing a Parquet dataset.

Imported only for --scheduler or --parquet; distributed and pyarrow come with the
`cluster` extra and are imported here inside the functions that need them.
"""

from __future__ import annotations

import os
import re
import threading
from collections import deque
from collections.abc import Iterator, Sequence
from typing import Any

from zub_libraw_tools.catalogue import (
    COLUMNS,
    CRASHED,
    NAMES,
    Buffered,
    CatalogueError,
    Known,
    Pool,
    Result,
    Task,
    failure,
)
from zub_libraw_tools.core import display_name, fs_name

# On a Dask worker: one pool of one process per worker thread, kept from task to task,
# so a LibRaw crash ends a process of ours and never the Dask worker.
_pools = threading.local()


def read_batch(tasks: list[Task], timeout: float, with_unpack: bool) -> list[Result]:
    """Runs on a Dask worker: the results of `tasks`, in their order."""
    pool = getattr(_pools, "pool", None)
    if pool is None:
        pool = _pools.pool = Pool(1)
    results = dict(pool.read(tasks, timeout, with_unpack))
    return [results[task] for task in tasks]


def connect(address: str) -> tuple[Any, Any]:
    """A client of the cluster at `address`, and the LocalCluster it started, if any."""
    from distributed import Client, LocalCluster

    match = re.fullmatch(r"local:(\d+)", address)
    if match is None:
        return Client(address), None
    cluster = LocalCluster(
        n_workers=int(match[1]), threads_per_worker=1, host="127.0.0.1", dashboard_address=None
    )
    try:
        return Client(cluster), cluster
    except BaseException:
        cluster.close()
        raise


BATCH_MAX = 256  # files per task: enough to make the scheduler's cost per task small
TASKS_PER_THREAD = 3  # in flight at a time, so no worker waits for the next


def read_on_cluster(
    address: str, tasks: list[Task], timeout: float, with_unpack: bool
) -> Iterator[tuple[Task, Result]]:
    """(task, result) as the cluster finishes them; a batch whose Dask worker died is
    retried file by file, and a file whose worker dies again is recorded as crashed."""
    if not tasks:
        return  # nothing new: no cluster to start or bother
    from distributed import KilledWorker, as_completed

    client, cluster = connect(address)
    try:
        threads = max(1, sum(client.nthreads().values()))
        size = max(1, min(BATCH_MAX, len(tasks) // (threads * 8)))
        waiting: deque[tuple[list[Task], bool]] = deque(
            (tasks[start : start + size], False) for start in range(0, len(tasks), size)
        )
        batches: dict[Any, tuple[list[Task], bool]] = {}
        running = as_completed()

        def submit() -> None:
            while waiting and len(batches) < threads * TASKS_PER_THREAD:
                batch, alone = waiting.popleft()
                future = client.submit(read_batch, batch, timeout, with_unpack, pure=False)
                batches[future] = (batch, alone)
                running.add(future)

        submit()
        for future in running:
            batch, alone = batches.pop(future)
            try:
                results = future.result()
            except KilledWorker as error:
                if alone:
                    yield batch[0], failure(CRASHED, message=f"its Dask worker died: {error}")
                else:
                    waiting.extendleft(
                        (task_list, True) for task_list in ([task] for task in reversed(batch))
                    )
            else:
                yield from zip(batch, results, strict=True)
            finally:
                future.release()
            submit()
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


# Parquet: a folder of part files, each written whole and renamed into place, so a
# reader (pandas, DuckDB, Spark) never sees half a file. Rows of files that changed
# or went are dropped by rewriting the parts into one before reading starts; parts
# added during the run are merged into one at its end.

PART = re.compile(rb"part-(\d+)\.parquet")


def numbered_parts(folder: bytes) -> list[tuple[int, bytes]]:
    """The part files of a dataset with their numbers, in the order they were written."""
    if not os.path.isdir(folder):
        return []
    numbered = ((PART.fullmatch(name), name) for name in os.listdir(folder))
    return sorted((int(match[1]), os.path.join(folder, name)) for match, name in numbered if match)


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
        return numbered_parts(self.folder)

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
