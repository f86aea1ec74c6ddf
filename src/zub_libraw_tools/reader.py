"""Reading raw files out of process: no file can crash, hang or exhaust the program that reads it.

LibRaw runs in reader processes that an `IsolatedReader` keeps alive and reuses from
file to file. A reader that dies costs the file it was reading (`ReaderCrashed`), one
past its time limit is killed (`ReaderTimeout`), and an allocation past its memory
limit ends the read (`ReaderOutOfMemory`); the reader is replaced and the next call
works. Records come back as plain values; the raw image comes back in a memory file
that the calling side creates, so a killed reader leaves nothing behind.

    with IsolatedReader() as reader:
        raw = reader.read("upload.dng", unpack=True, image=True)
        pixels = raw.image          # a NumPy array, released with the array
"""

from __future__ import annotations

import ctypes
import json
import mmap
import os
import pickle
import resource
import select
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from collections import deque
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, NamedTuple, cast

import numpy as np

import zub_libraw
from zub_libraw_tools.core import (
    SUCCESS,
    FileName,
    LibRawFailure,
    colour_table,
    display_name,
    fs_name,
    read_text,
)

DEFAULT_TIMEOUT = 60.0  # seconds; the slowest real file here unpacks in well under one
# Bytes a reader may take beyond what it holds once started: LibRaw's own cap on the
# raw data (max_raw_memory_mb, 2 GB) and what it allocates beside it.
DEFAULT_MEMORY_LIMIT = 4 << 30
START_TIMEOUT = 60.0  # a reader's start-up, which no file's clock includes

LIBRAW_UNSUFFICIENT_MEMORY = -100007
RECORDS = ("idata", "sizes", "color", "other")


class Outcome(NamedTuple):
    """What a function run in a reader returned, and what was written to stderr meanwhile."""

    value: Any
    warnings: tuple[str, ...]


@dataclass(frozen=True, eq=False)
class RawFile:
    """One file as a reader saw it: records after open_file and after unpack, and the image."""

    name: bytes
    open_code: int
    unpack_code: int | None  # None when unpack was not asked
    records: dict[str, Any] | None  # right after open_file; None when it failed
    unpacked: dict[str, Any] | None  # after a successful unpack
    colours: np.ndarray | None  # COLOR(row, col) for 48x48 pixels, after open_file
    image: np.ndarray | None  # the raw image in shared memory, when asked
    warnings: tuple[str, ...]


class ReaderError(Exception):
    """A file made its reader fail: it died, ran out of time or out of memory."""

    def __init__(self, file: str, happened: str, warnings: Sequence[str] = ()) -> None:
        super().__init__(f"{file}: {happened}")
        self.file = file
        self.warnings = tuple(warnings)

    def __reduce__(self) -> tuple[Any, ...]:
        # Exceptions pickle their message only; these travel between processes (Dask).
        return _rebuild, (type(self), self.__dict__, self.args)


def _rebuild(kind: type[ReaderError], fields: dict[str, Any], args: tuple[Any, ...]) -> Any:
    error = Exception.__new__(kind)
    error.args = args
    error.__dict__.update(fields)
    return error


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


class ReaderCrashed(ReaderError):
    """The reader died: `signal` killed it (0 when it exited with `status` instead)."""

    def __init__(self, file: str, returncode: int, warnings: Sequence[str] = ()) -> None:
        self.signal = -returncode if returncode < 0 else 0
        self.signal_name = signal_name(self.signal) if self.signal else None
        self.status = returncode if returncode >= 0 else None
        happened = (
            f"its reader was killed by {self.signal_name}"
            if self.signal
            else f"its reader exited with status {returncode}"
        )
        super().__init__(file, happened, warnings)


class ReaderTimeout(ReaderError):
    def __init__(self, file: str, seconds: float, warnings: Sequence[str] = ()) -> None:
        self.seconds = seconds
        super().__init__(file, f"no result after {seconds:g} s; its reader was killed", warnings)


class ReaderOutOfMemory(ReaderError):
    def __init__(self, file: str, limit: int | None, warnings: Sequence[str] = ()) -> None:
        self.limit = limit
        within = f" within the reader's limit of {limit >> 20} MB" if limit else ""
        super().__init__(file, f"out of memory{within}", warnings)


class ReaderStartError(RuntimeError):
    """A reader process could not start: a fault of the set-up, not of a file."""


# Frames on a reader's channel: a 4-byte length, then a pickle.

HEADER = struct.Struct("<I")


def frame(value: object) -> bytes:
    data = pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
    return HEADER.pack(len(data)) + data


class Frames:
    """Whole frames out of a byte stream, kept in order as they complete."""

    def __init__(self) -> None:
        self.buffer = bytearray()
        self.values: deque[Any] = deque()

    def feed(self, data: bytes) -> None:
        self.buffer += data
        start = 0
        while len(self.buffer) - start >= HEADER.size:
            (length,) = HEADER.unpack_from(self.buffer, start)
            end = start + HEADER.size + length
            if len(self.buffer) < end:
                break
            self.values.append(pickle.loads(memoryview(self.buffer)[start + HEADER.size : end]))
            start = end
        del self.buffer[:start]

    def take(self) -> list[Any]:
        values = list(self.values)
        self.values.clear()
        return values


# What runs inside a reader process.

PR_SET_PDEATHSIG = 1
# Replies: (kind, value, warnings) with one of these kinds.
VALUE, RAISED, NO_MEMORY = "value", "raised", "no memory"


def plain(record: object) -> dict[str, Any]:
    """Every property of a module record, as plain values; nested records as dicts."""
    values: dict[str, Any] = {}
    for name, attribute in vars(type(record)).items():
        if isinstance(attribute, property):
            values[name] = _plain_value(record, name)
    return values


def _plain_value(record: object, name: str) -> Any:
    try:
        value = getattr(record, name)
    except UnicodeDecodeError:
        return read_text(record, name)
    except ValueError:  # a capture time the C library cannot convert
        return None
    if isinstance(value, str):
        return read_text(record, name)
    if type(value).__module__ == zub_libraw.__name__:
        return plain(value)
    if isinstance(value, np.ndarray):
        return np.array(value)  # the processor's memory goes with the processor
    return value


def records(processor: zub_libraw.LibRaw) -> dict[str, dict[str, Any]]:
    """What the module shows of idata, sizes, color and other, as plain values."""
    data = processor.imgdata
    return {name: plain(getattr(data, name)) for name in RECORDS}


def _checked(code: int) -> int:
    if code == LIBRAW_UNSUFFICIENT_MEMORY:
        raise MemoryError("LibRaw could not allocate")
    return code


def read_file(path: bytes, unpack: bool, image_fd: int | None = None) -> dict[str, Any]:
    """open_file, unpack when asked, the records of each, and the image into `image_fd`."""
    processor = zub_libraw.LibRaw()
    read: dict[str, Any] = dict(
        open_code=_checked(processor.open_file(path)),
        unpack_code=None,
        records=None,
        unpacked=None,
        colours=None,
        image=None,
    )
    if read["open_code"] != SUCCESS:
        return read
    read.update(records=records(processor), colours=np.array(colour_table(processor), np.int8))
    if unpack:
        read["unpack_code"] = _checked(processor.unpack())
        if read["unpack_code"] == SUCCESS:
            read["unpacked"] = records(processor)
            if image_fd is not None:
                read["image"] = _write_image(processor.imgdata.rawdata, image_fd)
    return read


def _write_image(rawdata: zub_libraw.RawData, fd: int) -> tuple[tuple[int, ...], str] | None:
    """One copy of the image into the caller's memory file; its shape and dtype back, or
    None when LibRaw holds no raw image (a linear DNG's, which exports no buffer)."""
    try:
        image = np.asarray(memoryview(rawdata))
    except BufferError:
        return None
    data = memoryview(np.ascontiguousarray(image).data).cast("B")
    os.ftruncate(fd, len(data))
    written = 0
    while written < len(data):
        written += os.pwrite(fd, data[written:], written)
    return image.shape, image.dtype.str


def _die_with_parent(parent: int) -> None:
    """A reader stuck in LibRaw must not outlive the program that started it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:  # it died before the line above
        os._exit(1)


def _data_size() -> int:
    with open("/proc/self/status", "rb") as status:
        for line in status:
            if line.startswith(b"VmData:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmData in /proc/self/status")


def _limit_memory(limit: int) -> None:
    """RLIMIT_DATA counts private writable memory (malloc, mmap): not the shared image."""
    _, hard = resource.getrlimit(resource.RLIMIT_DATA)
    soft = _data_size() + limit
    if hard != resource.RLIM_INFINITY:
        soft = min(soft, hard)
    resource.setrlimit(resource.RLIMIT_DATA, (soft, soft))


def _take_warnings() -> tuple[str, ...]:
    """What was written to fd 2 (a memory file) since the last item, one line each."""
    sys.stderr.flush()
    end = os.lseek(2, 0, os.SEEK_CUR)
    return warning_lines(os.pread(2, end, 0)) if end else ()


def warning_lines(data: bytes) -> tuple[str, ...]:
    text = data.decode("utf-8", "backslashreplace")
    return tuple(line for line in text.splitlines() if line.strip())


def _run_item(function: Callable[..., Any], args: tuple[Any, ...]) -> bytes:
    os.ftruncate(2, 0)
    os.lseek(2, 0, os.SEEK_SET)
    try:
        reply: tuple[str, Any] = (VALUE, function(*args))
    except MemoryError:
        reply = (NO_MEMORY, None)
    except Exception as error:
        reply = (RAISED, error)
    try:
        return frame((*reply, _take_warnings()))
    except Exception as error:  # an unpicklable value or exception
        problem = RuntimeError(f"the reader could not send back {type(error).__name__}: {error}")
        return frame((RAISED, problem, _take_warnings()))


def serve(parent: int, memory_limit: int | None) -> None:
    """A reader process: runs the requests from its channel one after the other."""
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C is the caller's to handle
    _die_with_parent(parent)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    # The channel comes as fd 0; standard input becomes /dev/null, so nothing run here
    # can read the requests.
    channel = socket.socket(fileno=os.dup(0))
    with open(os.devnull, "rb") as null:
        os.dup2(null.fileno(), 0)
    if memory_limit is not None:
        _limit_memory(memory_limit)
    channel.sendall(frame(None))  # ready
    frames = Frames()
    fds: deque[int] = deque()
    while True:
        data, received, _, _ = socket.recv_fds(channel, 1 << 16, 4)
        if not data:
            return
        fds.extend(received)
        frames.feed(data)
        for function, args, takes_fd in frames.take():
            image_fd = fds.popleft() if takes_fd else None
            try:
                reply = _run_item(function, args if image_fd is None else (*args, image_fd))
            finally:
                if image_fd is not None:
                    os.close(image_fd)
            channel.sendall(reply)


BOOT = (
    "import sys, json; sys.path[:0] = json.loads(sys.argv[1]); "
    "from zub_libraw_tools.reader import serve; "
    "serve(int(sys.argv[2]), None if sys.argv[3] == '-' else int(sys.argv[3]))"
)


# The calling side.


class _Ended(Exception):
    """The reader closed its channel: it died."""


class _Late(Exception):
    """No reply before the deadline."""


class ReaderProcess:
    """One reader process with the caller's ends of its channel and of its stderr."""

    def __init__(self, start: Callable[..., subprocess.Popen[bytes]], memory_limit: int | None):
        self.channel, child_end = socket.socketpair()
        # The reader's stderr: the caller keeps it, so a dead reader's last words stay readable.
        self.errors = os.memfd_create("zub-reader-stderr", os.MFD_CLOEXEC)
        try:
            self.process = start(
                [
                    sys.executable,
                    "-c",
                    BOOT,
                    json.dumps(sys.path),
                    str(os.getpid()),
                    "-" if memory_limit is None else str(memory_limit),
                ],
                stdin=child_end,
                stdout=subprocess.DEVNULL,
                stderr=self.errors,
                env={**os.environ, "TZ": "UTC"},
                process_group=0,  # out of the terminal's group: Ctrl-C never reaches it
            )
        except BaseException:
            self.channel.close()
            os.close(self.errors)
            raise
        finally:
            child_end.close()
        self.poller = select.poll()
        self.poller.register(self.channel, select.POLLIN)
        self.frames = Frames()

    def wait_ready(self) -> None:
        try:
            self.receive(time.monotonic() + START_TIMEOUT)
        except (_Ended, _Late):
            said = " ".join(self.warnings())
            self.stop(kill=True)
            raise ReaderStartError(
                f"a reader process could not start ({sys.executable}): {said}"
            ) from None

    def send(self, data: bytes, fds: Sequence[int] = ()) -> None:
        """A framed request; `fds` travel with its first bytes."""
        if fds:  # the descriptors travel with the first bytes of their request
            socket.send_fds(self.channel, [data[: HEADER.size]], list(fds))
            data = data[HEADER.size :]
        self.channel.sendall(data)

    def receive(self, deadline: float) -> Any:
        """The next reply, waiting until `deadline` at most."""
        while not self.frames.values:
            remaining = deadline - time.monotonic()
            if remaining <= 0 or not self.poller.poll(remaining * 1000):
                raise _Late
            data = self.channel.recv(1 << 16)
            if not data:
                raise _Ended
            self.frames.feed(data)
        return self.frames.values.popleft()

    def receive_ready(self) -> list[Any] | None:
        """The replies that came in, without waiting; None when the reader has ended."""
        try:
            data = self.channel.recv(1 << 16, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return []
        except ConnectionResetError:
            return None
        if not data:
            return None
        self.frames.feed(data)
        return self.frames.take()

    def warnings(self) -> tuple[str, ...]:
        return warning_lines(os.pread(self.errors, os.fstat(self.errors).st_size, 0))

    def stop(self, kill: bool) -> int:
        """Ends the process (at once when `kill`), releases its descriptors; its return code."""
        if kill:
            self.process.kill()
        self.channel.close()  # a reader waiting for work reads the end and exits
        try:
            code = self.process.wait(timeout=None if kill else 5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        os.close(self.errors)
        return code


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
