"""A small caller of the reader program for its tests: the wire format, spoken plainly."""

from __future__ import annotations

import fcntl
import mmap
import os
import socket
import struct
import subprocess
from collections.abc import Sequence
from typing import Any

import msgpack
from support import native_answer

from zub_libraw_tools import _native

READY, MEMORY, REPLIES, CHUNK, GRANT = 0, 1, 2, 10, 11
HEADER = struct.Struct("<I")
PROGRESS = struct.Struct("<QQQ")
IDLE = 2**64 - 1
SEALS = fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW


def resolved(value: Any, buffer: bytes | memoryview) -> Any:
    """`value` with every {"offset", "length"} replaced by the bytes it names."""
    if isinstance(value, dict):
        if set(value) == {"offset", "length"}:
            offset, length = value["offset"], value["length"]
            assert 0 <= offset and offset + length <= len(buffer)
            return bytes(buffer[offset : offset + length])
        return {key: resolved(item, buffer) for key, item in value.items()}
    if isinstance(value, list):
        return [resolved(item, buffer) for item in value]
    return value


class Reader:
    """zub-reader on one end of a socketpair, with the descriptors a caller gives it."""

    def __init__(
        self, env: dict[str, str] | None = None, grant: bool = True, argv: Sequence[str] = ()
    ) -> None:
        self.channel, theirs = socket.socketpair()
        self.stderr = os.memfd_create("reader-stderr")
        self.progress_fd = os.memfd_create("reader-progress")
        os.ftruncate(self.progress_fd, 4096)
        self.progress = mmap.mmap(self.progress_fd, 4096)
        self.grant = grant  # False: every MEMORY gets a GRANT without a descriptor
        self.buffer: mmap.mmap | None = None
        self.asked: list[int] = []
        null = os.open(os.devnull, os.O_WRONLY)
        fds = {0: theirs.fileno(), 1: null, 2: self.stderr, 3: self.progress_fd}
        self.process = subprocess.Popen(
            [_native.reader_program(), "--parent", str(os.getpid()), *argv],
            stdin=fds[0],
            stdout=fds[1],
            stderr=fds[2],
            pass_fds=(3, fds[3]),
            env={**os.environ, **(env or {})},
            preexec_fn=lambda: os.dup2(fds[3], 3),
        )
        theirs.close()
        os.close(null)
        self.pending = b""
        assert self.receive() == [READY]

    def close(self) -> int:
        self.channel.close()
        status = self.process.wait(timeout=30)
        self.progress.close()
        for fd in (self.stderr, self.progress_fd):
            os.close(fd)
        if self.buffer is not None:
            self.buffer.close()
        return status

    def __enter__(self) -> Reader:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def send(self, message: Any, fds: Sequence[int] = ()) -> None:
        data = msgpack.packb(message)
        socket.send_fds(self.channel, [HEADER.pack(len(data)) + data], list(fds))

    def receive(self) -> Any:
        while True:
            if len(self.pending) >= HEADER.size:
                (length,) = HEADER.unpack_from(self.pending)
                if len(self.pending) >= HEADER.size + length:
                    body = self.pending[HEADER.size : HEADER.size + length]
                    self.pending = self.pending[HEADER.size + length :]
                    return msgpack.unpackb(body, raw=False)
            data = self.channel.recv(1 << 20)
            if not data:
                raise EOFError("the reader closed its channel")
            self.pending += data

    def chunk(self, number: int, requests: list[Any], fds: Sequence[int]) -> list[Any]:
        """The replies of one chunk, answering its MEMORY messages."""
        self.send([CHUNK, number, requests], fds)
        while True:
            message = self.receive()
            if message[0] == MEMORY:
                self.asked.append(message[1])
                self.answer_memory(message[1])
                continue
            assert message[0] == REPLIES and message[1] == number, message
            return message[2]

    def answer_memory(self, needed: int) -> None:
        if not self.grant:
            self.send([GRANT])
            return
        fd = os.memfd_create("reader-images", os.MFD_ALLOW_SEALING)
        os.ftruncate(fd, needed)
        fcntl.fcntl(fd, fcntl.F_ADD_SEALS, SEALS)
        if self.buffer is not None:
            self.buffer.close()
        self.buffer = mmap.mmap(fd, needed)
        self.send([GRANT], [fd])
        os.close(fd)

    def ask(self, requests: list[tuple[str, dict[str, Any], str | os.PathLike[str]]]) -> list[Any]:
        """One chunk of (op, args, file): replies with their arrays resolved."""
        fds = [os.open(path, os.O_RDONLY) for _, _, path in requests]
        try:
            replies = self.chunk(1, [[op, args] for op, args, _ in requests], fds)
        finally:
            for fd in fds:
                os.close(fd)
        buffer = self.buffer if self.buffer is not None else b""
        return [[status, resolved(value, buffer), warnings] for status, value, warnings in replies]

    def page(self) -> tuple[int, int, int]:
        return PROGRESS.unpack_from(self.progress)


def in_process(op: str, args: dict[str, Any], path: str | os.PathLike[str]) -> list[Any]:
    """[status, value, warnings] of `_native.answer`, arrays resolved as the reader's."""
    status, value, warnings, arrays = native_answer(op, path, **args)
    return [status, resolved(value, memoryview(arrays)), warnings]
