"""One reader process: how it starts, its channel, how it stops."""

from __future__ import annotations

import errno
import fcntl
import json
import os
import select
import socket
import subprocess
import sys
import time
from collections import deque
from collections.abc import Callable
from typing import Any

import zub_libraw
import zub_libraw_tools
from zub_libraw_tools import sandbox
from zub_libraw_tools.reader.errors import ReaderStartError
from zub_libraw_tools.reader.protocol import (
    GRANT,
    MAX_REPLY,
    MAX_SHARED,
    MAX_STDERR,
    MEMORY,
    READY,
    Frames,
    ProtocolError,
    message,
    request,
)
from zub_libraw_tools.reader.server import MAX_FDS, warning_lines

START_TIMEOUT = 60.0  # a reader's start-up, which no file's clock includes
MAX_WAIT = 3600.0  # the longest single wait: poll takes no more (a timeout may be longer)

BOOT = (
    "import sys, json; sys.path[:0] = json.loads(sys.argv[1]); "
    "from zub_libraw_tools.reader.server import serve; "
    "serve(int(sys.argv[2]), None if sys.argv[3] == '-' else int(sys.argv[3]))"
)
# What a reader's environment keeps of the caller's: the sanitizers' and valgrind's
# settings (PYTHONMALLOC=malloc among them), the dynamic loader's, the toolkit's own, and
# OpenMP's (how many threads LibRaw's processing takes).
PASSED = frozenset({"PYTHONMALLOC", "PYTHONHOME", "LD_PRELOAD", "LD_LIBRARY_PATH", "PATH"})
PASSED_PREFIXES = ("ASAN_", "UBSAN_", "LSAN_", "ZUB_", "OMP_")


def reader_path() -> list[str]:
    """The import path a reader starts with: the project's own folders first, then the
    caller's absolute entries (where functions run in readers come from), never the
    working folder."""
    try:
        here = os.getcwd()
    except OSError:  # deleted: nothing can come from it
        here = None
    project = [
        os.path.dirname(os.path.dirname(zub_libraw_tools.__file__)),
        os.path.dirname(zub_libraw.__file__),
    ]
    found = [entry for entry in sys.path if os.path.isabs(entry) and entry != here]
    return list(dict.fromkeys(project + found))


def reader_environment() -> dict[str, str]:
    kept = {
        name: value
        for name, value in os.environ.items()
        if name in PASSED or name.startswith(PASSED_PREFIXES)
    }
    return {**kept, "TZ": "UTC"}


def reader_argv(memory_limit: int | None) -> list[str]:
    """A reader's command line: nothing from the working folder (-P), no user site (-s)."""
    return [
        sys.executable,
        "-P",
        "-s",
        "-c",
        BOOT,
        json.dumps(reader_path()),
        str(os.getpid()),
        "-" if memory_limit is None else str(memory_limit),
    ]


class Ended(Exception):
    """The reader closed its channel: it died."""


class Late(Exception):
    """No reply before the deadline."""


class Shared:
    """The memory files granted for one item, (descriptor, size) each; the first `sealed`
    of them are sealed against writes."""

    def __init__(self) -> None:
        self.files: list[tuple[int, int]] = []
        self.sealed = 0


class ReaderProcess:
    """One reader process with the caller's ends of its channel and of its stderr.

    The channel is non-blocking: requests wait in an outbox that goes out as the reader
    takes them, so no send ever blocks on a reader that does not read.
    """

    def __init__(self, start: Callable[..., subprocess.Popen[bytes]], memory_limit: int | None):
        self.channel, child_end = socket.socketpair()
        # The reader's stderr: the caller keeps it, so a dead reader's last words stay readable.
        self.errors = os.memfd_create("zub-reader-stderr", os.MFD_CLOEXEC)
        environment = reader_environment()
        # Its sanitizer reports, which the caller files under log_path: a confined reader
        # opens nothing for writing. Above fd 4, which the sandbox's INIT uses.
        self.log_paths = sandbox.sanitizer_log_paths(environment)
        self.reports = -1
        if self.log_paths:
            reports = os.memfd_create("zub-reader-reports", os.MFD_CLOEXEC)
            self.reports = fcntl.fcntl(reports, fcntl.F_DUPFD_CLOEXEC, 10)
            os.close(reports)
            environment[sandbox.REPORTS] = str(self.reports)
        try:
            argv, environment = sandbox.wrap(reader_argv(memory_limit), environment, reader_path())
            self.process = start(
                argv,
                stdin=child_end,
                stdout=subprocess.DEVNULL,
                stderr=self.errors,
                env=environment,
                process_group=0,  # out of the terminal's group: Ctrl-C never reaches it
                pass_fds=() if self.reports < 0 else (self.reports,),
            )
        except BaseException as error:
            self.channel.close()
            os.close(self.errors)
            if self.reports >= 0:
                os.close(self.reports)
            if isinstance(error, (OSError, subprocess.SubprocessError)):
                raise ReaderStartError(
                    f"a reader process could not start ({sys.executable}): {error}"
                ) from None
            raise
        finally:
            child_end.close()
        self.channel.setblocking(False)
        self.replies = Frames(MAX_REPLY)
        self.outbox: deque[tuple[memoryview, list[int]]] = deque()
        #: Set by the pool when it ends this process from outside a call (close, fork).
        self.ended_by_owner = False

    def fileno(self) -> int:
        return self.channel.fileno()

    def wait_ready(self) -> None:
        try:
            (kind, *_) = self.exchange(None, time.monotonic() + START_TIMEOUT, None)
            if kind != READY:
                raise ProtocolError("no ready message")
        except (Ended, Late, ProtocolError, OSError):
            _, warnings = self.stop(kill=True)
            said = " ".join(warnings)
            raise ReaderStartError(
                f"a reader process could not start ({sys.executable}): {said}"
            ) from None

    # Sending.

    def queue(self, data: bytes, fds: list[int] | None = None) -> None:
        """A request for the outbox; `fds` travel with its first bytes."""
        self.outbox.append((memoryview(data), fds or []))

    def flush(self) -> bool:
        """Sends what the channel takes now; whether the outbox is empty. Ended when the
        reader is gone."""
        try:
            while self.outbox:
                data, fds = self.outbox[0]
                if fds:  # at most MAX_FDS a message, each group with at least a byte
                    group = fds[:MAX_FDS]
                    piece = data[: 4096 if len(fds) <= MAX_FDS else 1]
                    sent = socket.send_fds(self.channel, [piece], group)
                    for fd in group:  # sent with those bytes: the reader holds its own
                        os.close(fd)
                    del fds[:MAX_FDS]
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

    def grant(self, shared: Shared, size: object, limit: int) -> None:
        """The memory file a reader asked for: sized, sealed against resizing, sent."""
        if type(size) is not int or not 0 < size <= limit - sum(s for _, s in shared.files):
            raise ProtocolError(f"a request for {size!r:.20} bytes of memory, beyond its limit")
        if len(shared.files) >= MAX_SHARED:
            raise ProtocolError("asked for too many memory files")
        fd = os.memfd_create("zub-reader-array", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
        try:
            os.ftruncate(fd, size)
            fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW)
        except BaseException:
            os.close(fd)
            raise
        shared.files.append((fd, size))
        self.queue(request((GRANT,)), [os.dup(fd)])

    # Receiving.

    def pull(self) -> None:
        """Takes in what the reader sent, without waiting; Ended when it has ended."""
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

    def taken(self, shared: Shared | None) -> list[Any] | None:
        """The next message that came in, decoded; None when none is whole yet."""
        if not self.replies.frames:
            return None
        if shared is not None:
            sealed(shared)  # what it wrote before this message is final
        return message(self.replies.frames.popleft(), None if shared is None else shared.files)

    def wait(self, deadline: float | None) -> None:
        """Until the channel is readable (or writable, while the outbox holds requests);
        Late at `deadline`."""
        events = select.POLLIN | (select.POLLOUT if self.outbox else 0)
        poller = select.poll()
        poller.register(self.channel, events)
        remaining = MAX_WAIT if deadline is None else deadline - time.monotonic()
        if remaining <= 0:
            raise Late
        if not poller.poll(min(remaining, MAX_WAIT) * 1000) and remaining <= MAX_WAIT:
            raise Late

    def exchange(
        self,
        data: bytes | None,
        deadline: float | None,
        shared: Shared | None,
        fds: list[int] | None = None,
        limit: int = 0,
    ) -> list[Any]:
        """Sends a request (when `data`) and waits for the message that ends it, granting
        the memory it asks for on the way."""
        if data is not None:
            self.queue(data, fds)
        while True:
            try:
                self.flush()
                self.pull()
                ended = False
            except Ended:
                ended = True  # what came before the end still counts
            while (reply := self.taken(shared)) is not None:
                if reply[0] == MEMORY and shared is not None:
                    self.grant(shared, reply[1] if len(reply) == 2 else None, limit)
                    continue
                return reply
            if ended:
                raise Ended
            self.wait(deadline)

    def stop(self, kill: bool) -> tuple[int, tuple[str, ...]]:
        """Ends the process (at once when `kill`) and releases its descriptors; its return
        code and the tail of its stderr, at most MAX_STDERR bytes (the reader sets the
        file's size), read once it has ended."""
        if kill:
            sandbox.kill(self.process)
        for _, fds in self.outbox:
            for fd in fds:
                os.close(fd)
        self.outbox.clear()
        self.channel.close()  # a reader waiting for work reads the end and exits
        try:
            code = self.process.wait(timeout=None if kill else 5)
        except subprocess.TimeoutExpired:
            sandbox.kill(self.process)
            code = self.process.wait()
        code = sandbox.returncode(self.process, code)
        if self.reports >= 0:
            self._file_reports()
        try:
            end = os.fstat(self.errors).st_size
            start = max(0, end - MAX_STDERR)
            said = warning_lines(os.pread(self.errors, end - start, start))
        finally:
            os.close(self.errors)
        return code, said

    def _file_reports(self) -> None:
        """What the reader's sanitizers reported, as the runtime would have filed it."""
        try:
            size = os.fstat(self.reports).st_size
            if size:
                name = f"{self.log_paths[0]}.{self.process.pid}"
                with open(name, "ab") as report:
                    report.write(os.pread(self.reports, size, 0))
        finally:
            os.close(self.reports)
            self.reports = -1

    def forget(self) -> None:
        """In a forked child: the parent's reader, whose descriptors only are closed here."""
        self.process.returncode = 0  # not this process's child: never waited for here
        self.channel.close()
        os.close(self.errors)
        if self.reports >= 0:
            os.close(self.reports)


def sealed(shared: Shared) -> None:
    """No more writes to the memory files granted so far, now that their reader went on;
    a reader that still maps one writable (EBUSY) fails its item."""
    for fd, _ in shared.files[shared.sealed :]:
        shared.sealed += 1
        try:
            fcntl.fcntl(fd, fcntl.F_ADD_SEALS, fcntl.F_SEAL_WRITE | fcntl.F_SEAL_SEAL)
        except OSError as error:
            if error.errno in (errno.EBUSY, errno.EPERM):
                raise ProtocolError("kept a memory file writable after its reply") from None
            raise


def released(shared: Shared) -> None:
    for fd, _ in shared.files:
        os.close(fd)
    shared.files.clear()
    shared.sealed = 0
