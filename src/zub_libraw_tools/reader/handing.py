"""Files the caller opens for its readers, which get their descriptors and no names.

An open can hang (a network file system that stopped answering), so opens run in
threads of their own and the caller waits for one until the item's deadline only; a
thread stuck in open stays stuck, and the next open gets another.
"""

from __future__ import annotations

import os
import queue
import threading
import time

from zub_libraw_tools.core import FileName
from zub_libraw_tools.sources import Fetched, descriptor


def open_regular(name: FileName | Fetched) -> int | str:
    """A descriptor of a regular file the reader can read for `name` (a file name, or
    a source's copy in memory), or why there is none."""
    return descriptor(name)


class _Opens:
    """Files to open one after the other, in a thread of the opener's."""

    def __init__(self, names: list[FileName | Fetched]) -> None:
        self.names = names
        self.done = threading.Event()
        self.results: list[int | str] = []
        self.abandoned = False
        self.lock = threading.Lock()

    def run(self) -> None:
        try:
            for name in self.names:
                try:
                    result = open_regular(name)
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
