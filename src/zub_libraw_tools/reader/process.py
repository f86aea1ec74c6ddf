"""One reader process: how it starts, its channel, how it stops."""

from __future__ import annotations

import json
import os
import select
import socket
import subprocess
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any

from zub_libraw_tools.reader.errors import ReaderStartError
from zub_libraw_tools.reader.protocol import HEADER, Frames, warning_lines

START_TIMEOUT = 60.0  # a reader's start-up, which no file's clock includes

BOOT = (
    "import sys, json; sys.path[:0] = json.loads(sys.argv[1]); "
    "from zub_libraw_tools.reader.server import serve; "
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
