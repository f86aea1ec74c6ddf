"""The probe (tests/hostile/probe): a reader taken over by its file. It starts up and
confines itself exactly as the reader program does, then runs a payload library in place
of the serve loop. This module builds the probe and its payloads, and starts one as the
caller starts a reader (the same descriptors, environment plan and wrapping), speaking
just enough of the wire format to hand it files and read what it says."""

from __future__ import annotations

import mmap
import os
import pathlib
import signal
import socket
import struct
import subprocess
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import msgpack
import pytest

from support import ROOT, built_once, libraw_tools_dir, linked_libraw
from zub_libraw_tools import sandbox

SOURCES = ROOT / "tests" / "hostile" / "probe"
CONFINE = ROOT / "src" / "native" / "reader"
PAYLOADS = ("acts", "replies", "faults", "libraw_work")
START_FAILED = 70  # confine.hpp's start_failed_status


def sanitizer_flags() -> list[str]:
    """The sanitizers of this run (the sanitizer run preloads their runtimes): the probe
    is built with them as the reader program is."""
    return ["-fsanitize=address,undefined"] if sandbox.sanitizer_runtimes() else []


def build(folder: pathlib.Path) -> None:
    """The probe and every payload, into `folder` (open to every user, as the tests run
    some readers as nobody)."""
    folder.chmod(0o755)
    common = ["-O1", "-g", "-Wall", "-Wextra", "-Werror", f"-I{SOURCES}", *sanitizer_flags()]
    subprocess.run(
        ["g++", "-std=c++20", *common, f"-I{CONFINE}", "-rdynamic", "-o", str(folder / "probe")]
        + [str(SOURCES / "probe.cpp"), str(CONFINE / "confine.cpp"), "-lseccomp", "-ldl"],
        check=True,
    )
    libraw = linked_libraw().resolve()
    extra = {
        "libraw_work": [
            f"-I{libraw_tools_dir().parent / 'include'}",
            str(libraw),
            f"-Wl,-rpath,{libraw.parent}",
        ]
    }
    for name in PAYLOADS:
        subprocess.run(
            ["cc", "-std=gnu11", *common, "-shared", "-fPIC", "-o", str(folder / f"{name}.so")]
            + [str(SOURCES / f"{name}.c"), *extra.get(name, []), "-lpthread"],
            check=True,
        )
    for built in folder.iterdir():
        built.chmod(0o755)


@pytest.fixture(scope="session")
def probe_folder(tmp_path_factory) -> pathlib.Path:
    """The built probe and payloads, in a folder every user can reach."""
    folder = built_once(tmp_path_factory, "probe", build)
    for parent in folder.parents:  # pytest's base folder is its user's alone: passable
        if parent == pathlib.Path("/tmp") or parent == pathlib.Path("/"):
            break
        parent.chmod(parent.stat().st_mode | 0o001)
    return folder


def program(folder: pathlib.Path, payload: str) -> list[str]:
    """The words the caller starts in place of the reader: the probe and its payload."""
    return [str(folder / "probe"), str(folder / f"{payload}.so")]


@dataclass
class Started:
    process: subprocess.Popen[bytes]
    channel: socket.socket
    errors: int  # the probe's stderr, a memory file
    page: mmap.mmap  # its progress page

    def receive(self, timeout: float = 60.0) -> Any:
        """The next message, decoded; None when the probe closed the channel."""
        self.channel.settimeout(timeout)
        header = self.channel.recv(4, socket.MSG_WAITALL)
        if len(header) < 4:
            return None
        (length,) = struct.unpack("<I", header)
        body = bytearray()
        while len(body) < length:
            part = self.channel.recv(min(length - len(body), 1 << 20))
            if not part:
                return None
            body += part
        return msgpack.unpackb(bytes(body), raw=False, strict_map_key=False)

    def send_chunk(self, chunk: int, requests: Sequence[Any], fds: Sequence[int]) -> None:
        body = msgpack.packb([10, chunk, list(requests)])
        data = struct.pack("<I", len(body)) + body
        socket.send_fds(self.channel, [data[:1]], list(fds))
        self.channel.sendall(data[1:])

    def stderr(self) -> str:
        return os.pread(self.errors, 1 << 20, 0).decode("utf-8", "replace")

    def wait(self, timeout: float = 60.0) -> int:
        return sandbox.returncode(self.process, self.process.wait(timeout))


@contextmanager
def started(
    words: Sequence[str],
    environ: Mapping[str, str] = {},
    memory_limit: int | None = None,
    paths: Sequence[str] = (),
    prefix: Sequence[str] = (),
    pass_fds: Sequence[int] = (),
) -> Iterator[Started]:
    """`words` started as the caller starts a reader: fds 0 the channel, 1 /dev/null, 2 a
    memory file, 3 the progress page, under the sandbox's plan and wrapping; `prefix`
    (setpriv ...) goes before it all, to start it as another user."""
    channel, child_end = socket.socketpair()
    errors = os.memfd_create("zub-probe-stderr")
    page_fd = os.memfd_create("zub-probe-page")
    os.ftruncate(page_fd, 4096)
    page = mmap.mmap(page_fd, 4096)
    argv = [*words, "--parent", str(os.getpid())]
    if memory_limit is not None:
        argv += ["--memory-limit", str(memory_limit)]
    environment = {**environ, "PATH": os.defpath}
    for name, value in os.environ.items():
        if name.startswith(("ASAN_", "UBSAN_", "LSAN_")) or name == "LD_PRELOAD":
            environment.setdefault(name, value)
    bound = [word for word in words if os.path.isabs(word)] + list(paths)
    argv, environment = sandbox.wrap(argv, environment, bound)
    placed = {0: child_end.fileno(), 2: errors, 3: page_fd}
    process = subprocess.Popen(
        [*prefix, *argv],
        stdin=placed[0],
        stdout=subprocess.DEVNULL,
        stderr=errors,
        env=environment,
        pass_fds=(page_fd, *pass_fds),
        preexec_fn=lambda: (os.dup2(page_fd, 3), None)[1],
        process_group=0,
    )
    child_end.close()
    os.close(page_fd)
    probe = Started(process, channel, errors, page)
    try:
        yield probe
    finally:
        channel.close()
        if process.poll() is None:
            sandbox.kill(process)
        process.wait(60)
        page.close()
        os.close(errors)


def kill_quietly(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
