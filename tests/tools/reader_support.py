"""What the isolated reader's tests share with the tests of the commands that read through it:
the fopen shim that makes a file hang its reader (support.py builds it), files that
exhaust its memory, and counts of what a program holds, to show nothing leaked."""

from __future__ import annotations

import errno
import gc
import mmap
import os
import pathlib
import signal
import socket
import struct
import sys
import time

import msgpack
import numpy as np

from zub_libraw_tools import answers
from zub_libraw_tools.dng import write_dng

HANG_VARIABLE = "ZUB_HANG_OPEN"  # the one file name the shim's fopen blocks on
HANG_MARK = "zub tests: the reader reading this file hangs"  # what the shim's fstat blocks on
WATCHDOG = 120  # seconds: a reader that fails to time out ends the test run, not hangs it

#: The tests' wire reader (wire_reader.py): a reader that does what its file's JSON says.
FAKE = [sys.executable, str(pathlib.Path(__file__).with_name("wire_reader.py"))]
# The wire reader's test op's layout: every answer is {"n", "text", "data"}, each may be nil.
TABLE = {
    "probe": (
        ("n", "int", True, None),
        ("text", "text", True, None),
        ("data", "array", True, ("uint8", ())),
    )
}


def check_probe(file, value, image, warnings, args):
    return answers.check_layout(file, value, "probe", image, warnings, table=TABLE)


def answered_text(reader, file) -> str:
    return reader.ask("script", file).value["text"]


def hanging(shim: pathlib.Path, path: os.PathLike[str] | str) -> dict[str, str]:
    """Environment variables under which reading `path` hangs (the hang's mark is added
    to its end, which LibRaw reads past, in a file of its own: `path` may be a hard
    link): the shim goes after what is preloaded already (the sanitizer's runtime, whose
    fopen must come first)."""
    data = pathlib.Path(path).read_bytes()
    os.unlink(path)
    pathlib.Path(path).write_bytes(data + HANG_MARK.encode())
    preloaded = os.environ.get("LD_PRELOAD", "")
    return {
        "LD_PRELOAD": f"{preloaded} {shim}".strip(),
        HANG_VARIABLE: os.fspath(path),
        "ZUB_HANG_MARK": HANG_MARK,
    }


def declared_big(path: pathlib.Path, side: int = 20000) -> pathlib.Path:
    """A 2 KB DNG whose one strip declares side x side 16-bit pixels (800 MB at 20000):
    above a 512 MB reader limit, below LibRaw's 2 GB cap, so unpack allocates it."""
    write_dng(path, np.zeros((32, 32), np.uint16), bits=16)
    data = bytearray(path.read_bytes())
    (directory,) = struct.unpack_from("<I", data, 4)
    (count,) = struct.unpack_from("<H", data, directory)
    sizes = {256: side, 257: side, 278: side, 279: side * side * 2}  # width, length, strip
    for entry in range(directory + 2, directory + 2 + 12 * count, 12):
        (tag,) = struct.unpack_from("<H", data, entry)
        if tag in sizes:
            struct.pack_into("<I", data, entry + 8, sizes[tag])
    path.write_bytes(data)
    return path


# Functions for readers to run: module level, so they travel by name.


def reader_identity() -> str:
    """Which reader this is: its pid namespace, its pid there (under bubblewrap every
    reader is pid 2 of a namespace of its own) and its start time (a namespace's number
    comes back once it is gone)."""
    with open("/proc/self/stat") as stat:
        started = stat.read().rsplit(")", 1)[1].split()[19]
    return f"{os.readlink('/proc/self/ns/pid')} {os.getpid()} {started}"


def outer_pid(identity: str) -> int:
    """The pid, as this process sees it, of the reader that gave `identity`."""
    namespace, pid, _ = identity.split()
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/ns/pid") == namespace:
                with open(f"/proc/{entry}/status") as status:
                    line = next(line for line in status if line.startswith("NSpid:"))
                if line.split()[-1] == pid:
                    return int(entry)
        except OSError:
            continue
    raise LookupError(f"no process is reader {identity}")


def pid_after(seconds: float) -> str:
    time.sleep(seconds)
    return reader_identity()


def span_of(seconds: float) -> tuple[str, float, float]:
    """Which reader, and when it began and ended the wait (a clock all processes share)."""
    start = time.monotonic()
    time.sleep(seconds)
    return reader_identity(), start, time.monotonic()


def behave(kind: str) -> str:
    """An item that ends its reader as `kind` says, or returns which reader it was."""
    if kind == "abort":
        os.abort()
    if kind == "hang":
        while True:
            time.sleep(60)
    if kind == "raise":
        raise LookupError("raised in the reader")
    return reader_identity()


def standard_input() -> bytes:
    return sys.stdin.buffer.read()


def interrupt_myself() -> int:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.2)  # a default handler would have ended it by now
    return os.getpgid(0)


# What a program holds.


def children() -> set[int]:
    """Processes whose parent is this one, zombies too."""
    found = set()
    me = str(os.getpid())
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if fields[1] == me:
                found.add(int(entry))
    return found


def holdings() -> dict[str, object]:
    """Descriptors, child processes and memory files mapped (the images travel in memory
    files without a name, so /dev/shm has nothing of theirs to lose). Garbage is
    collected first: a reader an earlier test dropped in a cycle lets go of its
    descriptors only then, whenever that falls."""
    gc.collect()
    with open("/proc/self/maps") as maps:
        mapped = sum("memfd:" in line for line in maps)
    fds = os.listdir("/proc/self/fd")  # its own descriptor for the listing is among them
    return {"fds": len(fds) - 1, "children": children(), "memfd mappings": mapped}


# A reader taken over by its file, stood in for by functions that speak on its channel
# as they like. Each then waits, so its own reply is never what the caller reads.

PICKLE_MKDIR = b"cos\nmkdir\n(S'%s'\ntR."  # pickle protocol 0: os.mkdir(path)


def _channel() -> socket.socket:
    for fd in sorted(int(entry) for entry in os.listdir("/proc/self/fd")):
        try:
            if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                return socket.socket(fileno=os.dup(fd))
        except OSError:
            continue
    raise RuntimeError("no channel")


def _send(channel: socket.socket, data: bytes) -> None:
    channel.sendall(struct.pack("<I", len(data)) + data)


def hostile(kind: str, argument: str = "") -> None:
    """Sends what a taken-over reader could: `kind` picks the act."""
    channel = _channel()
    if kind == "pickle":  # a reply that would run os.mkdir(argument) if unpickled
        _send(channel, PICKLE_MKDIR % argument.encode())
    elif kind == "huge":  # a reply that declares 4 GB and streams zeros
        channel.sendall(struct.pack("<I", 0xFFFFFFF0))
        channel.sendall(bytes(64 << 20))
    elif kind == "stderr":  # a 16 TiB (sparse) stderr, then death
        os.ftruncate(2, 16 << 40)
        os.abort()
    time.sleep(60)


def hostile_memory(kind: str) -> None:
    """Asks for a memory file as a reader does, then abuses it as `kind` says: tries to
    shrink it (and replies with what that gave), keeps it mapped writable, or claims an
    array larger than it."""
    channel = _channel()
    size = 1 << 20
    _send(channel, msgpack.packb([1, size]))
    _, fds, _, _ = socket.recv_fds(channel, 1 << 16, 1)
    (fd,) = fds
    if kind == "shrink":
        try:
            os.ftruncate(fd, 0)
            said = "shrunk"
        except OSError as error:
            said = errno.errorcode[error.errno]
        value: object = said
    else:
        mapping = mmap.mmap(fd, size)  # writable, kept when `mapped`
        mapping[:4] = b"\x01\x02\x03\x04"
        if kind != "mapped":
            mapping.close()
        side = 512 if kind == "mapped" else 4096  # 512 x 512 x 2 fits, 4096 x 4096 x 2 not
        value = msgpack.ExtType(3, msgpack.packb([0, "<u2", [side, side]]))
    empty = msgpack.ExtType(1, msgpack.packb([]))
    _send(channel, msgpack.packb([2, value, empty, time.monotonic()]))
    time.sleep(60)


def shared_array(side: int) -> dict[str, object]:
    """Plain data holding an array big enough for a memory file, and a small one."""
    return {"big": np.arange(side * side, dtype=np.uint16).reshape(side, side), "small": (1, 2)}


def echo(data: bytes) -> bytes:
    return data
