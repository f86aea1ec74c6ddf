"""`IsolatedReader`: a few reader programs lent to calls, each asked for operations on
files in chunks (docs/reader.md, "The wire format")."""

from __future__ import annotations

import contextlib
import math
import os
import select
import selectors
import threading
import time
import weakref
from collections import deque
from collections.abc import Callable, Generator, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NamedTuple

from zub_libraw_tools.codes import IO_ERROR, SUCCESS
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.names import FileName, display_name, fs_name
from zub_libraw_tools.reader.errors import (
    ReaderCrashed,
    ReaderError,
    ReaderOutOfMemory,
    ReaderStartError,
    ReaderTimeout,
)
from zub_libraw_tools.reader.handing import OPENER, open_for_reader
from zub_libraw_tools.reader.program import (
    MAX_WAIT,
    Ended,
    ReaderProgram,
    reader_environment,
    spawn,
)
from zub_libraw_tools.reader.wire import (
    CHUNK,
    FAULT,
    IDLE,
    MAX_FDS,
    MEMORY,
    NO_MEMORY,
    REFUSED,
    REPLIES,
    ProtocolError,
    packed,
    reply_parts,
)
from zub_libraw_tools.sandbox import Layers, current
from zub_libraw_tools.sources import Fetched, SourceError

if TYPE_CHECKING:
    import numpy as np

# IsolatedReader's defaults, documented where the package names them (its __init__).
DEFAULT_TIMEOUT = 60.0
DEFAULT_MEMORY_LIMIT = 4 << 30
# How libgomp ends a reader whose threads found no room within its RLIMIT_AS (exit status
# 1): out of memory, not a crash.
THREADLESS = "libgomp: Thread creation failed"
#: Requests a chunk holds at most: enough to make a chunk's round trip cheap per item,
#: few enough that a crash sends little again.
CHUNK_SIZE = 32

#: What checks an op's value: answers.checker(op)(file, value, image, warnings) -> value.
Checker = Callable[[str, Any, "memoryview | None", tuple[str, ...], dict[str, Any]], Any]


class Answer(NamedTuple):
    """What a reader answered for one file: the op's value, checked, and LibRaw's lines."""

    #: The op's reply (docs/reader.md, "Operations"): a dict of plain values, arrays as
    #: NumPy arrays of the caller's own.
    value: Any
    #: LibRaw's warnings and data errors for this file, a line each; the caller's notes first.
    warnings: tuple[str, ...]


Ending = Answer | LibRawFailure | ReaderError


@dataclass(frozen=True, eq=False)
class RawFile:
    """One file as a reader saw it: records after open_file and after unpack, and the image.

    Records are `{"idata": ..., "sizes": ..., "color": ..., "other": ...}`, one key per
    property the module shows; every text is a `text.Text`.
    """

    #: The file name as bytes, as LibRaw was given it.
    name: bytes
    #: open_file's return code: always SUCCESS, as `read` raises for a file LibRaw refuses.
    open_code: int
    #: unpack's return code; None when unpack was not asked.
    unpack_code: int | None
    #: The records right after open_file.
    records: dict[str, Any]
    #: The records after a successful unpack, else None.
    unpacked: dict[str, Any] | None
    #: COLOR(row, col) for the first 48x48 pixels (int8), after open_file.
    colours: np.ndarray
    #: The raw image, as np.asarray(imgdata.rawdata) shows it, when asked (None when
    #: LibRaw holds none: a linear DNG's); the caller's own copy.
    image: np.ndarray | None
    #: What LibRaw said while reading this file, one line each.
    warnings: tuple[str, ...]


def _seconds(timeout: float | None) -> float | None:
    """A time limit: a positive, finite number of seconds, or None for none."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"a timeout is a number of seconds or None, not {timeout!r}")
    if not 0 < timeout < math.inf:
        raise ValueError(f"a timeout is a positive number of seconds or None, not {timeout!r}")
    return float(timeout)


def _checker(op: object) -> Checker:
    from zub_libraw_tools import answers

    if type(op) is not str or op not in answers.CHECKERS:
        raise ValueError(f"no reader operation {op!r:.40}")
    return answers.CHECKERS[op]


def _readable(processes: list[ReaderProgram]) -> list[ReaderProgram]:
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
    """A few reader programs, each used by one call at a time, from any thread.

    Programs start on demand, up to `processes`, from one long-lived thread of the object
    (a reader dies when the thread that started it ends, PR_SET_PDEATHSIG). When every
    reader is lent to an `ask_many`, whose loop may be waiting for this very call, a call
    gets one past the limit, which ends once it is given back. `timeout` is the seconds
    a file may keep its reader, from when the reader starts it, or None for no limit. A
    forked child starts readers of its own.
    """

    def __init__(
        self,
        processes: int | None = None,
        timeout: float | None = DEFAULT_TIMEOUT,
        memory_limit: int | None = DEFAULT_MEMORY_LIMIT,
        *,
        _program: Sequence[str] | None = None,
    ) -> None:
        self.processes = processes or len(os.sched_getaffinity(0))
        self.timeout = _seconds(timeout)
        self.memory_limit = memory_limit
        # Another program in place of the reader (tests: the probe and its payloads).
        self._program = list(_program) if _program else _STAND_IN.program
        self._idle: list[ReaderProgram] = []
        self._live = 0  # processes started and not yet stopped, idle or busy
        self._in_maps = 0  # of those, how many maps hold
        self._runs: weakref.WeakSet[_Run] = weakref.WeakSet()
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
        missing (docs/reader.md, "Confinement")."""
        return current()

    def close(self) -> None:
        """Ends the idle readers and kills those of runs still open; calls from other
        threads end first (each within its timeout)."""
        with self._changed:
            self._closed = True
            idle, self._idle = self._idle, []
            self._live -= len(idle)
            runs = list(self._runs)
            self._changed.notify_all()
        for process in idle:
            process.stop(kill=False)
        for run in runs:
            run.abort()
        with self._changed:
            self._changed.wait_for(lambda: self._live == 0)
        self._starter.shutdown()

    def _forked(self) -> None:
        """In a forked child: the parent's readers are not this process's to use."""
        self._changed = threading.Condition()
        self._starter = ThreadPoolExecutor(1, thread_name_prefix="zub-reader-start")
        for process in self._idle:
            process.forget()
        for run in list(self._runs):
            run.forked()
        self._idle, self._live, self._in_maps = [], 0, 0

    # Lending processes to runs.

    def _acquire(self, count: int, for_map: bool, wait: bool = True) -> list[ReaderProgram]:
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
        started: list[ReaderProgram] = []
        try:
            for _ in range(new):
                started.append(ReaderProgram(self._start, self.memory_limit, self._program))
            for position, process in enumerate(started):
                started[position] = self._ready(process)
        except BaseException:
            for process in started:
                if process.channel.fileno() != -1:
                    process.stop(kill=True)
            self._gone(new, for_map)
            self._release(taken, for_map)
            raise
        return taken + started

    def _ready(self, process: ReaderProgram) -> ReaderProgram:
        """`process` once it said READY; when its start was bubblewrap's probe and
        failed, the probe proper runs (saying why bubblewrap is refused, if it is) and
        a reader starts again."""
        try:
            process.wait_ready()
            return process
        except ReaderStartError:
            if not process.probing:
                raise
        current()
        again = ReaderProgram(self._start, self.memory_limit, self._program)
        again.wait_ready()
        return again

    def _start(self, *args: Any) -> Any:
        return self._starter.submit(spawn, *args).result()

    def _release(self, processes: Sequence[ReaderProgram], from_map: bool = False) -> None:
        if not processes:
            return
        ending: list[ReaderProgram] = []
        with self._changed:
            if from_map:
                self._in_maps -= len(processes)
            for process in processes:
                unasked = process.replies.pending
                if self._closed or unasked or self._live - len(ending) > self.processes:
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

    def _discard(self, process: ReaderProgram, from_map: bool) -> tuple[int, tuple[str, ...]]:
        ended = process.stop(kill=True)
        self._gone(1, from_map)
        return ended

    def _memory(self) -> int:
        """What one chunk's arrays may take in the image buffer."""
        if self.memory_limit is not None:
            return self.memory_limit
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")

    # The calls.

    def ask(
        self, op: str, file: FileName, /, *, timeout: float | None = None, **args: Any
    ) -> Answer:
        """The answer of operation `op` on `file` (docs/reader.md, "Operations"), its
        value checked; `args` are the op's. LibRawFailure when LibRaw refuses the file
        (or it cannot be opened here: then `reason` says why), a ReaderError when the file
        crashes, hangs or exhausts its reader or its reader answers out of the op's
        layout; ValueError for a name no file can have."""
        fs_name(file)
        run = _Run(self, op, [file], args, [display_name(file)], timeout, for_map=False)
        results = run.run()
        try:
            for _, ended in results:
                if isinstance(ended, Answer):
                    return ended
                raise ended
        finally:
            results.close()  # its readers back at once
        raise RuntimeError("the reader was closed during the call")

    def read(
        self,
        name: FileName,
        unpack: bool = False,
        image: bool = False,
        check: bool = False,
        timeout: float | None = None,
    ) -> RawFile:
        """open_file (and unpack when asked) in a reader, the `raw` op; LibRawFailure when
        open_file fails, or when unpack fails and `check`. `image` asks for the raw image
        (needs `unpack`)."""
        if image and not unpack:
            raise ValueError("the raw image needs unpack=True")
        answer = self.ask("raw", name, timeout=timeout, unpack=unpack, image=image)
        value = answer.value
        raw = RawFile(
            name=fs_name(name),
            open_code=SUCCESS,
            unpack_code=value["unpack_code"],
            records=value["records"],
            unpacked=value["unpacked"],
            colours=value["colours"],
            image=value["image"],
            warnings=answer.warnings,
        )
        if check and raw.unpack_code not in (None, SUCCESS):
            raise LibRawFailure("unpack", raw.unpack_code, display_name(name), raw.warnings)
        return raw

    def ask_many(
        self,
        op: str,
        files: Sequence[FileName],
        /,
        *,
        timeout: float | None = None,
        **args: Any,
    ) -> Iterator[tuple[int, Ending]]:
        """(i, what `ask(op, files[i], **args)` returns or raises) for every i over the
        readers, as each ends: a failure costs only its own file, whose place it takes.

        Files go to readers in chunks; an item's clock runs from when its reader starts
        it, never while the loop over the results takes its time. The readers come back
        when the iteration ends, is closed or is dropped; `close` kills those of a run
        still open, whose next step then raises RuntimeError.
        """
        shown = [display_name(file) for file in files]
        return _Run(self, op, list(files), args, shown, timeout, for_map=True).run()


@dataclass
class _Chunk:
    """Requests sent to one reader as one message, and what the caller saw of them."""

    number: int
    items: list[int]  # their indices in the run
    sent: float = 0.0  # when its last byte went (0.0: not yet)
    # For each index within the chunk, the first time the progress page showed it.
    seen: dict[int, float] = field(default_factory=dict)


class _Run:
    """One `ask` or `ask_many`: its own readers, selector and queue of items."""

    def __init__(
        self,
        owner: IsolatedReader,
        op: str,
        files: list[FileName],
        args: dict[str, Any],
        shown: list[str],
        timeout: float | None,
        for_map: bool,
    ) -> None:
        self.check = _checker(op)
        self.args = args
        self.request = [op, args]
        packed(self.request)  # TypeError before any reader: args only of plain values
        self.owner = owner
        self.files = files
        self.shown = shown
        self.for_map = for_map
        self.seconds = owner.timeout if timeout is None else _seconds(timeout)
        self.todo: deque[int] = deque(range(len(files)))
        self.in_flight: dict[ReaderProgram, _Chunk | None] = {}
        self.resent: set[int] = set()  # items asked again after a reader died before them
        # poll: no descriptor of its own to make, change and close per call, as epoll's is
        self.selector = selectors.PollSelector()
        chunk = len(files) // (2 * owner.processes) if for_map else 1
        self.chunk = max(1, min(CHUNK_SIZE, MAX_FDS, chunk))
        self.lock = threading.Lock()  # a step of the loop, or `abort` from `close`
        self.aborted = False
        owner._runs.add(self)

    def run(self) -> Generator[tuple[int, Ending], None, None]:
        try:
            while True:
                with self.lock:
                    if self.aborted:
                        raise RuntimeError("the reader was closed while this call was open")
                    if not self._busy():
                        return
                    results = self._step()
                yield from results
        finally:
            with self.lock:
                self._end()

    def abort(self) -> None:
        """From `close`: kills this run's readers, wherever its loop is."""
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
        for process, chunk in list(self.in_flight.items()):
            self._drop(process, kill=chunk is not None)
        self.selector.close()
        self.owner._runs.discard(self)

    def _busy(self) -> bool:
        """Whether work is left; readers with none left go back to the owner at once."""
        if not self.todo:
            for process in [p for p, chunk in self.in_flight.items() if chunk is None]:
                self._drop(process, kill=False)
        return bool(self.todo or self.in_flight)

    def _step(self) -> list[tuple[int, Ending]]:
        self._take_readers()
        results = self._feed()
        if not results:
            for key, events in self.selector.select(self._wait()):
                if key.data in self.in_flight:
                    results += self._serve(key.data, events)
            results += self._overdue()
        return results

    def _take_readers(self) -> None:
        wanted = min(self.owner.processes, len(self.todo)) - len(self.in_flight)
        if wanted > 0 and self.todo:
            for process in self.owner._acquire(wanted, self.for_map, wait=not self.in_flight):
                self.in_flight[process] = None
                self.selector.register(process.channel, selectors.EVENT_READ, process)

    # Sending.

    def _feed(self) -> list[tuple[int, Ending]]:
        """Chunks for readers without one; files that do not open end here (never sent)."""
        results: list[tuple[int, Ending]] = []
        for process, chunk in list(self.in_flight.items()):
            if chunk is not None or not self.todo:
                continue
            taken = [self.todo.popleft() for _ in range(min(self.chunk, len(self.todo)))]
            deadline = None if self.seconds is None else time.monotonic() + self.seconds
            opened = OPENER.open_all([self.files[index] for index in taken], deadline)
            items: list[int] = []
            fds: list[int] = []
            for position, index in enumerate(taken):
                if position == len(opened):  # its open had not ended
                    results.append((index, self._late_open(index)))
                    self.todo.extendleft(reversed(taken[position + 1 :]))
                    break
                if isinstance(opened[position], str):
                    results.append((index, self._unopened(index, str(opened[position]))))
                    continue
                items.append(index)
                fds.append(int(opened[position]))
            if not items:
                continue
            process.chunks += 1  # a number new to this reader
            self.in_flight[process] = _Chunk(process.chunks, items)
            process.send([CHUNK, process.chunks, [self.request] * len(items)], fds)
            self._flush(process)
        return results

    def _late_open(self, index: int) -> ReaderError:
        return ReaderTimeout(self.shown[index], float(self.seconds or 0), ("its open did not end",))

    def _unopened(self, index: int, reason: str) -> LibRawFailure:
        """A file the caller could not open, refused as LibRaw refuses a name it cannot read."""
        return LibRawFailure("open_file", IO_ERROR, self.shown[index], (), reason)

    def _flush(self, process: ReaderProgram) -> None:
        try:
            done = process.flush()
        except Ended:
            done = True  # its end shows on the reading side
        chunk = self.in_flight[process]
        if done and chunk is not None and not chunk.sent:
            chunk.sent = time.monotonic()
        events = selectors.EVENT_READ | (0 if done else selectors.EVENT_WRITE)
        self.selector.modify(process.channel, events, process)

    # Clocks.

    def _started(self, process: ReaderProgram, chunk: _Chunk) -> tuple[int, float]:
        """(the index within its chunk the reader works on, when it started it), from the
        progress page (the last of the chunk once the page says the chunk is done); a
        reader can lie there, which moves the blame within its chunk only: an item
        starts no earlier than its chunk was sent, nor later than the caller first saw
        it started."""
        now = time.monotonic()
        number, index, started_ns = process.progress()
        if number == chunk.number and index == IDLE:  # done: the last was the last it was on
            index = len(chunk.items) - 1
            return index, chunk.seen.setdefault(index, now)
        if number != chunk.number or index >= len(chunk.items):
            index = max(chunk.seen, default=0)
            return index, chunk.seen.get(index, chunk.sent or now)
        first = chunk.seen.setdefault(index, now)
        started = min(max(started_ns / 1e9, chunk.sent or now), first)
        return index, started

    def _wait(self) -> float:
        if self.seconds is None:
            return MAX_WAIT
        now = time.monotonic()
        ends = [
            self._started(process, chunk)[1] + self.seconds
            for process, chunk in self.in_flight.items()
            if chunk is not None and chunk.sent
        ]
        return min([MAX_WAIT, *(max(0.0, end - now) for end in ends)])

    def _overdue(self) -> list[tuple[int, Ending]]:
        results: list[tuple[int, Ending]] = []
        if self.seconds is None:
            return results
        for process, chunk in list(self.in_flight.items()):
            if chunk is None or not chunk.sent:
                continue
            if time.monotonic() - self._started(process, chunk)[1] < self.seconds:
                continue
            results += self._serve(process, selectors.EVENT_READ)  # its replies may be in
            chunk = self.in_flight.get(process)
            if chunk is not None:
                index, started = self._started(process, chunk)
                if time.monotonic() - started >= self.seconds:
                    results += self._lost(process, index, late=True)
        return results

    # Receiving.

    def _serve(self, process: ReaderProgram, events: int) -> list[tuple[int, Ending]]:
        """What a reader's channel is ready for: the rest of its chunk, its messages; a
        reader that broke the protocol or ended is counted out, the item it was on failed."""
        if events & selectors.EVENT_WRITE:
            self._flush(process)
        results: list[tuple[int, Ending]] = []
        broke: str | None = None
        ended = False
        try:
            process.pull()
        except Ended:
            ended = True
        except ProtocolError as error:
            broke = str(error)
        stale = False
        try:
            while process in self.in_flight and (message := process.taken()) is not None:
                results += self._message(process, message)
        except _Stale as error:
            stale, broke = True, broke or str(error)
        except ProtocolError as error:
            broke = broke or str(error)
        if process in self.in_flight and (broke is not None or ended):
            chunk = self.in_flight[process]
            if chunk is None:  # it broke or ended between chunks: no item's fault
                self._drop(process, kill=True)
                return results
            if stale:  # said between chunks: nothing of the one in flight
                between = self._first_time(chunk)
            else:
                between = broke is None and self._unstarted(process, chunk)
            if between:
                self._drop(process, kill=True)
                self.todo.extendleft(reversed(chunk.items))  # asked again
            else:
                results += self._lost(process, self._started(process, chunk)[0], broke=broke)
        return results

    def _unstarted(self, process: ReaderProgram, chunk: _Chunk) -> bool:
        """Whether a reader that died had not started its chunk (its progress page never
        named it), the first time this befalls these items: a reader may end between
        chunks, which costs no file; the second time, it is the first file's. (Replies
        to a chunk answered before are said between chunks likewise.)"""
        if chunk.seen or process.progress()[0] == chunk.number:
            return False
        return self._first_time(chunk)

    def _first_time(self, chunk: _Chunk) -> bool:
        """Whether the chunk's items were never asked again for a reader's fault of no
        file's: then they are now."""
        if self.resent.intersection(chunk.items):
            return False
        self.resent.update(chunk.items)
        return True

    def _message(self, process: ReaderProgram, message: list[Any]) -> list[tuple[int, Ending]]:
        chunk = self.in_flight[process]
        if chunk is None:
            raise ProtocolError("a message when it had no chunk")
        kind = message[0]
        if kind == MEMORY:
            if len(message) != 2:
                raise ProtocolError("a request for memory that is not [MEMORY, needed]")
            process.grant(message[1], self.owner._memory())
            self._flush(process)
            return []
        if kind == REPLIES and len(message) == 3 and type(message[1]) is int:
            if message[1] < chunk.number:
                raise _Stale("replies to a chunk it had answered")
        if kind != REPLIES or len(message) != 3 or message[1] != chunk.number:
            raise ProtocolError("a message that is not the replies to its chunk")
        replies = message[2]
        if type(replies) is not list or len(replies) != len(chunk.items):
            raise ProtocolError(f"{_count(replies)} replies to a chunk of {len(chunk.items)}")
        image = process.image
        results: list[tuple[int, Ending]] = []
        suspect = False
        with contextlib.ExitStack() as views:
            view = None if image is None else views.enter_context(memoryview(image.mapping))
            for index, reply in zip(chunk.items, replies, strict=True):
                ended = self._ending(index, reply, view)
                suspect = suspect or (type(ended) is ReaderError)
                results.append((index, ended))
        self.in_flight[process] = None
        if suspect:  # a reader that answered out of the layout reads no other file
            self._drop(process, kill=True)
        return results

    def _ending(self, index: int, reply: object, image: memoryview | None) -> Ending:
        file = self.shown[index]
        try:
            status, value, warnings = reply_parts(reply)
        except ProtocolError as error:
            return ReaderError(file, f"its reader sent {error}")
        return ending(
            file,
            status,
            value,
            warnings,
            image,
            self.check,
            self.args,
            self.owner.memory_limit,
        )

    def _lost(
        self, process: ReaderProgram, index: int, late: bool = False, broke: str | None = None
    ) -> list[tuple[int, Ending]]:
        """The item the reader was on fails with it, which ends; the rest of its chunk,
        before and after, go back to be sent again."""
        chunk = self.in_flight[process]
        assert chunk is not None
        del self.in_flight[process]
        self.selector.unregister(process.channel)  # before its descriptor is closed
        code, warnings = self.owner._discard(process, self.for_map)
        item = chunk.items[index]
        file = self.shown[item]
        error: ReaderError
        if broke is not None:
            error = ReaderError(file, f"its reader sent {broke}; it was killed", warnings)
        elif late:
            error = ReaderTimeout(file, float(self.seconds or 0), warnings)
        elif process.ended_by_owner:
            self.aborted = True
            return []
        elif code == 1 and any(line.startswith(THREADLESS) for line in warnings):
            error = ReaderOutOfMemory(file, self.owner.memory_limit, warnings)
        else:
            error = ReaderCrashed(file, code, warnings)
        self.todo.extendleft(reversed([i for i in chunk.items if i != item]))
        return [(item, error)]

    def _drop(self, process: ReaderProgram, kill: bool) -> None:
        del self.in_flight[process]
        self.selector.unregister(process.channel)
        if kill:
            self.owner._discard(process, self.for_map)
        else:
            self.owner._release([process], self.for_map)


def ending(
    file: str,
    status: int,
    value: Any,
    warnings: tuple[str, ...],
    image: memoryview | None,
    check: Checker,
    args: dict[str, Any],
    memory_limit: int | None,
) -> Ending:
    """A reply as what `ask` returns or raises for `file`; LibRaw's lines name it, as
    LibRaw's own messages name the file they are of."""
    warnings = tuple(f"{file}: {line}" for line in warnings)
    if status == NO_MEMORY:
        return ReaderOutOfMemory(file, memory_limit, warnings)
    if status == FAULT:
        return ReaderError(file, f"its reader failed: {value[:200]}", warnings)
    if status == REFUSED:
        from zub_libraw_tools.answers import check_failure

        try:
            refused = check_failure(file, LibRawFailure(value["call"], value["code"]))
        except ReaderError as error:
            return ReaderError(file, str(error).removeprefix(f"{file}: "), warnings)
        refused.warnings = warnings
        return refused
    try:
        return Answer(check(file, value, image, warnings, args), warnings)
    except ReaderError as error:
        return error


def answer_here(op: str, file: FileName, /, **args: Any) -> Answer:
    """What `IsolatedReader.ask(op, file, **args)` returns, read in this process by the
    same native code and checked the same way; raises as `ask` does (never a reader's
    failure)."""
    from zub_libraw_tools import _native

    check = _checker(op)
    shown = display_name(fs_name(file))
    opened = open_for_reader(file)
    if isinstance(opened, str):
        if isinstance(file, Fetched):  # here a source's bytes not coming is its own error
            raise SourceError(f"{shown}: {opened}")
        raise LibRawFailure("open_file", IO_ERROR, shown, (), opened)
    try:
        status, value, warnings, arrays = _native.answer(op, opened, args)
    finally:
        os.close(opened)
    with memoryview(arrays) as image:
        ended = ending(shown, status, value, tuple(warnings), image, check, args, None)
    if isinstance(ended, Answer):
        return ended
    raise ended


class _Stale(ProtocolError):
    """Replies to a chunk answered before: said between chunks, not of the one in flight."""


def _count(replies: object) -> str:
    return str(len(replies)) if type(replies) is list else "no list of"


class _StandIn:
    """The program every new reader starts in place of the reader's (tests only)."""

    program: list[str] | None = None


_STAND_IN = _StandIn()


@contextlib.contextmanager
def program_for_tests(argv: Sequence[str]) -> Iterator[None]:
    """Within it, the shared reader and every IsolatedReader made start `argv` (the probe
    with a payload, or any program that speaks the wire format) in place of the reader,
    wrapped as the reader is."""
    old = _STAND_IN.program
    _STAND_IN.program = list(argv)
    try:
        yield
    finally:
        _STAND_IN.program = old
        _close_shared()


# The shared reader.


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
    readers would start otherwise (their environment, their program), a new one
    replaces it."""
    started_with = (reader_environment(), _STAND_IN.program)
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
