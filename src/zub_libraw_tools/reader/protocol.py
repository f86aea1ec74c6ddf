"""The frames on a reader's channel and the kinds of reply."""

from __future__ import annotations

import pickle
import struct
from collections import deque
from typing import Any

# Frames on a reader's channel: a 4-byte length, then a pickle.

HEADER = struct.Struct("<I")


def frame(value: object) -> bytes:
    data = pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
    return HEADER.pack(len(data)) + data


class Frames:
    """Whole frames out of a byte stream, kept in order as they complete."""

    def __init__(self) -> None:
        self.buffer = bytearray()
        self.values: deque[Any] = deque()

    def feed(self, data: bytes) -> None:
        self.buffer += data
        start = 0
        while len(self.buffer) - start >= HEADER.size:
            (length,) = HEADER.unpack_from(self.buffer, start)
            end = start + HEADER.size + length
            if len(self.buffer) < end:
                break
            self.values.append(pickle.loads(memoryview(self.buffer)[start + HEADER.size : end]))
            start = end
        del self.buffer[:start]

    def take(self) -> list[Any]:
        values = list(self.values)
        self.values.clear()
        return values


# Replies: (kind, value, warnings) with one of these kinds.
VALUE, RAISED, NO_MEMORY = "value", "raised", "no memory"


def warning_lines(data: bytes) -> tuple[str, ...]:
    text = data.decode("utf-8", "backslashreplace")
    return tuple(line for line in text.splitlines() if line.strip())
