"""What runs inside a reader process: the serve loop and the reading it does."""

from __future__ import annotations

import ctypes
import os
import pickle
import resource
import signal
import socket
import sys
import time
from collections import deque
from collections.abc import Callable
from typing import Any

import msgpack

import zub_libraw
from zub_libraw_tools import sandbox
from zub_libraw_tools.codes import OUT_OF_MEMORY, SUCCESS
from zub_libraw_tools.core import colour_table, read_text
from zub_libraw_tools.reader.protocol import (
    GRANT,
    HEADER,
    MEMORY,
    NO_MEMORY,
    RAISED,
    READY,
    REFUSED,
    VALUE,
    Encoder,
    Frames,
    Handed,
    handed_name,
)

RECORDS = ("idata", "sizes", "color", "other")
PR_SET_PDEATHSIG = 1
MAX_FDS = 253  # the most one message carries (SCM_MAX_FD): a map's batch comes in one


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
    numpy = sys.modules.get("numpy")  # the module's arrays load it
    if numpy is not None and isinstance(value, numpy.ndarray):
        return value.copy()  # the processor's memory goes with the processor
    return value


def records(processor: zub_libraw.LibRaw) -> dict[str, dict[str, Any]]:
    """What the module shows of idata, sizes, color and other, as plain values."""
    data = processor.imgdata
    return {name: plain(getattr(data, name)) for name in RECORDS}


def _checked(code: int) -> int:
    if code in OUT_OF_MEMORY:
        raise MemoryError("LibRaw could not allocate")
    return code


def read_raw(path: bytes, unpack: bool, image: bool = False) -> dict[str, Any]:
    """open_file, unpack when asked, the records of each, and the raw image when asked
    (None when LibRaw holds none: a linear DNG's, which exports no buffer)."""
    import numpy as np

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
            if image:
                try:
                    read["image"] = np.asarray(memoryview(processor.imgdata.rawdata))
                except BufferError:
                    pass
    return read


def _die_with_parent(parent: int) -> None:
    """A reader stuck in LibRaw must not outlive the program that started it."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if sandbox.parent_gone(parent):  # it died before the line above
        os._exit(1)


def _status(field: bytes) -> int:
    """A size in /proc/self/status (VmData, VmSize), in bytes."""
    with open("/proc/self/status", "rb") as status:
        for line in status:
            if line.startswith(field + b":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field.decode()} in /proc/self/status")


# What a thread may reserve of address space without using it: its stack (8 MiB) and
# its malloc arena (64 MiB); LibRaw's OpenMP starts one per CPU.
THREAD_RESERVE = 72 << 20


def _limit(kind: int, soft: int) -> None:
    _, hard = resource.getrlimit(kind)
    if hard != resource.RLIM_INFINITY:
        soft = min(soft, hard)
    resource.setrlimit(kind, (soft, soft))


def _limit_memory(limit: int) -> None:
    """RLIMIT_DATA counts private writable memory (malloc, mmap), RLIMIT_AS every
    mapping (shared memory too), less what threads reserve; a sanitizer's shadow memory
    reserves terabytes, so a sanitized reader keeps RLIMIT_DATA only."""
    _limit(resource.RLIMIT_DATA, _status(b"VmData") + limit)
    if not sandbox.sanitizer_runtimes():
        threads = len(os.sched_getaffinity(0))
        _limit(resource.RLIMIT_AS, _status(b"VmSize") + limit + THREAD_RESERVE * threads)


def warning_lines(data: bytes) -> tuple[str, ...]:
    text = data.decode("utf-8", "backslashreplace")
    return tuple(line for line in text.splitlines() if line.strip())


class Server:
    """A reader's end of its channel: requests in, replies out, descriptors with them."""

    def __init__(self, channel: socket.socket) -> None:
        self.channel = channel
        self.frames = Frames(None)
        self.requests: deque[Any] = deque()  # trusted: the caller's pickles
        self.fds: deque[int] = deque()
        self.encoder = Encoder(self._share)

    def next_request(self) -> Any:
        """The next request; None when the caller closed the channel."""
        while not self.requests:
            if not self._receive():
                return None
        return self.requests.popleft()

    def _receive(self) -> bool:
        data, received, _, _ = socket.recv_fds(self.channel, 1 << 16, MAX_FDS)
        self.fds.extend(received)
        self.frames.feed(data)
        while self.frames.frames:
            self.requests.append(pickle.loads(self.frames.frames.popleft()))
        return bool(data)

    def _share(self, size: int) -> int:
        """A memory file of `size` bytes from the caller, sealed against resizing."""
        ask = msgpack.packb([MEMORY, size])
        self.channel.sendall(HEADER.pack(len(ask)) + ask)
        while True:  # requests batched behind this item keep their place and descriptors
            behind = 0
            for position, queued in enumerate(self.requests):
                if queued[0] == GRANT:
                    del self.requests[position]
                    fd = self.fds[behind]
                    del self.fds[behind]
                    return fd
                behind += queued[3]
            if not self._receive():
                os._exit(0)  # the caller is gone

    def run(
        self, kind: str, function: Callable[..., Any], args: tuple[Any, ...], handed: int
    ) -> None:
        """One item: `function(*args)`, its value or exception back, with its stderr."""
        fds = [self.fds.popleft() for _ in range(handed)]
        names = {}
        arguments = []
        for arg in args:
            if isinstance(arg, Handed):
                path = REFUSED if arg.slot < 0 else handed_name(fds[arg.slot])
                names[path] = arg.name
                arg = path
            arguments.append(arg)
        os.ftruncate(2, 0)
        os.lseek(2, 0, os.SEEK_SET)
        try:
            reply: list[Any] = [VALUE, function(*arguments)]
        except MemoryError:
            reply = [NO_MEMORY]
        except Exception as error:
            reply = [RAISED, error]
        finally:
            for fd in fds:
                os.close(fd)
        warnings = _take_warnings(names)
        try:
            data = self.encoder.pack([*reply, warnings, time.monotonic()])
        except MemoryError:
            data = self.encoder.pack([NO_MEMORY, warnings, time.monotonic()])
        except Exception as error:  # a value or exception that cannot cross
            problem = RuntimeError(
                f"the reader could not send back {type(error).__name__}: {error}"
            )
            data = self.encoder.pack([RAISED, problem, warnings, time.monotonic()])
        self.channel.sendall(data)


def _take_warnings(names: dict[bytes, bytes]) -> tuple[str, ...]:
    """What was written to fd 2 (a memory file) since the last item, one line each, with
    the names of handed files as the caller knows them."""
    sys.stderr.flush()
    end = os.lseek(2, 0, os.SEEK_CUR)
    data = os.pread(2, end, 0) if end else b""
    for path, name in names.items():
        data = data.replace(path, name)
    return warning_lines(data)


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
    server = Server(channel)
    reports = os.environ.get(sandbox.REPORTS)
    if reports is not None:
        sandbox.report_to(int(reports))
    if memory_limit is not None:
        _limit_memory(memory_limit)
    # Start-up ends here: from the first request on, a reader needs no file by name,
    # only the descriptors it is handed.
    sandbox.confine()
    channel.sendall(server.encoder.pack([READY]))
    while (request := server.next_request()) is not None:
        server.run(*request)
