"""The descriptor stream LibRaw reads a handed file through makes the stdio calls of
LibRaw's own file stream: fread, fseeko, ftello, fgetc, fgets, fscanf and feof give, call
after call, what the C library gives on a FILE * of the same file, across its windows
(64 KiB each) and at the end of the file, with the descriptor's own offset never moved.
"""

from __future__ import annotations

import ctypes
import os
import random

import pytest
from support import core_probe

WINDOW = 1 << 16
SEEK_SET, SEEK_CUR, SEEK_END = os.SEEK_SET, os.SEEK_CUR, os.SEEK_END


class Stdio:
    """The C library's FILE * calls on one file, as the stream's methods name them."""

    libc = ctypes.CDLL(None, use_errno=True)
    libc.fopen.restype = ctypes.c_void_p
    libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.fclose.argtypes = [ctypes.c_void_p]
    libc.fread.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_size_t, ctypes.c_void_p]
    libc.fread.restype = ctypes.c_size_t
    libc.fseeko.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_int]
    libc.ftello.argtypes = [ctypes.c_void_p]
    libc.ftello.restype = ctypes.c_int64
    libc.fgetc.argtypes = [ctypes.c_void_p]
    libc.fgets.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
    libc.fgets.restype = ctypes.c_void_p
    libc.feof.argtypes = [ctypes.c_void_p]

    def __init__(self, path):
        self.file = ctypes.c_void_p(self.libc.fopen(os.fsencode(path), b"rb"))

    def close(self):
        self.libc.fclose(self.file)

    def read(self, size, count):
        data = ctypes.create_string_buffer(size * count)
        items = self.libc.fread(data, size, count, self.file)
        return items, data.raw[: items * size]

    def seek(self, offset, whence):
        return self.libc.fseeko(self.file, offset, whence)

    def tell(self):
        return self.libc.ftello(self.file)

    def get_char(self):
        return self.libc.fgetc(self.file)

    def gets(self, size):
        text = ctypes.create_string_buffer(b"\x7f" * max(size, 1))
        return None if self.libc.fgets(text, size, self.file) is None else text.value

    def scan_int(self):
        value = ctypes.c_int(-1)
        return self.libc.fscanf(self.file, b"%d", ctypes.byref(value)), value.value

    def scan_float(self):
        value = ctypes.c_float(-1)
        return self.libc.fscanf(self.file, b"%f", ctypes.byref(value)), value.value

    def eof(self):
        return int(self.libc.feof(self.file) != 0)


def contents(seed: int) -> tuple[bytes, list[int]]:
    """Binary blocks, with numbers and lines of text laid across the windows' edges; and
    where each text starts."""
    chance = random.Random(seed)
    parts, texts, size = [], [], 0
    while size < 3 * WINDOW + 5000:
        if chance.random() < 0.5:
            parts.append(chance.randbytes(chance.choice([1, 7, 300, 5000, 40000])))
        else:
            texts.append(size)
            words = [
                chance.choice(["12", "-7", "3.5", "  42abc", "\n", " .x", "-", "1e+x", "nan"])
                for _ in range(chance.randrange(1, 40))
            ]
            parts.append(" ".join(words).encode())
        size += len(parts[-1])
    return b"".join(parts), texts


def calls(seed: int, size: int, texts: list[int]) -> list[tuple]:
    chance = random.Random(seed)
    near = [0, 1, WINDOW - 3, WINDOW, 2 * WINDOW - 1, size - 5, size, size + 10]
    made = []
    for _ in range(400):
        kind = chance.choice(["read", "seek", "seek", "tell", "get_char", "gets", "scan", "eof"])
        if kind == "read":
            made.append(
                ("read", chance.choice([1, 2, 4]), chance.choice([1, 3, 100, 20000, WINDOW]))
            )
        elif kind == "seek":
            whence = chance.choice([SEEK_SET, SEEK_SET, SEEK_CUR, SEEK_END])
            offset = {
                SEEK_SET: chance.choice(
                    [chance.choice(near), chance.randrange(size)] + [chance.choice(texts)] * 3
                ),
                SEEK_CUR: chance.choice([-70000, -5000, -4, 0, 3, 9000]),
                SEEK_END: chance.choice([-size - 1, -100, -1, 0]),
            }[whence]
            made.append(("seek", offset, whence))
        elif kind == "gets":
            made.append(("gets", chance.choice([0, 1, 2, 10, 200])))
        elif kind == "scan":
            made.extend([(chance.choice(["scan_int", "scan_float"]),)] * chance.randrange(1, 4))
        else:
            made.append((kind,))
    return made


@pytest.mark.parametrize("seed", range(int(os.environ.get("ZUB_FUZZ_ITERATIONS", "1")) * 6))
def test_stream_calls_give_what_stdio_gives(tmp_path_factory, tmp_path, seed):
    probe = core_probe(tmp_path_factory)
    path = tmp_path / "file"
    data, texts = contents(seed)
    path.write_bytes(data)
    size = len(data)
    stdio = Stdio(path)
    descriptor = os.open(path, os.O_RDONLY)
    try:
        stream = probe.Stream(descriptor, size)
        for index, (name, *args) in enumerate(calls(seed, size, texts)):
            got, want = (repr(getattr(side, name)(*args)) for side in (stream, stdio))
            assert got == want, (index, name, args)
            if name != "eof":
                assert stream.tell() == stdio.tell(), (index, name, args)
        assert os.lseek(descriptor, 0, SEEK_CUR) == 0
    finally:
        stdio.close()
        os.close(descriptor)
