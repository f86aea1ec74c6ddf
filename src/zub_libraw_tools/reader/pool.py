"""`IsolatedReader`: a few reader processes lent to calls, and `map` over them."""

from __future__ import annotations

import mmap
import os
import selectors
import subprocess
import threading
import time
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, NamedTuple, cast

import numpy as np

from zub_libraw_tools.core import (
    SUCCESS,
    FileName,
    LibRawFailure,
    display_name,
    fs_name,
)
from zub_libraw_tools.reader.errors import (
    ReaderCrashed,
    ReaderError,
    ReaderOutOfMemory,
    ReaderTimeout,
)
from zub_libraw_tools.reader.process import ReaderProcess, _Ended, _Late
from zub_libraw_tools.reader.protocol import NO_MEMORY, RAISED, frame
from zub_libraw_tools.reader.server import read_file

#: Seconds a file may take in its reader: the slowest real file here unpacks in well
#: under one.
DEFAULT_TIMEOUT = 60.0
#: Bytes a reader may take beyond what it holds once started (4 GiB): LibRaw's own cap on
#: the raw data (max_raw_memory_mb, 2 GB) and what it allocates beside it.
DEFAULT_MEMORY_LIMIT = 4 << 30


class Outcome(NamedTuple):
    """What a function run in a reader returned, and what was written to stderr meanwhile."""

    value: Any
    warnings: tuple[str, ...]


@dataclass(frozen=True, eq=False)
class RawFile:
    """One file as a reader saw it: records after open_file and after unpack, and the image.

    Records are `{"idata": ..., "sizes": ..., "color": ..., "other": ...}`, one key per
    property the module shows; every text is a `core.Text`.
    """

    #: The file name as bytes, as LibRaw was given it.
    name: bytes
    #: open_file's return code.
    open_code: int
    #: unpack's return code; None when unpack was not asked.
    unpack_code: int | None
    #: The records right after open_file; None when it failed.
    records: dict[str, Any] | None
    #: The records after a successful unpack, else None.
    unpacked: dict[str, Any] | None
    #: COLOR(row, col) for the first 48x48 pixels (int8), after open_file.
    colours: np.ndarray | None
    #: The raw image in shared memory, as np.asarray(imgdata.rawdata) shows it, when asked.
    image: np.ndarray | None
    #: What LibRaw wrote to stderr while reading this file, one line each.
    warnings: tuple[str, ...]


def _item_name(names: Sequence[FileName] | None, index: int) -> str:
    return display_name(names[index]) if names is not None else f"item {index}"


class IsolatedReader:
    """A few reader processes, each used by one call at a time, from any thread.

    Processes start on demand, up to `processes`, from one long-lived thread of the
    object (a reader dies when the thread that started it ends, PR_SET_PDEATHSIG).
    """

    def __init__(
        self,
        processes: int | None = None,
        timeout: float = DEFAULT_TIMEOUT,
        memory_limit: int | None = DEFAULT_MEMORY_LIMIT,
    ) -> None:
        self.processes = processes or len(os.sched_getaffinity(0))
        self.timeout = timeout
        self.memory_limit = memory_limit
        self._idle: list[ReaderProcess] = []
        self._live = 0  # processes started and not yet stopped, idle or busy
        self._closed = False
        self._changed = threading.Condition()
        self._starter = ThreadPoolExecutor(1, thread_name_prefix="zub-reader-start")

    def __enter__(self) -> IsolatedReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Ends the idle readers, waits for busy ones to finish their calls, then ends them."""
        with self._changed:
            self._closed = True
            idle, self._idle = self._idle, []
            self._live -= len(idle)
        for process in idle:
            process.stop(kill=False)
        with self._changed:
            self._changed.wait_for(lambda: self._live == 0)
        self._starter.shutdown()

    # Lending processes to calls.

    def _acquire(self, count: int = 1, wait: bool = True) -> list[ReaderProcess]:
        """Up to `count` processes, idle ones first, new ones while there is room; at least
        one when `wait`, else possibly none."""
        with self._changed:
            while True:
                if self._closed:
                    raise RuntimeError("the reader is closed")
                dead = [p for p in self._idle if p.process.poll() is not None]
                for process in dead:  # killed while idle: no file's fault
                    self._idle.remove(process)
                    process.stop(kill=True)
                self._live -= len(dead)
                taken = [self._idle.pop() for _ in range(min(count, len(self._idle)))]
                new = min(count - len(taken), self.processes - self._live)
                self._live += new
                if taken or new or not wait:
                    break
                self._changed.wait()
        started: list[ReaderProcess] = []
        try:
            for _ in range(new):
                started.append(ReaderProcess(self._start, self.memory_limit))
            for process in started:
                process.wait_ready()
        except BaseException:
            for process in started:
                if process.channel.fileno() != -1:
                    process.stop(kill=True)
            self._gone(new)
            self._release(taken)
            raise
        return taken + started

    def _start(self, *args: Any, **options: Any) -> subprocess.Popen[bytes]:
        started = self._starter.submit(subprocess.Popen, *args, **options).result()
        return cast("subprocess.Popen[bytes]", started)

    def _release(self, processes: Sequence[ReaderProcess]) -> None:
        if not processes:
            return
        with self._changed:
            if not self._closed:
                self._idle.extend(processes)
                self._changed.notify_all()
                return
        for process in processes:
            process.stop(kill=False)
        self._gone(len(processes))

    def _gone(self, count: int) -> None:
        if count:
            with self._changed:
                self._live -= count
                self._changed.notify_all()

    def _discard(self, process: ReaderProcess) -> int:
        code = process.stop(kill=True)
        self._gone(1)
        return code

    def _failure(self, process: ReaderProcess, name: str, late: float | None) -> ReaderError:
        """The error for the item `process` was reading when it died or ran late; ends it."""
        warnings = process.warnings()
        code = self._discard(process)
        if late is not None:
            return ReaderTimeout(name, late, warnings)
        return ReaderCrashed(name, code, warnings)

    def _reply(self, reply: tuple[str, Any, tuple[str, ...]], name: str) -> Outcome:
        kind, value, warnings = reply
        if kind == NO_MEMORY:
            raise ReaderOutOfMemory(name, self.memory_limit, warnings)
        if kind == RAISED:
            raise value
        return Outcome(value, warnings)

    # The calls.

    def _run(
        self,
        request: tuple[Any, ...],
        name: str,
        timeout: float | None,
        fds: Sequence[int] = (),
    ) -> Outcome:
        seconds = self.timeout if timeout is None else timeout
        data = frame(request)  # a request that cannot be pickled fails before any reader
        (process,) = self._acquire()
        try:
            process.send(data, fds)
            reply = process.receive(time.monotonic() + seconds)
        except _Late:
            raise self._failure(process, name, seconds) from None
        except (_Ended, BrokenPipeError, ConnectionResetError):
            raise self._failure(process, name, None) from None
        except BaseException:  # interrupted while it reads: its state is unknown
            self._discard(process)
            raise
        self._release([process])
        return self._reply(reply, name)

    def call(
        self,
        function: Callable[..., Any],
        *args: Any,
        name: FileName | None = None,
        timeout: float | None = None,
    ) -> Outcome:
        """`function(*args)` in a reader process: a picklable module-level function that
        opens its file itself. Its exceptions are raised here; `name` is for messages."""
        shown = display_name(name) if name is not None else getattr(function, "__name__", "call")
        return self._run((function, args, False), shown, timeout)

    def read(
        self,
        name: FileName,
        unpack: bool = False,
        image: bool = False,
        check: bool = False,
        timeout: float | None = None,
    ) -> RawFile:
        """open_file (and unpack when asked) in a reader; LibRawFailure when open_file fails,
        or when unpack fails and `check`. `image` asks for the raw image (needs `unpack`)."""
        if image and not unpack:
            raise ValueError("the raw image needs unpack=True")
        path, shown = fs_name(name), display_name(name)
        memory = os.memfd_create("zub-raw-image", os.MFD_CLOEXEC) if image else None
        try:
            fds = () if memory is None else (memory,)
            outcome = self._run(
                (read_file, (path, unpack), memory is not None), shown, timeout, fds
            )
            read = outcome.value
            layout = read.pop("image")
            pixels = None if memory is None or layout is None else _mapped(memory, *layout)
        finally:
            if memory is not None:
                os.close(memory)
        raw = RawFile(name=path, image=pixels, warnings=outcome.warnings, **read)
        if raw.open_code != SUCCESS:
            raise LibRawFailure("open_file", raw.open_code, shown, raw.warnings)
        if check and raw.unpack_code not in (None, SUCCESS):
            raise LibRawFailure("unpack", raw.unpack_code, shown, raw.warnings)
        return raw

    def map(
        self,
        function: Callable[..., Any],
        arguments: Sequence[tuple[Any, ...]],
        names: Sequence[FileName] | None = None,
        timeout: float | None = None,
    ) -> Iterator[tuple[int, Outcome | ReaderError]]:
        """`function(*arguments[i])` for every i over the readers, (i, result) as each ends.

        Items go to readers in batches; an item's clock starts when its reader starts it
        (after the reply to the one before). A crash or timeout costs that item only:
        the ones batched behind it go to a fresh reader. An exception the function
        raises is raised here. Its readers come back when the iteration ends or is
        closed, which `close` waits for.
        """
        return _Mapping(self, function, arguments, names, timeout).run()


def _mapped(fd: int, shape: tuple[int, ...], dtype: str) -> np.ndarray:
    """The reader's copy of the image as an array; the mapping goes with the array."""
    size = int(np.prod(shape)) * np.dtype(dtype).itemsize
    if size == 0:
        return np.empty(shape, dtype)
    memory = mmap.mmap(fd, size, flags=mmap.MAP_SHARED | mmap.MAP_POPULATE)
    return np.frombuffer(memory, dtype).reshape(shape)


class _Mapping:
    """One `map` call: its own readers, its own selector, its own queue of items."""

    CHUNK = 32  # items sent at a time; two chunks in flight keep a reader busy

    def __init__(
        self,
        owner: IsolatedReader,
        function: Callable[..., Any],
        arguments: Sequence[tuple[Any, ...]],
        names: Sequence[FileName] | None,
        timeout: float | None,
    ) -> None:
        self.owner = owner
        self.function = function
        self.arguments = arguments
        self.names = names
        self.seconds = owner.timeout if timeout is None else timeout
        self.todo: deque[int] = deque(range(len(arguments)))
        self.in_flight: dict[ReaderProcess, deque[int]] = {}
        self.since: dict[ReaderProcess, float] = {}  # when its first item in flight began
        self.selector = selectors.DefaultSelector()
        self.chunk = max(1, min(self.CHUNK, len(arguments) // (4 * owner.processes)))

    def run(self) -> Iterator[tuple[int, Outcome | ReaderError]]:
        try:
            while self._readers_busy():
                self._take_readers()
                self._feed()
                for key, _ in self.selector.select(self._wait()):
                    yield from self._received(key.data)
                yield from self._overdue()
        finally:
            for process in list(self.in_flight):
                self._drop(process, kill=bool(self.in_flight[process]))
            self.selector.close()

    def _readers_busy(self) -> bool:
        """Whether work is left; readers with none left go back to the owner at once."""
        if not self.todo:
            for process in [p for p, items in self.in_flight.items() if not items]:
                self._drop(process, kill=False)
        return bool(self.todo or self.in_flight)

    def _take_readers(self) -> None:
        wanted = min(self.owner.processes, len(self.todo)) - len(self.in_flight)
        if wanted > 0:
            for process in self.owner._acquire(wanted, wait=not self.in_flight):
                self.in_flight[process] = deque()
                self.selector.register(process.channel, selectors.EVENT_READ, process)

    def _feed(self) -> None:
        for process, items in self.in_flight.items():
            if len(items) < self.chunk and self.todo:
                batch = [self.todo.popleft() for _ in range(min(self.chunk, len(self.todo)))]
                if not items:
                    self.since[process] = time.monotonic()
                items.extend(batch)
                request = b"".join(frame((self.function, self.arguments[i], False)) for i in batch)
                try:
                    process.channel.sendall(request)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # it died: the end of its channel tells the rest

    def _wait(self) -> float:
        now = time.monotonic()
        ends = [self.since[p] + self.seconds - now for p, items in self.in_flight.items() if items]
        return max(0.0, min(ends)) if ends else 0.0

    def _received(self, process: ReaderProcess) -> Iterator[tuple[int, Outcome | ReaderError]]:
        if process not in self.in_flight:
            return
        replies = process.receive_ready()
        if replies is None:
            yield self._lost(process, late=None)
            return
        items = self.in_flight[process]
        for reply in replies:
            index = items.popleft()
            self.since[process] = time.monotonic()
            try:
                result: Outcome | ReaderError = self.owner._reply(
                    reply, _item_name(self.names, index)
                )
            except ReaderError as error:
                result = error
            yield index, result

    def _overdue(self) -> Iterator[tuple[int, Outcome | ReaderError]]:
        now = time.monotonic()
        late = [
            p
            for p, items in self.in_flight.items()
            if items and now - self.since[p] >= self.seconds
        ]
        for process in late:
            yield from self._received(process)  # a reply may have come since the select
            if process in self.in_flight and time.monotonic() - self.since[process] >= self.seconds:
                yield self._lost(process, late=self.seconds)

    def _lost(self, process: ReaderProcess, late: float | None) -> tuple[int, ReaderError]:
        """The item in flight fails with its reader, which ends; the rest go back."""
        items = self.in_flight.pop(process)
        self.selector.unregister(process.channel)  # before its descriptor is closed
        error = self.owner._failure(process, _item_name(self.names, items[0]), late)
        self.todo.extendleft(reversed(list(items)[1:]))
        return items[0], error

    def _drop(self, process: ReaderProcess, kill: bool) -> None:
        del self.in_flight[process]
        self.selector.unregister(process.channel)
        if kill:
            self.owner._discard(process)
        else:
            self.owner._release([process])
