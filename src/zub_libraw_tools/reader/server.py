"""What runs inside a reader process: the serve loop and the reading it does."""

from __future__ import annotations

import ctypes
import os
import resource
import signal
import socket
import sys
from collections import deque
from collections.abc import Callable
from typing import Any

import numpy as np

import zub_libraw
from zub_libraw_tools.core import (
    SUCCESS,
    colour_table,
    read_text,
)
from zub_libraw_tools.reader.protocol import NO_MEMORY, RAISED, VALUE, Frames, frame, warning_lines

LIBRAW_UNSUFFICIENT_MEMORY = -100007
RECORDS = ("idata", "sizes", "color", "other")


PR_SET_PDEATHSIG = 1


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
