"""Reader processes of our own on this machine.

Files are read in worker processes of our own rather than a standard pool, because
LibRaw can die or hang on a crafted file: a worker that dies costs only the file it
was reading, which is retried alone in a fresh process and recorded as `crashed`
when it kills that one too; a file still unread after --timeout is `timeout`.
"""

from __future__ import annotations

import os
import pickle
import selectors
import signal
import struct
import subprocess
import sys
import time
from collections import deque
from collections.abc import Iterable, Iterator, Sequence
from typing import Any

from zub_libraw_tools.catalogue.reading import read_safely
from zub_libraw_tools.catalogue.rows import CRASHED, TIMEOUT, Result, Task, failure

DEFAULT_TIMEOUT = 300.0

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


WORKER_COMMAND = (
    "import sys, zub_libraw_tools.catalogue.pool as c; c.serve(*map(int, sys.argv[1:]))"
)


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
                # LibRaw turns capture times into seconds in the local zone: UTC keeps them
                # the camera's wall-clock time on every machine.
                env={**os.environ, "TZ": "UTC"},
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
