"""The probe (tests/hostile/probe): a reader taken over by its file. It starts up and
confines itself exactly as the reader program does, then runs a payload library in place
of the serve loop. This module builds the probe and its payloads, and starts one as the
caller starts a reader (the same descriptors, environment plan and wrapping), speaking
just enough of the wire format to hand it files and read what it says."""

from __future__ import annotations

import fcntl
import mmap
import os
import pathlib
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import msgpack
from support import ROOT, built_once, libraw_tools_dir, linked_libraw

from zub_libraw_tools import sandbox

SOURCES = ROOT / "tests" / "hostile" / "probe"
CONFINE = ROOT / "src" / "native" / "reader"
PAYLOADS = ("acts", "replies", "faults", "libraw_work")
SHIM = "fault_pread"  # preloaded into the reader program: files that hang or kill it
START_FAILED = 70  # confine.hpp's start_failed_status


def sanitizer_flags() -> list[str]:
    """The sanitizers of this run (the sanitizer run preloads their runtimes): the probe
    is built with them as the reader program is."""
    return ["-fsanitize=address,undefined"] if sandbox.sanitizer_runtimes() else []


def build(folder: pathlib.Path) -> None:
    """The probe and every payload, into `folder`."""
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
    for name in (*PAYLOADS, SHIM):
        subprocess.run(
            ["cc", "-std=gnu11", *common, "-shared", "-fPIC", "-o", str(folder / f"{name}.so")]
            + [str(SOURCES / f"{name}.c"), *extra.get(name, []), "-lpthread", "-ldl"],
            check=True,
        )


@contextmanager
def built_probe(tmp_path_factory) -> Iterator[pathlib.Path]:
    """The built probe and payloads (built once a run), copied into a folder of /tmp that
    every user can reach, as the tests run some readers as nobody (pytest's own base
    folder is its user's alone)."""
    built = built_once(tmp_path_factory, "probe", build)
    public = pathlib.Path(tempfile.mkdtemp(prefix="zub-probe-"))
    try:
        public.chmod(0o755)
        for file in built.iterdir():
            shutil.copy2(file, public / file.name)
        yield public
    finally:
        shutil.rmtree(public)


def faulting(
    folder: pathlib.Path, hang: os.PathLike[str] | str | None = None, mark: str | None = None
) -> dict[str, str]:
    """Environment variables under which a reader program that reads `hang` hangs for good,
    and one that reads a file ending in `mark` aborts (tests/hostile/probe/fault_pread.c,
    preloaded after what is preloaded already: a sanitizer's runtime comes first)."""
    preloaded = os.environ.get("LD_PRELOAD", "")
    environment = {"LD_PRELOAD": f"{preloaded} {folder / f'{SHIM}.so'}".strip()}
    if hang is not None:
        status = os.stat(hang)
        environment["ZUB_HANG_FILE"] = f"{status.st_dev}:{status.st_ino}"
    if mark is not None:
        environment["ZUB_ABORT_MARK"] = mark
    return environment


def program(folder: pathlib.Path, payload: str) -> list[str]:
    """The words the caller starts in place of the reader: the probe and its payload."""
    return [str(folder / "probe"), str(folder / f"{payload}.so")]


class Spawned:
    """As much of subprocess.Popen as the sandbox's kill and returncode use."""

    def __init__(self, args: list[str], pid: int) -> None:
        self.args, self.pid, self.returncode = args, pid, None

    def poll(self) -> int | None:
        if self.returncode is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, timeout: float | None = None) -> int:
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.poll() is None:
            if deadline is not None and time.monotonic() > deadline:
                raise subprocess.TimeoutExpired(self.args, timeout or 0)
            time.sleep(0.01)
        assert self.returncode is not None
        return self.returncode

    def kill(self) -> None:
        kill_quietly(self.pid)


@dataclass
class Started:
    process: Spawned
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
        return sandbox.returncode(self.process, self.process.wait(timeout))  # type: ignore[arg-type]


@contextmanager
def started(
    words: Sequence[str],
    environ: Mapping[str, str] = {},
    memory_limit: int | None = None,
    paths: Sequence[str] = (),
    prefix: Sequence[str] = (),
    pass_fds: Sequence[int] = (),
    plan: str | None = None,
) -> Iterator[Started]:
    """`words` started as the caller starts a reader: fds 0 the channel, 1 /dev/null, 2 a
    memory file, 3 the progress page, 4... `pass_fds`, under the sandbox's plan and
    wrapping; `prefix`
    (setpriv ...) goes before it all, to start it as another user."""
    channel, child_end = socket.socketpair()
    errors = os.memfd_create("zub-probe-stderr")
    page_fd = os.memfd_create("zub-probe-page")
    os.ftruncate(page_fd, 4096)
    page = mmap.mmap(page_fd, 4096)
    argv = [*words, "--parent", str(os.getpid())]
    if memory_limit is not None:
        argv += ["--memory-limit", str(memory_limit)]
    environment = {"PATH": os.defpath, **environ}
    for name, value in os.environ.items():
        if name.startswith(("ASAN_", "UBSAN_", "LSAN_")) or name == "LD_PRELOAD":
            environment.setdefault(name, value)
    bound = [word for word in words if os.path.isabs(word)] + list(paths)
    argv, environment = sandbox.wrap(argv, environment, bound)
    if plan is not None:  # another plan than the switch's, to try one layer alone
        environment[sandbox.PLAN] = plan
    argv = [*prefix, *argv]
    # Each descriptor where the wire format has it, as the caller places them (`pass_fds`
    # from 4 on), from copies out of the way of those places.
    sources = [child_end.fileno(), errors, page_fd, *pass_fds]
    high = [fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 100) for fd in sources]
    places = [0, 2, 3, *range(4, 4 + len(pass_fds))]
    actions: list[tuple[Any, ...]] = [
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        *((os.POSIX_SPAWN_DUP2, fd, at) for fd, at in zip(high, places, strict=True)),
    ]
    try:
        pid = os.posix_spawnp(argv[0], argv, environment, file_actions=actions, setpgroup=0)
    finally:
        for fd in high:
            os.close(fd)
    process = Spawned(argv, pid)
    child_end.close()
    os.close(page_fd)
    probe = Started(process, channel, errors, page)
    try:
        yield probe
    finally:
        channel.close()
        if process.poll() is None:
            sandbox.kill(process)  # type: ignore[arg-type]
        process.wait(60)
        page.close()
        os.close(errors)


def kill_quietly(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
