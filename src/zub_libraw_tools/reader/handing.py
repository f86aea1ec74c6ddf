"""Files the caller opens for its readers, which get their descriptors and no names.

An open can hang (a network file system that stopped answering), so opens run in
threads of their own and the caller waits for one until the item's deadline only; a
thread stuck in open stays stuck, and the next open gets another.
"""

from __future__ import annotations

import errno
import os
import queue
import stat
import threading
import time

from zub_libraw_tools.names import NUL_IN_NAME, FileName
from zub_libraw_tools.sources import Fetched, copy_of

FLAGS = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC  # a FIFO must not block the open


def open_for_reader(file: FileName) -> int | str:
    """A descriptor to hand a reader for `file` (the caller's, which it closes), or why
    there is none, as the user is told it: every file a reader reads comes through here.
    A source that is no local file (sources.Fetched) comes as a sealed memory file."""
    if isinstance(file, Fetched):
        return copy_of(file)
    return open_regular(os.fsencode(file))


def open_regular(name: bytes) -> int | str:
    """A descriptor of the regular file `name`, or why there is none."""
    if b"\0" in name:
        return NUL_IN_NAME
    try:
        fd = os.open(name, FLAGS)
    except OSError as error:
        return error.strerror or str(error)
    try:
        mode = os.fstat(fd).st_mode
    except OSError as error:
        os.close(fd)
        return error.strerror or str(error)
    if stat.S_ISREG(mode):
        return fd
    os.close(fd)
    return os.strerror(errno.EISDIR) if stat.S_ISDIR(mode) else "not a regular file"


class _Opens:
    """Files to open one after the other, in a thread of the opener's."""

    def __init__(self, names: list[FileName]) -> None:
        self.names = names
        self.done = threading.Event()
        self.results: list[int | str] = []
        self.abandoned = False
        self.lock = threading.Lock()

    def run(self) -> None:
        try:
            for name in self.names:
                try:
                    result = open_for_reader(name)
                except Exception as error:  # a reason like any other: no item waits for it
                    result = str(error) or type(error).__name__
                with self.lock:
                    if self.abandoned:  # the caller went on without it
                        if isinstance(result, int):
                            os.close(result)
                        break
                    self.results.append(result)
        finally:
            self.done.set()


class Opener:
    """Opens files in daemon threads; the caller waits for them until a deadline."""

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        """Afresh (in a forked child too, where the parent's threads are not)."""
        self.lock = threading.Lock()
        self.tasks: queue.SimpleQueue[_Opens] = queue.SimpleQueue()
        self.idle = 0

    def open_all(self, names: list[FileName], deadline: float | None) -> list[int | str]:
        """For each name in turn a descriptor or why there is none, as far as the opens
        got by `deadline`: a list shorter than `names` when one of them had not ended."""
        task = _Opens(list(names))
        with self.lock:
            if self.idle:
                self.idle -= 1
            else:
                threading.Thread(target=self._work, name="zub-reader-open", daemon=True).start()
        self.tasks.put(task)
        remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
        if remaining is not None:
            remaining = min(remaining, threading.TIMEOUT_MAX)
        task.done.wait(remaining)
        with task.lock:
            task.abandoned = True
            return list(task.results)

    def _work(self) -> None:
        tasks, lock = self.tasks, self.lock
        while True:
            tasks.get().run()
            with lock:
                self.idle += 1


OPENER = Opener()
os.register_at_fork(after_in_child=OPENER.reset)
