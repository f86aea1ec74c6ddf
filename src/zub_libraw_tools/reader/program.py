"""One reader program: how it starts, its channel, its progress page and image buffer,
how it stops."""

from __future__ import annotations

import fcntl
import mmap
import os
import select
import signal
import socket
import subprocess
import time
from collections import deque
from collections.abc import Callable, Sequence
from typing import Any

from zub_libraw_tools import sandbox
from zub_libraw_tools.reader.errors import ReaderStartError
from zub_libraw_tools.reader.wire import (
    GRANT,
    IDLE,
    MAX_REPLY,
    MAX_STDERR,
    PAGE,
    PAGE_SIZE,
    READY,
    Frames,
    ProtocolError,
    decoded,
    packed,
)

START_TIMEOUT = 60.0  # a reader's start-up, which no file's clock includes
MAX_WAIT = 3600.0  # the longest single wait: poll takes no more (a timeout may be longer)
PROGRAM = "zub-reader"
# The reader's descriptors: 0 its channel, 1 /dev/null, 2 its stderr, 3 its progress
# page, 4 its sanitizer reports (when the caller files them).
PAGE_FD, REPORTS_FD = 3, 4
# What a reader's environment keeps of the caller's: the sanitizers' and valgrind's
# settings, the dynamic loader's, the toolkit's own, and OpenMP's (how many threads
# LibRaw's processing takes).
PASSED = frozenset({"LD_PRELOAD", "LD_LIBRARY_PATH", "PATH"})
PASSED_PREFIXES = ("ASAN_", "UBSAN_", "LSAN_", "ZUB_", "OMP_")


def reader_program() -> str:
    """The installed reader program, beside the native part's module."""
    from zub_libraw_tools import _native

    find = getattr(_native, "reader_program", None)
    if find is not None:
        return str(find())
    return os.path.join(os.path.dirname(_native.__file__), PROGRAM)


class _Environment:
    """The readers' environment as last made, and the table of os.environ it was made
    from: comparing that table (bytes to bytes, in C) costs a few microseconds, a scan of
    os.environ through its decoding mapping tens."""

    source: dict[bytes, bytes] | None = None
    made: dict[str, str] = {}


def reader_environment() -> dict[str, str]:
    """What a reader's environment keeps of this process's (do not change it: it is
    shared until the environment changes, when a new one is made)."""
    table = getattr(os.environ, "_data", None)
    if table is not None and table == _Environment.source:
        return _Environment.made
    kept = {
        name: value
        for name, value in os.environ.items()
        if name in PASSED or name.startswith(PASSED_PREFIXES)
    }
    _Environment.made = {**kept, "TZ": "UTC"}
    _Environment.source = None if table is None else dict(table)
    return _Environment.made


class Spawned:
    """A started process, as much of subprocess.Popen as the pool and the sandbox use:
    posix_spawn places the reader's descriptors where the wire format has them."""

    def __init__(self, argv: list[str], environment: dict[str, str], placed: list[int]) -> None:
        # posix_spawn closes only what is close-on-exec: every inheritable descriptor of
        # this process is closed for the reader first.
        inherited = [(os.POSIX_SPAWN_CLOSE, fd) for fd in _open_descriptors() if _inheritable(fd)]
        actions: list[tuple[Any, ...]] = [
            *inherited,
            (os.POSIX_SPAWN_DUP2, placed[0], 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            *((os.POSIX_SPAWN_DUP2, fd, to) for to, fd in enumerate(placed) if to > 1),
        ]
        self.args = argv
        self.returncode: int | None = None
        self.pid = os.posix_spawnp(
            argv[0],
            argv,
            environment,
            file_actions=actions,
            setpgroup=0,  # out of the terminal's group: Ctrl-C never reaches it
            setsigdef=(signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT),
            setsigmask=(),
        )

    def poll(self) -> int | None:
        if self.returncode is None:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def wait(self, timeout: float | None = None) -> int:
        if self.returncode is None and timeout is not None:
            ended = os.pidfd_open(self.pid)
            try:
                if not select.select([ended], [], [], timeout)[0]:
                    raise subprocess.TimeoutExpired(self.args, timeout)
            finally:
                os.close(ended)
        if self.returncode is None:
            _, status = os.waitpid(self.pid, 0)
            self.returncode = os.waitstatus_to_exitcode(status)
        return self.returncode

    def kill(self) -> None:
        if self.returncode is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def _open_descriptors() -> list[int]:
    return [int(entry) for entry in os.listdir("/proc/self/fd")]


def _inheritable(fd: int) -> bool:
    try:
        return os.get_inheritable(fd)
    except OSError:  # the listing's own, closed by now
        return False


class ImageBuffer:
    """A memory file the caller made for a reader's arrays: sealed against shrinking and
    growing (not against writes, which would forbid its reuse), its pages allocated
    before the reader maps it, mapped here read-only for the copies out."""

    def __init__(self, size: int) -> None:
        self.size = size
        self.fd = os.memfd_create("zub-reader-image", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
        try:
            os.ftruncate(self.fd, size)
            os.posix_fallocate(self.fd, 0, size)
            fcntl.fcntl(self.fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW)
            self.mapping = mmap.mmap(
                self.fd, size, flags=mmap.MAP_SHARED | mmap.MAP_POPULATE, prot=mmap.PROT_READ
            )
        except BaseException:
            os.close(self.fd)
            raise

    def close(self) -> None:
        self.mapping.close()
        os.close(self.fd)


def _page() -> tuple[int, mmap.mmap]:
    fd = os.memfd_create("zub-reader-progress", os.MFD_CLOEXEC)
    try:
        os.ftruncate(fd, PAGE_SIZE)
        page = mmap.mmap(fd, PAGE_SIZE, flags=mmap.MAP_SHARED)
    except BaseException:
        os.close(fd)
        raise
    PAGE.pack_into(page, 0, 0, IDLE, 0)
    return fd, page


class Ended(Exception):
    """The reader closed its channel: it died."""


class ReaderProgram:
    """One reader process with the caller's ends of its channel, stderr, progress page and
    image buffer. The channel is non-blocking: messages wait in an outbox that goes out
    as the reader takes them, so no send ever blocks on a reader that does not read."""

    def __init__(
        self,
        start: Callable[..., Spawned],
        memory_limit: int | None,
        program: Sequence[str] | None = None,
    ) -> None:
        self.channel, child_end = socket.socketpair()
        # The reader's stderr: the caller keeps it, so a dead reader's last words stay readable.
        self.errors = os.memfd_create("zub-reader-stderr", os.MFD_CLOEXEC)
        self.page_fd, self.page = _page()
        self.image: ImageBuffer | None = None
        environment = dict(reader_environment())
        # Its sanitizer reports, which the caller files under log_path: a confined reader
        # opens nothing for writing.
        self.log_paths = sandbox.sanitizer_log_paths(environment)
        self.reports = -1
        placed = [child_end.fileno(), -1, self.errors, self.page_fd]
        if self.log_paths:
            self.reports = os.memfd_create("zub-reader-reports", os.MFD_CLOEXEC)
            placed.append(self.reports)
            environment[sandbox.REPORTS] = str(REPORTS_FD)
        words = list(program) if program else [reader_program()]
        argv = [*words, "--parent", str(os.getpid())]
        if memory_limit is not None:
            argv += ["--memory-limit", str(memory_limit)]
        bound = [word for word in words if os.path.isabs(word)]
        try:
            layers, self.probing = sandbox.starting()
            argv, environment = sandbox.wrap(argv, environment, bound, layers)
            self.process = start(argv, environment, placed)
        except BaseException as error:
            self._close_descriptors()
            if isinstance(error, OSError):
                raise ReaderStartError(f"a reader could not start ({words[0]}): {error}") from None
            raise
        finally:
            child_end.close()
        self.channel.setblocking(False)
        self.replies = Frames(MAX_REPLY)
        self.outbox: deque[tuple[memoryview, list[int]]] = deque()
        #: The chunks sent to it: the last one's number.
        self.chunks = 0
        #: Set by the pool when it ends this process from outside a call (close, fork).
        self.ended_by_owner = False

    def fileno(self) -> int:
        return self.channel.fileno()

    def wait_ready(self) -> None:
        deadline = time.monotonic() + START_TIMEOUT
        try:
            while (message := self.taken()) is None:
                if not self.wait(deadline):
                    raise TimeoutError
                self.pull()
            if message != [READY]:
                raise ProtocolError("no ready message")
        except (Ended, TimeoutError, ProtocolError, OSError):
            _, warnings = self.stop(kill=True)
            said = " ".join(warnings)
            raise ReaderStartError(f"a reader could not start: {said}") from None

    # The progress page.

    def progress(self) -> tuple[int, int, int]:
        """(chunk, index, started_ns) as the reader last stored them."""
        return PAGE.unpack_from(self.page, 0)

    # Sending.

    def send(self, message: list[Any], fds: Sequence[int] = ()) -> None:
        """A message for the outbox, `fds` with its first byte (the caller's: they are
        closed once sent)."""
        self.outbox.append((memoryview(packed(message)), list(fds)))

    def flush(self) -> bool:
        """Sends what the channel takes now; whether the outbox is empty. Ended when the
        reader is gone."""
        try:
            while self.outbox:
                data, fds = self.outbox[0]
                if fds:  # with the message's first byte, in one call: one wake-up
                    sent = socket.send_fds(self.channel, [data], fds)
                    for fd in fds:  # sent: the reader holds its own
                        os.close(fd)
                    fds.clear()
                else:
                    sent = self.channel.send(data)
                if sent == len(data):
                    self.outbox.popleft()
                else:
                    self.outbox[0] = (data[sent:], fds)
        except BlockingIOError:
            return False
        except (BrokenPipeError, ConnectionResetError):
            raise Ended from None
        return True

    def grant(self, needed: object, limit: int) -> None:
        """The image buffer a reader asked for, kept from chunk to chunk; none past
        `limit` (the item that asked ends out of memory)."""
        if type(needed) is not int or needed <= 0:
            raise ProtocolError(f"a request for {needed!r:.20} bytes of memory")
        if needed > limit:
            self.send([GRANT])
            return
        old = self.image
        # Grown by half again at least, in whole pages, so that growing stays rare.
        size = max(needed, min(limit, old.size * 3 // 2 if old else 0))
        size = max(needed, min(limit, -(-size // mmap.PAGESIZE) * mmap.PAGESIZE))
        try:
            image = ImageBuffer(size)
        except OSError:  # the system has no room for it: the item ends out of memory
            self.send([GRANT])
            return
        if old is not None:  # the reader drops it for this one
            old.close()
        self.image = image
        self.send([GRANT], [os.dup(image.fd)])

    # Receiving.

    def pull(self) -> None:
        """Takes in what the reader sent, without waiting; Ended when it has ended
        (what came before the end stays to be taken)."""
        while True:
            try:
                data = self.channel.recv(1 << 16)
            except BlockingIOError:
                return
            except ConnectionResetError:
                raise Ended from None
            if not data:
                raise Ended
            self.replies.feed(data)

    def taken(self) -> list[Any] | None:
        """The next message that came in, decoded; None when none is whole yet."""
        if not self.replies.frames:
            return None
        return decoded(self.replies.frames.popleft())

    def wait(self, deadline: float | None) -> bool:
        """Until the channel is readable (or writable, while the outbox holds messages);
        False at `deadline`."""
        events = select.POLLIN | (select.POLLOUT if self.outbox else 0)
        poller = select.poll()
        poller.register(self.channel, events)
        remaining = MAX_WAIT if deadline is None else deadline - time.monotonic()
        if remaining <= 0:
            return False
        return bool(poller.poll(min(remaining, MAX_WAIT) * 1000)) or remaining > MAX_WAIT

    def stop(self, kill: bool) -> tuple[int, tuple[str, ...]]:
        """Ends the process (at once when `kill`) and releases its descriptors; its return
        code and the tail of its stderr, at most MAX_STDERR bytes, read once it has ended."""
        if kill:
            sandbox.kill(self.process)  # type: ignore[arg-type]
        for _, fds in self.outbox:
            for fd in fds:
                os.close(fd)
        self.outbox.clear()
        self.channel.close()  # a reader waiting for work reads the end and exits
        try:
            code = self.process.wait(timeout=None if kill else 5)
        except subprocess.TimeoutExpired:
            sandbox.kill(self.process)  # type: ignore[arg-type]
            code = self.process.wait()
        code = sandbox.returncode(self.process, code)  # type: ignore[arg-type]
        if self.reports >= 0:
            self._file_reports()
        try:
            end = os.fstat(self.errors).st_size
            start = max(0, end - MAX_STDERR)
            said = warning_lines(os.pread(self.errors, end - start, start))
        finally:
            self._close_descriptors()
        return code, said

    def _file_reports(self) -> None:
        """What the reader's sanitizers reported, as the runtime would have filed it."""
        size = os.fstat(self.reports).st_size
        if size:
            name = f"{self.log_paths[0]}.{self.process.pid}"
            with open(name, "ab") as report:
                report.write(os.pread(self.reports, size, 0))

    def _close_descriptors(self) -> None:
        self.channel.close()
        for fd in (self.errors, self.page_fd, self.reports):
            if fd >= 0:
                os.close(fd)
        self.errors = self.page_fd = self.reports = -1
        self.page.close()
        if self.image is not None:
            self.image.close()
            self.image = None

    def forget(self) -> None:
        """In a forked child: the parent's reader, whose descriptors only are closed here."""
        self.process.returncode = 0  # not this process's child: never waited for here
        self._close_descriptors()


def warning_lines(data: bytes) -> tuple[str, ...]:
    text = data.decode("utf-8", "backslashreplace")
    return tuple(line for line in text.splitlines() if line.strip())


def spawn(argv: list[str], environment: dict[str, str], placed: list[int]) -> Spawned:
    """Starts a reader; `placed` are the descriptors it gets as 0, (1 is /dev/null), 2, 3..."""
    try:
        return Spawned(argv, environment, placed)
    except OSError as error:
        raise ReaderStartError(f"a reader could not start ({argv[0]}): {error}") from None
