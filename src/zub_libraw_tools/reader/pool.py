"""`IsolatedReader`: a few reader processes lent to calls, and `map` over them."""

from __future__ import annotations

import math
import os
import select
import selectors
import subprocess
import threading
import time
import weakref
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, NamedTuple, cast

from zub_libraw_tools.codes import SUCCESS
from zub_libraw_tools.core import FileName, LibRawFailure, display_name, fs_name
from zub_libraw_tools.reader.errors import (
    ReaderCrashed,
    ReaderError,
    ReaderOutOfMemory,
    ReaderTimeout,
)
from zub_libraw_tools.reader.handing import OPENER
from zub_libraw_tools.reader.process import (
    MAX_WAIT,
    Ended,
    Late,
    ReaderProcess,
    Shared,
    reader_environment,
    reader_path,
    released,
)
from zub_libraw_tools.reader.protocol import (
    ENDS_ITEM,
    MEMORY,
    NO_MEMORY,
    RAISED,
    RUN,
    Handed,
    ProtocolError,
    ReaderFile,
    request,
)
from zub_libraw_tools.reader.server import RECORDS, read_raw
from zub_libraw_tools.sandbox import Layers, current

if TYPE_CHECKING:
    import numpy as np

# IsolatedReader's defaults, documented where the package names them (its __init__).
DEFAULT_TIMEOUT = 60.0
DEFAULT_MEMORY_LIMIT = 4 << 30


class Outcome(NamedTuple):
    """What a function run in a reader returned, and what was written to stderr meanwhile."""

    #: What the function returned, as it came back through the reader's channel.
    value: Any
    #: The lines the reader wrote to stderr during the call (LibRaw's warnings), in order.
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
    #: The raw image in shared memory, as np.asarray(imgdata.rawdata) shows it, when asked;
    #: read-only (the memory file is sealed once the reader has written it).
    image: np.ndarray | None
    #: What LibRaw wrote to stderr while reading this file, one line each.
    warnings: tuple[str, ...]


def _item_name(names: Sequence[FileName] | None, index: int) -> str:
    return display_name(names[index]) if names is not None else f"item {index}"


def _seconds(timeout: float | None) -> float | None:
    """A time limit: a positive, finite number of seconds, or None for none."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"a timeout is a number of seconds or None, not {timeout!r}")
    if not 0 < timeout < math.inf:
        raise ValueError(f"a timeout is a positive number of seconds or None, not {timeout!r}")
    return float(timeout)


@dataclass
class _Item:
    """A request in flight: its index, its name, the caller's warnings about its files
    (those it could not open), the memory files granted for it, and when it went to its
    reader (queued; then when its last byte was sent), before which no clock of its runs."""

    index: int
    name: str
    warnings: tuple[str, ...]
    shared: Shared
    sent: float = 0.0
    flushed: bool = False


def _files(args: tuple[Any, ...]) -> list[FileName]:
    return [arg.name for arg in args if isinstance(arg, ReaderFile)]


def _hand(
    args: tuple[Any, ...], opened: deque[int | str]
) -> tuple[tuple[Any, ...], list[int], tuple[str, ...]]:
    """(arguments as the request holds them, descriptors to send, warnings): each
    ReaderFile as the next of the files `opened` for it."""
    handed: list[Any] = []
    fds: list[int] = []
    warnings: list[str] = []
    for arg in args:
        if isinstance(arg, ReaderFile):
            result = opened.popleft()
            if isinstance(result, str):
                warnings.append(f"{display_name(arg.name)}: {result}")
                arg = Handed(-1, os.fsencode(arg.name))
            else:
                fds.append(result)
                arg = Handed(len(fds) - 1, fs_name(arg.name))
        handed.append(arg)
    return tuple(handed), fds, tuple(warnings)


def _opened(names: list[FileName], seconds: float | None) -> deque[int | str] | None:
    """The files opened within `seconds`, or None (none kept open) when one took longer."""
    if not names:
        return deque()
    deadline = None if seconds is None else time.monotonic() + seconds
    results = OPENER.open_all(names, deadline)
    if len(results) < len(names):
        for result in results:
            if isinstance(result, int):
                os.close(result)
        return None
    return deque(results)


def _readable(processes: list[ReaderProcess]) -> list[ReaderProcess]:
    """Those whose channel has something to read (or has ended), without waiting."""
    if not processes:
        return []
    poller = select.poll()
    for process in processes:
        poller.register(process.channel, select.POLLIN)
    ready = {fd for fd, _ in poller.poll(0)}
    return [process for process in processes if process.fileno() in ready]


_READERS: weakref.WeakSet[IsolatedReader] = weakref.WeakSet()


class IsolatedReader:
    """A few reader processes, each used by one call at a time, from any thread.

    Processes start on demand, up to `processes`, from one long-lived thread of the
    object (a reader dies when the thread that started it ends, PR_SET_PDEATHSIG). When
    every reader is lent to a `map`, whose loop may be waiting for this very call, a
    call gets one past the limit, which ends once it is given back. `timeout` is the
    seconds a file may keep its reader, or None for no limit. A forked child starts
    readers of its own.
    """

    def __init__(
        self,
        processes: int | None = None,
        timeout: float | None = DEFAULT_TIMEOUT,
        memory_limit: int | None = DEFAULT_MEMORY_LIMIT,
    ) -> None:
        self.processes = processes or len(os.sched_getaffinity(0))
        self.timeout = _seconds(timeout)
        self.memory_limit = memory_limit
        self._idle: list[ReaderProcess] = []
        self._live = 0  # processes started and not yet stopped, idle or busy
        self._in_maps = 0  # of those, how many maps hold
        self._maps: weakref.WeakSet[_Mapping] = weakref.WeakSet()
        self._closed = False
        self._changed = threading.Condition()
        self._starter = ThreadPoolExecutor(1, thread_name_prefix="zub-reader-start")
        _READERS.add(self)

    def __enter__(self) -> IsolatedReader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def sandbox(self) -> Layers:
        """The confinement readers started now get: the layers in force, and why any is
        missing (docs/reader.md, "Threat model")."""
        return current()

    def close(self) -> None:
        """Ends the idle readers and kills those of maps still open; calls from other
        threads end first (each within its timeout)."""
        with self._changed:
            self._closed = True
            idle, self._idle = self._idle, []
            self._live -= len(idle)
            maps = list(self._maps)
            self._changed.notify_all()
        for process in idle:
            process.stop(kill=False)
        for mapping in maps:
            mapping.abort()
        with self._changed:
            self._changed.wait_for(lambda: self._live == 0)
        self._starter.shutdown()

    def _forked(self) -> None:
        """In a forked child: the parent's readers are not this process's to use."""
        self._changed = threading.Condition()
        self._starter = ThreadPoolExecutor(1, thread_name_prefix="zub-reader-start")
        for process in self._idle:
            process.forget()
        for mapping in list(self._maps):
            mapping.forked()
        self._idle, self._live, self._in_maps = [], 0, 0

    # Lending processes to calls.

    def _acquire(self, count: int, for_map: bool, wait: bool = True) -> list[ReaderProcess]:
        """Up to `count` processes, idle ones first, new ones while there is room; at least
        one when `wait`, else possibly none."""
        with self._changed:
            while True:
                if self._closed:
                    raise RuntimeError("the reader is closed")
                # Killed while idle, or said something unasked for: no file's fault.
                spoke = _readable(self._idle)
                dead = [p for p in self._idle if p in spoke or p.process.poll() is not None]
                for process in dead:
                    self._idle.remove(process)
                    process.stop(kill=True)
                self._live -= len(dead)
                taken = [self._idle.pop() for _ in range(min(count, len(self._idle)))]
                new = max(0, min(count - len(taken), self.processes - self._live))
                if wait and not taken and not new and self._in_maps == self._live:
                    new = 1  # every reader is in a map: waiting could be waiting for good
                self._live += new
                if taken or new or not wait:
                    break
                self._changed.wait()
            if for_map:
                self._in_maps += len(taken) + new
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
            self._gone(new, for_map)
            self._release(taken, for_map)
            raise
        return taken + started

    def _start(self, *args: Any, **options: Any) -> subprocess.Popen[bytes]:
        started = self._starter.submit(subprocess.Popen, *args, **options).result()
        return cast("subprocess.Popen[bytes]", started)

    def _release(self, processes: Sequence[ReaderProcess], from_map: bool = False) -> None:
        if not processes:
            return
        ending: list[ReaderProcess] = []
        with self._changed:
            if from_map:
                self._in_maps -= len(processes)
            for process in processes:
                leftover = process.replies.buffer or process.replies.frames  # unasked for
                if self._closed or leftover or self._live - len(ending) > self.processes:
                    ending.append(process)
                else:
                    self._idle.append(process)
            self._changed.notify_all()
        for process in ending:
            process.stop(kill=False)
        self._gone(len(ending))

    def _gone(self, count: int, from_map: bool = False) -> None:
        if count:
            with self._changed:
                self._live -= count
                if from_map:
                    self._in_maps -= count
                self._changed.notify_all()

    def _discard(
        self, process: ReaderProcess, from_map: bool = False
    ) -> tuple[int, tuple[str, ...]]:
        ended = process.stop(kill=True)
        self._gone(1, from_map)
        return ended

    def _failure(
        self,
        process: ReaderProcess,
        name: str,
        late: float | None,
        broke: str | None = None,
        from_map: bool = False,
    ) -> ReaderError:
        """The error for the item `process` was reading when it died, ran late or broke
        the protocol; ends it, then reads the tail of its stderr."""
        code, warnings = self._discard(process, from_map)
        if broke is not None:
            return ReaderError(name, f"its reader sent {broke}; it was killed", warnings)
        if late is not None:
            return ReaderTimeout(name, late, warnings)
        return ReaderCrashed(name, code, warnings)

    def _outcome(
        self, reply: list[Any], item: _Item, check: Callable[[Any], None] | None = None
    ) -> Outcome | BaseException:
        """An item's reply as its outcome or its exception; ProtocolError when it does not
        hold what a reply must."""
        kind = reply[0]
        if kind not in ENDS_ITEM or len(reply) != (3 if kind == NO_MEMORY else 4):
            raise ProtocolError("a reply of no known kind")
        said = reply[-2]
        if type(said) is not tuple or not all(type(line) is str for line in said):
            raise ProtocolError("warnings that are not lines of text")
        warnings = item.warnings + said
        if kind == NO_MEMORY:
            return ReaderOutOfMemory(item.name, self.memory_limit, warnings)
        if kind == RAISED:
            if not isinstance(reply[1], Exception):
                raise ProtocolError("an exception that is none")
            return cast(BaseException, reply[1])
        if check is not None:
            check(reply[1])
        return Outcome(reply[1], warnings)

    def _memory(self) -> int:
        """What one item's arrays may take in memory files."""
        if self.memory_limit is not None:
            return self.memory_limit
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")

    # The calls.

    def _run(
        self,
        function: Callable[..., Any],
        args: tuple[Any, ...],
        name: str,
        timeout: float | None,
        check: Callable[[Any], None] | None = None,
    ) -> Outcome:
        seconds = self.timeout if timeout is None else _seconds(timeout)
        for file in _files(args):
            fs_name(file)  # ValueError at once for a name no file can have
        opened = _opened(_files(args), seconds)
        if opened is None:
            raise ReaderTimeout(name, cast(float, seconds), ("its open did not end",))
        handed, fds, warnings = _hand(args, opened)
        try:
            data = request((RUN, function, handed, len(fds)))  # fails before any reader
            (process,) = self._acquire(1, for_map=False)
        except BaseException:
            for fd in fds:
                os.close(fd)
            raise
        item = _Item(0, name, warnings, Shared())
        deadline = None if seconds is None else time.monotonic() + seconds
        try:
            reply = process.exchange(data, deadline, item.shared, fds, self._memory())
            ended = self._outcome(reply, item, check)
        except Late:
            raise self._failure(process, name, seconds) from None
        except Ended:
            if process.ended_by_owner:
                self._discard(process)
                raise RuntimeError("the reader was closed during the call") from None
            raise self._failure(process, name, None) from None
        except ProtocolError as error:
            raise self._failure(process, name, None, str(error)) from None
        except BaseException:  # interrupted while it reads: its state is unknown
            self._discard(process)
            raise
        finally:
            released(item.shared)
        self._release([process])
        if isinstance(ended, BaseException):
            raise ended
        return ended

    def call(
        self,
        function: Callable[..., Any],
        *args: Any,
        name: FileName | None = None,
        timeout: float | None = None,
    ) -> Outcome:
        """`function(*args)` in a reader process: a picklable module-level function.

        An argument that is a `ReaderFile` is opened here and reaches the function as the
        name its reader opens it by. What the function returns must be plain data (see
        `protocol`); the exceptions it raises are raised here, as one of the kinds that
        cross. `name` is for messages; `timeout` overrides the reader's own.
        """
        shown = display_name(name) if name is not None else getattr(function, "__name__", "call")
        return self._run(function, args, shown, timeout)

    def read(
        self,
        name: FileName,
        unpack: bool = False,
        image: bool = False,
        check: bool = False,
        timeout: float | None = None,
    ) -> RawFile:
        """open_file (and unpack when asked) in a reader; LibRawFailure when open_file fails,
        or when unpack fails and `check`. `image` asks for the raw image (needs `unpack`),
        which comes read-only."""
        if image and not unpack:
            raise ValueError("the raw image needs unpack=True")
        shown = display_name(name)
        outcome = self._run(
            read_raw, (ReaderFile(name), unpack, image), shown, timeout, _check_read
        )
        raw = RawFile(name=fs_name(name), warnings=outcome.warnings, **outcome.value)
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
        raises: bool = True,
    ) -> Iterator[tuple[int, Outcome | ReaderError]]:
        """`function(*arguments[i])` for every i over the readers, (i, result) as each ends.

        Items go to readers in batches; an item's clock is its reader's time on it (from
        the reply to the one before), never the time the loop over the results takes. A
        crash or timeout costs that item only: the ones batched behind it go to a fresh
        reader. An exception the function raises is raised here; with `raises` False
        (a function that never raises) it is its reader's breach of the protocol, a
        ReaderError for that item alone. Its readers come back when the iteration ends,
        is closed or is dropped; `close` kills those of a map still open, whose next step
        then raises RuntimeError.
        """
        return _Mapping(self, function, arguments, names, timeout, raises).run()


class _Shared:
    """The reader of the top-level calls, and what its readers start with."""

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        """Afresh (in a forked child too, whose parent's readers are not its own)."""
        self.lock = threading.Lock()
        self.reader: IsolatedReader | None = None
        self.started_with: object = None


_SHARED = _Shared()


def shared_reader() -> IsolatedReader:
    """This process's reader for `read()`, `develop()` and `thumbnail()`: made on first
    use and kept, so its readers stay warm from call to call; closed at exit, afresh in
    a forked child. Calls give their own timeout (its own is None: no limit). Once
    readers would start otherwise (their environment, their import path), a new one
    replaces it."""
    started_with = (reader_environment(), reader_path())
    with _SHARED.lock:
        old = _SHARED.reader
        if old is not None and _SHARED.started_with == started_with:
            return old
        reader = _SHARED.reader = IsolatedReader(timeout=None)
        _SHARED.started_with = started_with
    if old is not None:
        old.close()
    return reader


def _close_shared() -> None:
    with _SHARED.lock:
        reader, _SHARED.reader = _SHARED.reader, None
    if reader is not None:
        reader.close()


def _after_fork() -> None:
    for reader in list(_READERS):
        reader._forked()
    _SHARED.reset()


os.register_at_fork(after_in_child=_after_fork)
# At exit, before the interpreter joins its threads: the end of the starter thread kills
# the readers it started (PR_SET_PDEATHSIG), which then go unreaped and uncounted, and
# atexit's handlers run only after that.
threading._register_atexit(_close_shared)  # type: ignore[attr-defined]

READ_KEYS = frozenset({"open_code", "unpack_code", "records", "unpacked", "colours", "image"})


def _check_read(value: Any) -> None:
    """What read_raw returns, or ProtocolError."""
    import numpy as np  # loaded already: a read's colour table crosses as an array

    if type(value) is not dict or set(value) != READ_KEYS:
        raise ProtocolError("a read that is not read_raw's")
    if type(value["open_code"]) is not int or type(value["unpack_code"]) not in (int, type(None)):
        raise ProtocolError("return codes that are not numbers")
    for key in ("records", "unpacked"):
        records = value[key]
        if records is not None and (
            type(records) is not dict
            or set(records) != set(RECORDS)
            or not all(type(record) is dict for record in records.values())
        ):
            raise ProtocolError(f"{key} that are not the records")
    colours, image = value["colours"], value["image"]
    if colours is not None and (
        not isinstance(colours, np.ndarray) or colours.dtype != np.int8 or colours.ndim != 2
    ):
        raise ProtocolError("a colour table that is none")
    if image is not None and not isinstance(image, np.ndarray):
        raise ProtocolError("an image that is no array")


class _Raised(NamedTuple):
    """An exception the mapped function raised, to raise in the loop's place."""

    error: BaseException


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
        raises: bool,
    ) -> None:
        self.owner = owner
        self.function = function
        self.arguments = arguments
        self.names = names
        self.raises = raises
        self.seconds = owner.timeout if timeout is None else _seconds(timeout)
        self.todo: deque[int] = deque(range(len(arguments)))
        self.in_flight: dict[ReaderProcess, deque[_Item]] = {}
        self.since: dict[ReaderProcess, float] = {}  # when its reader began its first item
        self.selector = selectors.DefaultSelector()
        self.chunk = max(1, min(self.CHUNK, len(arguments) // (4 * owner.processes)))
        self.lock = threading.Lock()  # a step of the loop, or `abort` from `close`
        self.aborted = False
        owner._maps.add(self)

    def run(self) -> Iterator[tuple[int, Outcome | ReaderError]]:
        try:
            while True:
                with self.lock:
                    if self.aborted:
                        raise RuntimeError("the reader was closed while this map was open")
                    if not self._readers_busy():
                        return
                    results = self._step()
                for result in results:
                    if isinstance(result, _Raised):
                        raise result.error
                    yield result
        finally:
            with self.lock:
                self._end()

    def abort(self) -> None:
        """From `close`: kills this map's readers, wherever its loop is."""
        for process in list(self.in_flight):
            process.ended_by_owner = True
            process.process.kill()
        with self.lock:
            self.aborted = True
            self._end()

    def forked(self) -> None:
        """In a forked child: the parent's readers, left alone."""
        self.lock = threading.Lock()  # a parent's thread may have held it
        for process in self.in_flight:
            process.forget()
        self.in_flight.clear()
        self.aborted = True

    def _end(self) -> None:
        for process, items in list(self.in_flight.items()):
            for item in items:
                released(item.shared)
            self._drop(process, kill=bool(items))
        self.selector.close()
        self.owner._maps.discard(self)

    def _readers_busy(self) -> bool:
        """Whether work is left; readers with none left go back to the owner at once."""
        if not self.todo:
            for process in [p for p, items in self.in_flight.items() if not items]:
                self._drop(process, kill=False)
        return bool(self.todo or self.in_flight)

    def _step(self) -> list[Any]:
        self._take_readers()
        results = self._feed()
        for key, events in self.selector.select(self._wait()):
            if key.data in self.in_flight:
                results += self._serve(key.data, events)
        results += self._overdue()
        return results

    def _take_readers(self) -> None:
        wanted = min(self.owner.processes, len(self.todo)) - len(self.in_flight)
        if wanted > 0:
            for process in self.owner._acquire(wanted, for_map=True, wait=not self.in_flight):
                self.in_flight[process] = deque()
                self.selector.register(process.channel, selectors.EVENT_READ, process)

    def _feed(self) -> list[Any]:
        """Batches for readers short of work; an item whose file does not open in time
        ends here."""
        results: list[Any] = []
        for process, items in self.in_flight.items():
            if len(items) >= self.chunk or not self.todo:
                continue
            if not items:
                self.since[process] = time.monotonic()
            batch = [self.todo.popleft() for _ in range(min(self.chunk, len(self.todo)))]
            arguments = [tuple(self.arguments[index]) for index in batch]
            names = [name for args in arguments for name in _files(args)]
            deadline = None if self.seconds is None else time.monotonic() + self.seconds
            opened = deque(OPENER.open_all(names, deadline) if names else ())
            queued = time.monotonic()
            requests: list[bytes] = []
            descriptors: list[int] = []  # the batch's, with its first bytes: one send
            for index, args in zip(batch, arguments, strict=True):
                name = _item_name(self.names, index)
                if len(opened) < len(_files(args)):  # its open had not ended
                    for result in opened:
                        if isinstance(result, int):
                            os.close(result)
                    late = ReaderTimeout(name, cast(float, self.seconds), ("its open did not end",))
                    results.append((index, late))
                    self.todo.extendleft(reversed(batch[batch.index(index) + 1 :]))
                    break
                handed, fds, warnings = _hand(args, opened)
                requests.append(request((RUN, self.function, handed, len(fds))))
                descriptors += fds
                items.append(_Item(index, name, warnings, Shared(), queued))
            process.queue(b"".join(requests), descriptors)
            self._flush(process)
        return results

    def _flush(self, process: ReaderProcess) -> None:
        try:
            done = process.flush()
        except Ended:
            done = True  # its end shows on the reading side
        if done:
            now = time.monotonic()
            for item in reversed(self.in_flight[process]):
                if item.flushed:
                    break
                item.sent, item.flushed = now, True
        events = selectors.EVENT_READ | (0 if done else selectors.EVENT_WRITE)
        self.selector.modify(process.channel, events, process)

    def _wait(self) -> float:
        now = time.monotonic()
        busy = [p for p, items in self.in_flight.items() if items]
        if not busy:
            return 0.0
        if self.seconds is None:
            return MAX_WAIT
        return min(MAX_WAIT, max(0.0, min(self.since[p] + self.seconds - now for p in busy)))

    def _serve(self, process: ReaderProcess, events: int) -> list[Any]:
        """What a reader's channel is ready for: the rest of its requests, its replies; a
        reader that broke the protocol or ended is counted out, its item failed."""
        if events & selectors.EVENT_WRITE:
            self._flush(process)
        results: list[Any] = []
        broke: str | None = None
        ended = False
        try:
            process.pull()
        except Ended:
            ended = True
        except ProtocolError as error:
            broke = str(error)
        try:
            self._replies(process, results)  # the replies before a frame past the bound too
        except ProtocolError as error:
            broke = broke or str(error)
        if broke is not None or ended:
            results += self._lost(process, None, broke)
        return results

    def _replies(self, process: ReaderProcess, results: list[Any]) -> None:
        """The replies that came in, each ending its item, into `results`; ProtocolError
        at the first that breaks the protocol (those before it stay)."""
        items = self.in_flight[process]
        while (reply := process.taken(items[0].shared if items else None)) is not None:
            if not items:
                raise ProtocolError("a reply to no request")
            if reply[0] == MEMORY:
                process.grant(
                    items[0].shared, reply[1] if len(reply) == 2 else None, self.owner._memory()
                )
                self._flush(process)
                continue
            item = items[0]  # in flight until its reply holds: a breach is its own failure
            ended = self.owner._outcome(reply, item)
            if not (self.raises or isinstance(ended, (Outcome, ReaderError))):
                raise ProtocolError(f"an exception ({type(ended).__name__}) where none is raised")
            items.popleft()
            released(item.shared)
            clock = reply[-1]
            now = time.monotonic()
            if type(clock) is float:  # when the reader began the next: not later than now
                began = min(max(clock, self.since[process]), now)
            else:
                began = now
            if items:  # the next cannot have begun before it was sent
                self.since[process] = max(began, items[0].sent)
            if isinstance(ended, (Outcome, ReaderError)):
                results.append((item.index, ended))
            else:
                results.append(_Raised(ended))

    def _overdue(self) -> list[Any]:
        results: list[Any] = []
        for process, items in list(self.in_flight.items()):
            if not items or self.seconds is None:
                continue
            if time.monotonic() - self.since[process] < self.seconds:
                continue
            results += self._serve(process, selectors.EVENT_READ)  # a reply may be in
            if (
                process in self.in_flight
                and self.in_flight[process]
                and time.monotonic() - self.since[process] >= self.seconds
            ):
                results += self._lost(process, self.seconds)
        return results

    def _lost(
        self, process: ReaderProcess, late: float | None, broke: str | None = None
    ) -> list[tuple[int, ReaderError]]:
        """The item in flight fails with its reader, which ends; the rest go back. A reader
        with no item in flight (it replied to no request, or ended after its last reply)
        ends and fails none."""
        items = self.in_flight.pop(process)
        self.selector.unregister(process.channel)  # before its descriptor is closed
        for item in items:
            released(item.shared)
        if not items:
            self.owner._discard(process, from_map=True)
            return []
        error = self.owner._failure(process, items[0].name, late, broke, from_map=True)
        self.todo.extendleft(reversed([item.index for item in list(items)[1:]]))
        return [(items[0].index, error)]

    def _drop(self, process: ReaderProcess, kill: bool) -> None:
        del self.in_flight[process]
        self.selector.unregister(process.channel)
        if kill:
            self.owner._discard(process, from_map=True)
        else:
            self.owner._release([process], from_map=True)
