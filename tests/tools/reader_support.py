"""What the isolated reader's tests share with the tests of the commands that read through it:
the fopen shim that makes a file hang its reader, files that crash it or exhaust its
memory, and counts of what a program holds, to show nothing leaked."""

from __future__ import annotations

import os
import pathlib
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest
from sample_dng import write_dng

HANG_VARIABLE = "ZUB_HANG_OPEN"  # the one file name the shim's fopen blocks on

# Under the sanitizers a crash inside LibRaw ends in SIGABRT and a report, which fails
# the sanitizer run; the hostile suite pins that crash there.
crashes_plainly = pytest.mark.skipif(
    "ASAN_OPTIONS" in os.environ, reason="the sanitizers turn LibRaw's crash into a report"
)


def build_hang_shim(directory: pathlib.Path) -> pathlib.Path:
    """tests/tools/hang_open.c built into `directory`."""
    shim = directory / "hang_open.so"
    source = pathlib.Path(__file__).with_name("hang_open.c")
    subprocess.run(
        ["cc", "-O2", "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True
    )
    return shim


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
    files without a name, so /dev/shm has nothing of theirs to lose)."""
    with open("/proc/self/maps") as maps:
        mapped = sum("memfd:" in line for line in maps)
    fds = os.listdir("/proc/self/fd")  # its own descriptor for the listing is among them
    return {"fds": len(fds) - 1, "children": children(), "memfd mappings": mapped}
