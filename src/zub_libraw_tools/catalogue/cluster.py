"""Reading on a Dask distributed cluster (the `cluster` extra, imported only here)."""

from __future__ import annotations

import contextlib
import re
import threading
from collections import deque
from collections.abc import Iterator
from typing import Any, cast

from zub_libraw_tools.catalogue.reading import read_all
from zub_libraw_tools.catalogue.rows import CRASHED, PictureSizes, Result, Task, failure
from zub_libraw_tools.catalogue.update import Read
from zub_libraw_tools.errors import ToolkitError
from zub_libraw_tools.reader import IsolatedReader

# On a Dask worker: one reader of its own for the worker process, made by the first
# task and kept from task to task (its readers start from the reader's own thread,
# which lives as long as the worker), so a LibRaw crash ends a reader process of ours
# and never the Dask worker, and each file's clock starts when a reader starts it.
_worker_reader: IsolatedReader | None = None
_worker_reader_made = threading.Lock()


def worker_reader() -> IsolatedReader:
    global _worker_reader
    with _worker_reader_made:
        if _worker_reader is None:
            from distributed import get_worker

            _worker_reader = IsolatedReader(processes=get_worker().state.nthreads)
        return _worker_reader


def read_batch(
    tasks: list[Task], timeout: float | None, with_unpack: bool, sizes: PictureSizes | None = None
) -> list[Result]:
    """Runs on a Dask worker: the results of `tasks` (with their pictures, given `sizes`),
    in their order."""
    # read_all hands the timeout to the reader, for which None is no limit.
    results = dict(read_all(worker_reader(), tasks, with_unpack, cast(float, timeout), sizes))
    return [results[task] for task in tasks]


ADDRESSES = "HOST:PORT, tcp://HOST:PORT (or another Dask protocol), or local:N"


class BadAddress(ToolkitError, ValueError):
    """An address that names no scheduler: a usage mistake."""


class Unreachable(ToolkitError, ConnectionError):
    """No scheduler answered at the address."""


def check_address(address: str) -> None:
    """BadAddress unless `address` is one --scheduler takes; connects nowhere."""
    from distributed.comm import registry
    from distributed.comm.addressing import parse_address, parse_host_port

    def bad(why: str) -> BadAddress:
        return BadAddress(f"--scheduler {address}: {why}; it takes {ADDRESSES}")

    local = re.fullmatch(r"local:(\d+)", address)
    if local is not None:
        if int(local[1]) < 1:
            raise bad("a local cluster needs at least 1 worker")
        return
    try:
        scheme, location = parse_address(address, strict=False)
        if scheme not in registry.backends:
            raise bad(f"Dask has no protocol {scheme!r}")
        if scheme in ("tcp", "tls", "ws", "wss"):
            parse_host_port(location)
    except ValueError as error:
        if isinstance(error, BadAddress):
            raise
        raise bad(str(error).replace("missing port number in address", "no port in")) from None


def connect(address: str, connect_timeout: float) -> tuple[Any, Any]:
    """A client of the cluster at `address`, and the LocalCluster it started, if any."""
    from distributed import Client, LocalCluster

    match = re.fullmatch(r"local:(\d+)", address)
    if match is None:
        try:
            return Client(address, timeout=connect_timeout), None
        except (OSError, TimeoutError) as error:
            raise Unreachable(
                f"--scheduler {address}: no scheduler answered within {connect_timeout:g} s"
                f" ({type(error).__name__})"
            ) from None
    # ":0": its own free port (None would still take 8787, which another may hold)
    cluster = LocalCluster(
        n_workers=int(match[1]), threads_per_worker=1, host="127.0.0.1", dashboard_address=":0"
    )
    try:
        return Client(cluster), cluster
    except BaseException:
        cluster.close()
        raise


@contextlib.contextmanager
def on_cluster(
    address: str,
    timeout: float | None,
    with_unpack: bool,
    connect_timeout: float,
    sizes: PictureSizes | None = None,
) -> Iterator[Read]:
    """Reading on the cluster at `address`, connected for as long as this lasts; its
    workers make the pictures of `sizes`."""
    client, cluster = connect(address, connect_timeout)
    try:
        yield lambda tasks: read_on_cluster(client, tasks, timeout, with_unpack, sizes)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


BATCH_MAX = 256  # files per task: enough to make the scheduler's cost per task small
TASKS_PER_THREAD = 3  # in flight at a time, so no worker waits for the next


def read_on_cluster(
    client: Any,
    tasks: list[Task],
    timeout: float | None,
    with_unpack: bool,
    sizes: PictureSizes | None = None,
) -> Iterator[tuple[Task, Result]]:
    """(task, result) as the cluster finishes them; a batch whose Dask worker died is
    retried file by file, and a file whose worker dies again is recorded as crashed."""
    from distributed import KilledWorker, as_completed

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
            future = client.submit(read_batch, batch, timeout, with_unpack, sizes, pure=False)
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
