"""`zub-raw catalogue FOLDER...`: one table of every raw file, kept current as files arrive.

Files are read in worker processes of our own rather than a standard pool, because
LibRaw can die or hang on a crafted file: a worker that dies costs only the file it
was reading, which is retried alone in a fresh process and recorded as `crashed`
when it kills that one too; a file still unread after --timeout is `timeout`. Rows
are committed as they arrive, a few hundred at a time, so an interrupted scan keeps
what it finished and the next run reads only what is new, changed or missing.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import os
import pickle
import selectors
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
from collections import Counter, deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, NamedTuple, Protocol

from zub_libraw_tools import codes
from zub_libraw_tools.core import (
    NO_BASELINE_EXPOSURE,
    LibRawFailure,
    capture_time,
    colour_table,
    display_name,
    filter_tile,
    fs_name,
    open_raw,
    pattern_text,
    read_text,
    unpack,
)

# Statuses: every file found ends in exactly one row with one of these.
OK = "ok"
UNSUPPORTED = "unsupported"  # LibRaw does not know the format
ERROR = "error"  # LibRaw failed with another code (or the reader failed)
CRASHED = "crashed"  # killed its reader twice, the second time alone in a fresh process
TIMEOUT = "timeout"
UNREADABLE = "unreadable"  # permissions, vanished, dangling link
STATUSES = (OK, UNSUPPORTED, ERROR, CRASHED, TIMEOUT, UNREADABLE)

# (name, SQLite type); the order is the order of a row.
COLUMNS: tuple[tuple[str, str], ...] = (
    ("path", "BLOB PRIMARY KEY"),  # the name as the file system holds it
    ("name", "TEXT NOT NULL"),  # the same, displayable: bytes that are not UTF-8 escaped
    ("size", "INTEGER"),
    ("mtime_ns", "INTEGER"),
    ("status", "TEXT NOT NULL"),
    ("code", "INTEGER"),  # LibRaw's return code of the call that failed
    ("code_name", "TEXT"),
    ("signal", "INTEGER"),  # what killed the reader of a crashed file
    ("message", "TEXT"),
    ("make", "TEXT"),
    ("model", "TEXT"),
    ("normalized_make", "TEXT"),
    ("normalized_model", "TEXT"),
    ("software", "TEXT"),
    ("artist", "TEXT"),
    ("capture_time", "TEXT"),  # as LibRaw gives it, local time
    ("capture_epoch", "INTEGER"),  # seconds since the epoch
    ("iso", "REAL"),
    ("shutter", "REAL"),  # seconds
    ("aperture", "REAL"),  # f-number
    ("focal_length", "REAL"),  # millimetres
    ("raw_width", "INTEGER"),
    ("raw_height", "INTEGER"),
    ("width", "INTEGER"),  # visible image
    ("height", "INTEGER"),
    ("left_margin", "INTEGER"),
    ("top_margin", "INTEGER"),
    ("flip", "INTEGER"),
    ("filters", "INTEGER"),
    ("pattern", "TEXT"),  # repeating tile of the mosaic, row by row
    ("colours", "TEXT"),  # LibRaw's cdesc: the letter of each colour index
    ("black", "INTEGER"),  # after open_file
    ("maximum", "INTEGER"),
    ("unpack_code", "INTEGER"),  # this and the next two only with --unpack
    ("black_unpacked", "INTEGER"),
    ("maximum_unpacked", "INTEGER"),
    ("cam_mul", "TEXT"),  # JSON list of 4
    ("rgb_cam", "TEXT"),  # JSON list of 3 lists of 4
    ("baseline_exposure", "REAL"),
)
NAMES = tuple(name for name, _ in COLUMNS)
LIST_COLUMNS = ("cam_mul", "rgb_cam")

Row = tuple[Any, ...]
Result = dict[str, Any]

LIBRAW_FILE_UNSUPPORTED = -2
DEFAULT_TIMEOUT = 300.0


class Task(NamedTuple):
    """A file to read, with the size and modification time it had when the scan found it."""

    path: bytes
    size: int | None
    mtime_ns: int | None


def row_of(task: Task, result: Result) -> Row:
    fields = {"path": task.path, "name": display_name(task.path), "size": task.size}
    fields["mtime_ns"] = task.mtime_ns
    fields.update(result)
    return tuple(fields.get(name) for name in NAMES)


# Reading one file: this runs in the worker processes.


def failure(status: str, code: int | None = None, **fields: Any) -> Result:
    if code is not None:
        fields.update(code=code, code_name=codes.lookup(code).name)
    return {"status": status, **fields}


def reason(error: OSError) -> str:
    return error.strerror or str(error)


def read_file(path: bytes, with_unpack: bool) -> Result:
    """Everything the catalogue keeps of one file but its name, size and time."""
    try:
        os.close(os.open(path, os.O_RDONLY))
    except OSError as error:
        return failure(UNREADABLE, message=reason(error))
    try:
        processor = open_raw(path)
    except LibRawFailure as refused:
        status = UNSUPPORTED if refused.code == LIBRAW_FILE_UNSUPPORTED else ERROR
        return failure(status, refused.code, message=str(refused))
    data = processor.imgdata
    idata, sizes, color, other = data.idata, data.sizes, data.color, data.other
    taken = capture_time(other)
    baseline = color.dng_levels.baseline_exposure
    colours = read_text(idata, "cdesc").shown
    result: Result = {
        "status": OK,
        "make": read_text(idata, "make").shown,
        "model": read_text(idata, "model").shown,
        "normalized_make": read_text(idata, "normalized_make").shown,
        "normalized_model": read_text(idata, "normalized_model").shown,
        "software": read_text(idata, "software").shown,
        "artist": read_text(other, "artist").shown,
        "capture_time": taken.text,
        "capture_epoch": taken.epoch,
        "iso": other.iso_speed,
        "shutter": other.shutter,
        "aperture": other.aperture,
        "focal_length": other.focal_len,
        "raw_width": sizes.raw_width,
        "raw_height": sizes.raw_height,
        "width": sizes.width,
        "height": sizes.height,
        "left_margin": sizes.left_margin,
        "top_margin": sizes.top_margin,
        "flip": sizes.flip,
        "filters": idata.filters,
        "pattern": pattern_text(filter_tile(colour_table(processor), colours)),
        "colours": colours,
        "black": color.black,
        "maximum": color.maximum,
        "cam_mul": color.cam_mul.tolist(),
        "rgb_cam": color.rgb_cam.tolist(),
        "baseline_exposure": None if baseline == NO_BASELINE_EXPOSURE else baseline,
    }
    if with_unpack:
        try:
            unpack(processor)
        except LibRawFailure as refused:
            result.update(failure(ERROR, refused.code, message=str(refused)))
            result["unpack_code"] = refused.code
        else:
            result.update(unpack_code=0, black_unpacked=color.black, maximum_unpacked=color.maximum)
    return result


def read_safely(path: bytes, with_unpack: bool) -> Result:
    try:
        return read_file(path, with_unpack)
    except Exception as error:  # a fault of ours must not stop the scan: keep it in the row
        return failure(ERROR, message=f"{type(error).__name__}: {error}")


# Frames between the pool and its workers: a 4-byte length, then a pickle.

HEADER = struct.Struct("<I")


def frame(value: object) -> bytes:
    data = pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
    return HEADER.pack(len(data)) + data


def take_frames(buffer: bytearray) -> list[Any]:
    values = []
    while len(buffer) >= HEADER.size:
        (length,) = HEADER.unpack_from(buffer)
        end = HEADER.size + length
        if len(buffer) < end:
            break
        values.append(pickle.loads(buffer[HEADER.size : end]))
        del buffer[:end]
    return values


PR_SET_PDEATHSIG = 1


def die_with_parent(parent: int) -> None:
    """A worker stuck in LibRaw must not outlive a pool that was killed."""
    if sys.platform.startswith("linux"):
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:
        os._exit(1)


def serve(results_fd: int, parent: int) -> None:
    """A worker: reads batches of names from stdin, writes one result per file to `results_fd`."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the pool's to handle
    die_with_parent(parent)
    results = os.fdopen(results_fd, "wb")
    results.write(frame(None))  # ready
    results.flush()
    # LibRaw reports data errors on stderr; they would only break the progress bar.
    with open(os.devnull, "wb") as devnull:
        os.dup2(devnull.fileno(), 2)
    requests = sys.stdin.buffer
    while header := requests.read(HEADER.size):
        (length,) = HEADER.unpack(header)
        paths, with_unpack = pickle.loads(requests.read(length))
        for path in paths:
            results.write(frame(read_safely(path, with_unpack)))
            results.flush()  # the pool tells which file was in flight by what came back


WORKER_COMMAND = "import sys, zub_libraw_tools.catalogue as c; c.serve(*map(int, sys.argv[1:]))"


class WorkerStartError(RuntimeError):
    pass


class Worker:
    """One worker process and the files given to it, in the order it reads them."""

    def __init__(self, with_unpack: bool, alone: Task | None = None) -> None:
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                [sys.executable, "-c", WORKER_COMMAND, str(write_end), str(os.getpid())],
                stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL,
                pass_fds=(write_end,),
            )
        except BaseException:
            os.close(read_end)
            raise
        finally:
            os.close(write_end)
        self.results = read_end
        os.set_blocking(read_end, False)
        self.buffer = bytearray()
        self.ready = False
        self.assigned: deque[Task] = deque()
        self.since = time.monotonic()  # when the file in flight began
        # A file that was in flight when a worker died is retried alone in a fresh one.
        self.alone = alone is not None
        if alone is not None:
            self.send([alone], with_unpack)

    def send(self, tasks: Sequence[Task], with_unpack: bool) -> None:
        self.assigned.extend(tasks)
        assert self.process.stdin is not None
        try:
            self.process.stdin.write(frame(([task.path for task in tasks], with_unpack)))
            self.process.stdin.flush()
        except BrokenPipeError:
            pass  # it died: the end of its results tells the rest

    def receive(self) -> list[Result] | None:
        """The results that came in, or None when the worker has ended."""
        try:
            data = os.read(self.results, 1 << 16)
        except BlockingIOError:
            return []
        if not data:
            return None
        self.buffer += data
        results = take_frames(self.buffer)
        if not self.ready and results:
            self.ready = True
            self.since = time.monotonic()
            results = results[1:]
        if results:
            self.since = time.monotonic()
        return results

    def stop(self, kill: bool) -> int:
        if kill:
            self.process.kill()
        elif self.process.stdin is not None:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        try:
            code = self.process.wait(timeout=None if kill else 5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        os.close(self.results)
        if self.process.stdin is not None and not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except BrokenPipeError:
                pass
        return code


def death(code: int) -> Result:
    if code < 0:
        name = signal.Signals(-code).name if -code in signal.valid_signals() else str(-code)
        return failure(CRASHED, signal=-code, message=f"killed by {name}")
    return failure(CRASHED, message=f"its reader exited with status {code}")


class Pool:
    """Worker processes on this machine; `read` streams (task, result) in the order they finish."""

    CHUNK = 32  # files sent to a worker at a time; two chunks in flight keep it busy

    def __init__(self, jobs: int) -> None:
        self.jobs = jobs
        self.workers: list[Worker] = []

    def __enter__(self) -> Pool:
        return self

    def __exit__(self, kind: object, *exc: object) -> None:
        self.close(kill=kind is not None)

    def close(self, kill: bool = False) -> None:
        """Workers end when they have no more to read; `kill` ends them at once."""
        while self.workers:
            self.workers.pop().stop(kill)

    def read(
        self, tasks: Iterable[Task], timeout: float, with_unpack: bool
    ) -> Iterator[tuple[Task, Result]]:
        queue = deque(tasks)
        chunk = max(1, min(self.CHUNK, len(queue) // (4 * self.jobs)))
        selector = selectors.DefaultSelector()
        try:
            while queue or any(worker.assigned for worker in self.workers):
                self._feed(queue, chunk, with_unpack)
                self._watch(selector)
                for worker, results in self._wait(selector, timeout):
                    if results is None:
                        yield from self._ended(worker, queue, with_unpack)
                        continue
                    for result in results:
                        task = worker.assigned.popleft()
                        worker.alone = False
                        yield task, result
                for worker in self._overdue(timeout):
                    task = worker.assigned[0]
                    self._retire(worker, queue, kill=True)
                    yield task, failure(TIMEOUT, message=f"no result after {timeout:g} s")
        finally:
            selector.close()

    def _feed(self, queue: deque[Task], chunk: int, with_unpack: bool) -> None:
        while len(self.workers) < self.jobs and queue:
            self.workers.append(Worker(with_unpack))
        for worker in self.workers:
            if not worker.alone and len(worker.assigned) < chunk and queue:
                worker.send([queue.popleft() for _ in range(min(chunk, len(queue)))], with_unpack)

    def _watch(self, selector: selectors.BaseSelector) -> None:
        watched = {key.fd for key in selector.get_map().values()}
        for worker in self.workers:
            if worker.results not in watched:
                selector.register(worker.results, selectors.EVENT_READ, worker)

    def _wait(
        self, selector: selectors.BaseSelector, timeout: float
    ) -> list[tuple[Worker, list[Result] | None]]:
        now = time.monotonic()
        busy = [
            worker.since + timeout - now
            for worker in self.workers
            if worker.ready and worker.assigned
        ]
        events = selector.select(max(0.0, min(busy)) if busy else None)
        received = []
        for key, _ in events:
            worker: Worker = key.data
            results = worker.receive()
            if results is None:
                selector.unregister(worker.results)
            received.append((worker, results))
        return received

    def _overdue(self, timeout: float) -> list[Worker]:
        now = time.monotonic()
        return [w for w in self.workers if w.ready and w.assigned and now - w.since >= timeout]

    def _retire(self, worker: Worker, queue: deque[Task], kill: bool) -> int:
        """Ends `worker` and gives back the files it had not begun."""
        self.workers.remove(worker)
        code = worker.stop(kill)
        worker.assigned.popleft()
        queue.extendleft(reversed(worker.assigned))
        return code

    def _ended(
        self, worker: Worker, queue: deque[Task], with_unpack: bool
    ) -> Iterator[tuple[Task, Result]]:
        if not worker.ready:
            worker.stop(kill=True)
            raise WorkerStartError(f"a worker process could not start ({sys.executable})")
        if not worker.assigned:
            self.workers.remove(worker)
            worker.stop(kill=True)
            return
        task = worker.assigned[0]
        alone = worker.alone
        code = self._retire(worker, queue, kill=False)
        if alone:
            yield task, death(code)
        else:
            self.workers.append(Worker(with_unpack, alone=task))


# Where the rows go.


class Known(NamedTuple):
    size: int
    mtime_ns: int
    status: str
    unpack_code: int | None


def up_to_date(known: Known | None, task: Task, with_unpack: bool) -> bool:
    if known is None or known.status == UNREADABLE:
        return False
    if (known.size, known.mtime_ns) != (task.size, task.mtime_ns):
        return False
    return not (with_unpack and known.status == OK and known.unpack_code is None)


class Catalogue(Protocol):
    def own_files(self) -> tuple[set[bytes], bytes | None]:
        """Its own files, and a folder of its own, to leave out of the scan."""
        ...

    def known(self) -> dict[bytes, Known]: ...

    def prepare(self, stale: Sequence[bytes], gone: Sequence[bytes]) -> None:
        """Before reading: `stale` rows are about to be replaced, `gone` rows go."""
        ...

    def add(self, row: Row) -> None: ...

    def flush_due(self) -> None:
        """Writes what waits if it has waited long enough."""
        ...

    def close(self) -> None: ...


class CatalogueError(Exception):
    """A catalogue that cannot be used as it is: nothing was changed."""


CREATE_TABLE = "CREATE TABLE IF NOT EXISTS raw_files ({})".format(
    ", ".join(f"{name} {kind}" for name, kind in COLUMNS)
)
# Column names come from COLUMNS above; every value goes in as a parameter.
INSERT = "INSERT OR REPLACE INTO raw_files ({}) VALUES ({})".format(
    ", ".join(NAMES), ", ".join("?" * len(NAMES))
)
SELECT_KNOWN = "SELECT path, size, mtime_ns, status, unpack_code FROM raw_files"
DELETE = "DELETE FROM raw_files WHERE path = ?"


class Buffered:
    """Rows wait to be written in groups, none longer than SECONDS."""

    ROWS = 500
    SECONDS = 1.0

    def __init__(self) -> None:
        self.pending: list[Row] = []
        self.oldest_pending = 0.0  # when the oldest row not yet written came

    def add(self, row: Row) -> None:
        if not self.pending:
            self.oldest_pending = time.monotonic()
        self.pending.append(row)
        if len(self.pending) >= self.ROWS:
            self.flush()
        else:
            self.flush_due()

    def flush_due(self) -> None:
        if self.pending and time.monotonic() - self.oldest_pending >= self.SECONDS:
            self.flush()

    def flush(self) -> None:
        raise NotImplementedError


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


# Finding the files.


class Scan(NamedTuple):
    tasks: list[Task]
    unreadable: list[tuple[bytes, str]]  # named in a folder, but no size and time to be had
    unlisted: list[bytes]  # folders that could not be listed: nothing under them is gone


def scan(roots: Sequence[bytes], own: set[bytes], own_folder: bytes | None) -> Scan:
    found = Scan([], [], [])
    own_prefix = None if own_folder is None else os.path.join(own_folder, b"")

    def add(path: bytes, status: os.stat_result) -> None:
        if path in own or (own_prefix is not None and path.startswith(own_prefix)):
            return
        if not stat.S_ISDIR(status.st_mode):  # links to folders are not followed
            found.tasks.append(Task(path, status.st_size, status.st_mtime_ns))

    folders = []
    for root in roots:
        try:
            status = os.stat(root)
        except OSError as error:
            found.unreadable.append((root, reason(error)))
            continue
        if stat.S_ISDIR(status.st_mode):
            folders.append(root)
        else:
            add(root, status)
    while folders:
        folder = folders.pop()
        try:
            entries = list(os.scandir(folder))
        except OSError:
            found.unlisted.append(folder)
            continue
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                folders.append(entry.path)
                continue
            try:
                status = entry.stat()
            except OSError as error:
                found.unreadable.append((entry.path, reason(error)))
            else:
                add(entry.path, status)
    unique = {task.path: task for task in found.tasks}
    return Scan(sorted(unique.values()), sorted(set(found.unreadable)), found.unlisted)


def under(path: bytes, folders: Iterable[bytes]) -> bool:
    return any(path == folder or path.startswith(os.path.join(folder, b"")) for folder in folders)


# The command.


def positive(kind: Callable[[str], float]) -> Callable[[str], Any]:
    def parse(text: str) -> float:
        value = kind(text)
        if value <= 0:
            raise argparse.ArgumentTypeError(f"must be above 0, not {text}")
        return value

    parse.__name__ = kind.__name__
    return parse


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "folders", nargs="+", metavar="FOLDER", help="folders (or files) to catalogue"
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "--db", default="catalogue.sqlite", help="SQLite database (default %(default)s)"
    )
    where.add_argument(
        "--parquet", metavar="DIR", help="write a Parquet dataset instead (needs the cluster extra)"
    )
    parser.add_argument(
        "--jobs", type=positive(int), help="worker processes on this machine (default: one per CPU)"
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="read on a Dask distributed cluster (local:N starts one of N workers here)",
    )
    parser.add_argument(
        "--timeout",
        type=positive(float),
        default=DEFAULT_TIMEOUT,
        help="seconds one file may take before it is recorded as timeout (default %(default)g)",
    )
    parser.add_argument(
        "--unpack", action="store_true", help="also unpack, for black and maximum after unpack"
    )
    parser.add_argument("--prune", action="store_true", help="remove rows of files that are gone")


def open_catalogue(args: argparse.Namespace) -> Catalogue:
    if args.parquet is not None:
        from zub_libraw_tools.catalogue_cluster import ParquetCatalogue

        return ParquetCatalogue(args.parquet)
    return SqliteCatalogue(args.db)


def read_everywhere(args: argparse.Namespace, tasks: list[Task]) -> Iterator[tuple[Task, Result]]:
    if args.scheduler is not None:
        from zub_libraw_tools.catalogue_cluster import read_on_cluster

        yield from read_on_cluster(args.scheduler, tasks, args.timeout, args.unpack)
        return
    with Pool(args.jobs or os.cpu_count() or 1) as pool:
        yield from pool.read(tasks, args.timeout, args.unpack)


def run(args: argparse.Namespace) -> int:
    if args.scheduler is not None and args.jobs is not None:
        print(
            "zub-raw catalogue: --jobs is for the local pool; a cluster has its own workers",
            file=sys.stderr,
        )
        return 2
    missing = [folder for folder in args.folders if not os.path.lexists(fs_name(folder))]
    if missing:
        print(
            f"zub-raw catalogue: no such file or folder: {display_name(missing[0])}",
            file=sys.stderr,
        )
        return 2
    for option, value, module in (
        ("--scheduler", args.scheduler, "distributed"),
        ("--parquet", args.parquet, "pyarrow"),
    ):
        if value is not None and importlib.util.find_spec(module) is None:
            print(
                f"zub-raw catalogue: {option} needs {module}: pip install 'zub_libraw[cluster]'",
                file=sys.stderr,
            )
            return 2
    roots = [os.path.abspath(fs_name(folder)) for folder in args.folders]
    try:
        catalogue = open_catalogue(args)
    except CatalogueError as error:
        print(f"zub-raw catalogue: {error}", file=sys.stderr)
        return 2
    try:
        return catalogue_into(catalogue, roots, args)
    finally:
        catalogue.close()


@contextlib.contextmanager
def flushing(catalogue: Catalogue) -> Iterator[threading.Lock]:
    """While a file hangs, no result comes to trigger a commit: a thread makes it."""
    lock, done = threading.Lock(), threading.Event()

    def flush_while_waiting() -> None:
        while not done.wait(1.0):
            with lock:
                catalogue.flush_due()

    thread = threading.Thread(target=flush_while_waiting, name="catalogue-flush", daemon=True)
    thread.start()
    try:
        yield lock
    finally:
        done.set()
        thread.join()


def catalogue_into(catalogue: Catalogue, roots: list[bytes], args: argparse.Namespace) -> int:
    from tqdm import tqdm

    known = catalogue.known()
    found = scan(roots, *catalogue.own_files())
    todo = [task for task in found.tasks if not up_to_date(known.get(task.path), task, args.unpack)]
    gone: list[bytes] = []
    if args.prune:
        seen = {task.path for task in found.tasks} | {path for path, _ in found.unreadable}
        gone = [
            path
            for path in known
            if path not in seen and under(path, roots) and not under(path, found.unlisted)
        ]
    catalogue.prepare([task.path for task in todo if task.path in known], gone)
    for folder in found.unlisted:
        print(
            f"zub-raw catalogue: cannot list {display_name(folder)}; its files keep their rows",
            file=sys.stderr,
        )
    counts: Counter[str] = Counter(UNREADABLE for _ in found.unreadable)
    failures = [(path, failure(UNREADABLE, message=reason)) for path, reason in found.unreadable]
    for path, result in failures:
        catalogue.add(row_of(Task(path, None, None), result))
    with (
        tqdm(total=len(todo), unit="files", desc="catalogue", smoothing=0.1) as progress,
        flushing(catalogue) as lock,
    ):
        for task, result in read_everywhere(args, todo):
            with lock:
                catalogue.add(row_of(task, result))
            status = result["status"]
            counts[status] += 1
            if status not in (OK, UNSUPPORTED):
                failures.append((task.path, result))
                progress.set_postfix_str(f"{len(failures)} failed", refresh=False)
            progress.update()
    where = args.parquet if args.parquet is not None else args.db
    summary = ", ".join(f"{counts[status]} {status}" for status in STATUSES if counts[status])
    print(
        f"{where}: read {sum(counts.values())} files ({summary or 'none'}); "
        f"skipped {len(found.tasks) - len(todo)} unchanged; pruned {len(gone)}"
    )
    for path, result in failures:
        print(f"  {result['status']:<11} {display_name(path)}: {result.get('message') or ''}")
    return 0
