"""The reader's wire format: what crosses its channel either way, and the bounds the caller
holds a reader to (docs/reader.md, "The wire format", describes it for other languages).

Every message is a 4-byte little-endian length, then that many bytes of MessagePack of
plain values only (nil, bool, int, float, str, bin, array, map with str keys): an
extension type in a reply is a breach, so a reader taken over by its file can make a
reply fail, never make the caller build anything but plain values. Descriptors ride in
SCM_RIGHTS on the first byte of the message they belong to.
"""

from __future__ import annotations

import struct
from collections import deque
from typing import Any

import msgpack

HEADER = struct.Struct("<I")
#: The largest message a caller takes from a reader: a chunk's replies with small arrays
#: inline (under INLINE_MAX each) and a camera's preview JPEG; pictures cross in the
#: image buffer.
MAX_REPLY = 64 << 20
#: The most of a reader's stderr the caller reads back (its tail) after the reader died.
MAX_STDERR = 64 << 10
#: The most descriptors one message carries (SCM_MAX_FD), so the most requests a chunk
#: holds.
MAX_FDS = 253
#: Arrays under this many bytes may come inline, as bin; larger ones in the image buffer.
INLINE_MAX = 64 << 10

# Reader to caller: [READY], [MEMORY, needed], [REPLIES, chunk, replies].
READY, MEMORY, REPLIES = 0, 1, 2
# Caller to reader: [CHUNK, chunk, [[op, args], ...]] with one descriptor per request,
# [GRANT] with the image buffer's descriptor (none: past the memory limit).
CHUNK, GRANT = 10, 11
# A reply's status: [status, value, warnings].
VALUE, REFUSED, NO_MEMORY, FAULT = 0, 1, 2, 3
STATUSES = frozenset({VALUE, REFUSED, NO_MEMORY, FAULT})

# The progress page (the reader's fd 3): u64 chunk, u64 index, u64 started_ns
# (CLOCK_MONOTONIC), stored by the reader before each request; index IDLE after a reply.
PAGE = struct.Struct("<QQQ")
PAGE_SIZE = 4096
IDLE = 2**64 - 1


class ProtocolError(Exception):
    """A message that does not decode, is too large, or is not what the caller asked for."""


def packed(message: list[Any]) -> bytes:
    """A caller's message, framed."""
    data = msgpack.packb(message, use_bin_type=True)
    return HEADER.pack(len(data)) + data


def _no_extension(code: int, data: bytes) -> Any:
    raise ProtocolError(f"an extension type ({code}) in a reply")


def decoded(data: bytes) -> list[Any]:
    """One message from a reader: a list starting with its kind (an int)."""
    try:
        message = msgpack.unpackb(
            data, use_list=True, raw=False, strict_map_key=True, ext_hook=_no_extension
        )
    except ProtocolError:
        raise
    except Exception as error:  # anything the bytes can make MessagePack raise
        raise ProtocolError(f"a message that does not decode ({type(error).__name__})") from None
    if type(message) is not list or not message or type(message[0]) is not int:
        raise ProtocolError("a message that is none")
    return message


class Frames:
    """Whole frames out of a byte stream, each at most `bound` bytes."""

    def __init__(self, bound: int) -> None:
        self.bound = bound
        self.buffer = bytearray()
        self.frames: deque[bytes] = deque()

    def feed(self, data: bytes) -> None:
        """Raises ProtocolError as soon as a frame declares more than the bound (the
        frames before it stay)."""
        self.buffer += data
        start = 0
        try:
            while len(self.buffer) - start >= HEADER.size:
                (length,) = HEADER.unpack_from(self.buffer, start)
                if length > self.bound:
                    raise ProtocolError(
                        f"a message of {length} bytes, above the bound of {self.bound}"
                    )
                end = start + HEADER.size + length
                if len(self.buffer) < end:
                    break
                self.frames.append(bytes(self.buffer[start + HEADER.size : end]))
                start = end
        finally:
            del self.buffer[:start]

    @property
    def pending(self) -> bool:
        """Whether anything came in that was not taken yet."""
        return bool(self.buffer or self.frames)


def reply_parts(reply: object) -> tuple[int, Any, tuple[str, ...]]:
    """(status, value, warnings) of one reply, checked as the wire has them (the value
    only as its status needs: the op's checker looks at a VALUE's)."""
    if type(reply) is not list or len(reply) != 3:
        raise ProtocolError("a reply that is not [status, value, warnings]")
    status, value, warnings = reply
    if type(status) is not int or status not in STATUSES:
        raise ProtocolError(f"a reply of no known status ({status!r:.20})")
    if type(warnings) is not list or not all(type(line) is str for line in warnings):
        raise ProtocolError("warnings that are not lines of text")
    if status == REFUSED and not (
        type(value) is dict
        and set(value) == {"call", "code"}
        and type(value["call"]) is str
        and type(value["code"]) is int
    ):
        raise ProtocolError("a refusal that is not {call, code}")
    if status == FAULT and type(value) is not str:
        raise ProtocolError("a fault that is no message")
    if status == NO_MEMORY and value is not None:
        raise ProtocolError("a lack of memory with a value")
    return status, value, tuple(warnings)
