"""A catalogue in SQLite or Parquet, kept current by runs over folders and read by rows."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Iterator, Sequence
from typing import Any, Self, cast

from zub_libraw_tools.catalogue.reading import read_all
from zub_libraw_tools.catalogue.rows import PictureSizes, Result, Task
from zub_libraw_tools.catalogue.store import Store, WriteFailed
from zub_libraw_tools.catalogue.tree import root_name
from zub_libraw_tools.catalogue.update import Plan, Read, Report, carry_out, plan
from zub_libraw_tools.names import FileName, display_name
from zub_libraw_tools.reader import DEFAULT_TIMEOUT, IsolatedReader

#: Seconds `update` waits for a scheduler to answer.
DEFAULT_CONNECT_TIMEOUT = 10.0


class Catalogue:
    """One table of every raw file under some folders, in a SQLite file or a Parquet
    folder: `update` brings it up to date with the files, `rows` reads it.

    Made by `Catalogue.open`; a context manager that closes it.
    """

    def __init__(self, store: Store, location: FileName) -> None:
        self.store = store
        #: Where it lives, as given to `open`, for people to read.
        self.shown = display_name(location)

    @classmethod
    def open(
        cls,
        location: FileName,
        *,
        parquet: bool = False,
        read_only: bool = False,
        waiting: Callable[[str], None] | None = None,
    ) -> Catalogue:
        """The catalogue in the SQLite file `location` (made if new), or with `parquet` in
        the Parquet folder `location` (pyarrow, the cluster extra). `read_only` only reads
        it, also where no one may write it, and leaves out what the store's `left_out`
        says. A Parquet dataset is written by one run at a time: opening it to write waits
        for another run's end, and `waiting` hears that in one line.

        CatalogueError, with nothing changed, when it cannot be used."""
        if parquet:
            from zub_libraw_tools.catalogue.parquet import ParquetStore

            return cls(ParquetStore(location, waiting or (lambda said: None), read_only), location)
        from zub_libraw_tools.catalogue.sqlite import SqliteStore

        return cls(SqliteStore(location, read_only), location)

    @property
    def columns(self) -> list[str]:
        """Every column of its rows but the stored pictures, in its order."""
        return self.store.columns

    @property
    def upgraded_from(self) -> int | None:
        """The older schema version it was of, which the next update brings up to date."""
        return self.store.upgraded_from

    @property
    def left_out(self) -> str | None:
        """What a read-only catalogue cannot read of itself, in a line; None: nothing."""
        return self.store.left_out

    def rows(self, *, pictures: bool = False) -> Iterator[dict[str, Any]]:
        """Every row as it holds it, a dict of column to value, ordered by path (its bytes).
        With `pictures`, each also holds its stored pictures (rows.PICTURE_NAMES: the
        thumbnail's and large view's JPEG bytes and sizes) where it has any."""
        return self.store.rows(pictures)

    def update(
        self,
        roots: Sequence[FileName],
        *,
        unpack: bool = False,
        prune: bool = False,
        prune_empty: bool = False,
        pictures: PictureSizes | None = None,
        jobs: int | None = None,
        scheduler: str | None = None,
        connect_timeout: float = DEFAULT_CONNECT_TIMEOUT,
        timeout: float | None = DEFAULT_TIMEOUT,
        on_plan: Callable[[Plan], None] | None = None,
        on_row: Callable[[Task, Result], None] | None = None,
        on_emptied: Callable[[bytes, list[bytes]], bool] | None = None,
    ) -> Report:
        """Reads the files under `roots` (folders or files, relative to the working folder,
        or URL prefixes of object storage, `s3://bucket/prefix`: the storage extra) that
        are new, changed or not read as asked, and keeps their rows; returns what the run
        did. An object's row has its URL for path and is read again when its version
        marker (version id or ETag) changes.

        `unpack` also unpacks each file (black and maximum after unpack); `prune` removes
        the rows of files that are gone, but not those under a root none of whose files is
        there any more (an unmounted drive) unless `prune_empty` or `on_emptied(root,
        rows)` says True. `pictures` stores a thumbnail and a large view of each file.
        Files are read by `jobs` reader processes here (default one per CPU), or on the
        Dask cluster `scheduler` (HOST:PORT, tcp://HOST:PORT or local:N; the cluster
        extra), waiting `connect_timeout` seconds for it; a file may keep its reader
        `timeout` seconds (None: no limit). `on_plan` sees what the run is to do before
        reading starts, `on_row` each file's result as it comes.

        Every row read is written when it returns; WriteFailed when the store cannot
        write, Unreachable when no scheduler answers, BadAddress for an address that names
        none."""
        if isinstance(roots, str | bytes | os.PathLike):  # its letters are no folders
            raise TypeError(f"update takes a list of folders, not one: [{roots!r}]")
        if scheduler is not None:
            from zub_libraw_tools.catalogue.cluster import check_address

            check_address(scheduler)
        absolute = [root_name(root) for root in roots]
        found = plan(
            self.store,
            absolute,
            unpack=unpack,
            prune=prune,
            pictures=pictures,
            prune_empty=prune_empty,
        )
        for root, rows in list(found.emptied.items()):
            if on_emptied is not None and on_emptied(root, rows):
                found.gone += rows
                del found.emptied[root]
        if on_plan is not None:
            on_plan(found)
        with reading(found, unpack, pictures, jobs, scheduler, connect_timeout, timeout) as read:
            report = carry_out(self.store, found, read, on_row)
        self.store.flush()
        return report

    def close(self) -> None:
        """Writes what waits and lets go of it; WriteFailed when that cannot be written."""
        self.store.close()

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: object, error: BaseException | None, trace: object) -> None:
        if error is None:
            self.close()
            return
        with contextlib.suppress(WriteFailed):  # what failed first is what is said
            self.close()


@contextlib.contextmanager
def reading(
    found: Plan,
    unpack: bool,
    sizes: PictureSizes | None,
    jobs: int | None,
    scheduler: str | None,
    connect_timeout: float,
    timeout: float | None,
) -> Iterator[Read]:
    """How the files are read: on the cluster named, or by a pool here; nothing is started
    when nothing is to be read."""
    if not found.todo:
        yield lambda tasks: ()
    elif scheduler is not None:
        from zub_libraw_tools.catalogue.cluster import on_cluster

        with on_cluster(scheduler, timeout, unpack, connect_timeout, sizes) as read:
            yield read
    else:
        # read_all hands the timeout to the reader, for which None is no limit.
        limit = cast(float, timeout)
        with IsolatedReader(processes=jobs, timeout=timeout) as reader:
            yield lambda tasks: read_all(reader, tasks, unpack, limit, sizes)
