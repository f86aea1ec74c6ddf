"""What the isolated reader's tests share with the tests of the commands that read through it:
the fopen shim that makes a file hang its reader (conftest.py builds it), files that
exhaust its memory, and counts of what a program holds, to show nothing leaked."""

from __future__ import annotations

import os
import pathlib
import signal
import struct
import sys
import time

import numpy as np
from sample_dng import write_dng

HANG_VARIABLE = "ZUB_HANG_OPEN"  # the one file name the shim's fopen blocks on


def hanging(shim: pathlib.Path, path: os.PathLike[str] | str) -> dict[str, str]:
    """Environment variables under which reading `path` hangs: the shim goes after what
    is preloaded already (the sanitizer's runtime, whose fopen must come first)."""
    preloaded = os.environ.get("LD_PRELOAD", "")
    return {
        "LD_PRELOAD": f"{preloaded} {shim}".strip(),
        HANG_VARIABLE: os.fspath(path),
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


def pid_after(seconds: float) -> int:
    time.sleep(seconds)
    return os.getpid()


def span_of(seconds: float) -> tuple[int, float, float]:
    """The reader's pid and when it began and ended the wait (a clock all processes share)."""
    start = time.monotonic()
    time.sleep(seconds)
    return os.getpid(), start, time.monotonic()


def behave(kind: str) -> int:
    """An item that ends its reader as `kind` says, or returns the reader's pid."""
    if kind == "abort":
        os.abort()
    if kind == "hang":
        while True:
            time.sleep(60)
    if kind == "raise":
        raise LookupError("raised in the reader")
    return os.getpid()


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
    files without a name, so /dev/shm has nothing of theirs to lose)."""
    with open("/proc/self/maps") as maps:
        mapped = sum("memfd:" in line for line in maps)
    fds = os.listdir("/proc/self/fd")  # its own descriptor for the listing is among them
    return {"fds": len(fds) - 1, "children": children(), "memfd mappings": mapped}
