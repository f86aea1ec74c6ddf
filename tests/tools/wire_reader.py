"""A reader that speaks the wire format and does what each handed file tells it: the
caller's side tested against replies of every kind, forged ones included, whatever the
real reader does. Started in the reader's place (`IsolatedReader(_program=...)`).

Its one op, "script", reads the handed file as JSON: {"do": ACT, ...}, ACT one of
  answer   reply [VALUE, value, warnings] (keys "value", "warnings")
  sleep    sleep "seconds", then answer
  crash    die by SIGSEGV       hang   sleep for good     exit  exit with "status"
  image    place "bytes" (latin-1 text) in the image buffer, answer with "data" at
           {"offset", "length"} (asking for "needed" bytes; "offset"/"length" override)
  reply    put the bytes "reply" (latin-1 MessagePack) in its place in the chunk's replies
  message  send the bytes "message" (latin-1) as the chunk's whole reply, framed; with
           "framed", as they are
  extra    answer, and one reply more in the chunk's replies
  status   reply [status, value, warnings] as given
  twice    answer, then send the chunk's replies again
  stderr   write "text" to stderr "times" times, then answer
  span     sleep "seconds"; answer with "text" its identity, when it began and ended
  identity answer with "text" naming this reader (pid namespace, pid, start time)
  inspect  answer with "text" the JSON of its descriptors and process group
  sparse   make its stderr 16 TiB (sparse), then abort
  shrink   ask for an image buffer, try to shrink and grow it, answer with "text" what that gave
  then-exit answer, then exit once the chunk's replies are sent
"""

from __future__ import annotations

import errno
import json
import mmap
import os
import signal
import socket
import struct
import sys
import time

import msgpack

HEADER = struct.Struct("<I")
PAGE = struct.Struct("<QQQ")
IDLE = 2**64 - 1


def identity() -> str:
    """Which reader this is: its pid namespace, its pid there and its start time."""
    with open("/proc/self/stat") as stat:
        started = stat.read().rsplit(")", 1)[1].split()[19]
    return f"{os.readlink('/proc/self/ns/pid')} {os.getpid()} {started}"


def send(channel: socket.socket, message: object) -> None:
    data = msgpack.packb(message, use_bin_type=True)
    channel.sendall(HEADER.pack(len(data)) + data)


class Reader:
    def __init__(self) -> None:
        self.channel = socket.socket(fileno=os.dup(0))
        self.buffer = b""
        self.fds: list[int] = []
        self.page = mmap.mmap(3, 4096, flags=mmap.MAP_SHARED)
        self.image: mmap.mmap | None = None

    def message(self) -> list | None:
        while len(self.buffer) < 4 or len(self.buffer) < 4 + HEADER.unpack_from(self.buffer)[0]:
            data, fds, _, _ = socket.recv_fds(self.channel, 1 << 16, 253)
            if not data:
                return None
            self.fds += fds
            self.buffer += data
        (length,) = HEADER.unpack_from(self.buffer)
        message = msgpack.unpackb(self.buffer[4 : 4 + length], raw=False)
        self.buffer = self.buffer[4 + length :]
        return message

    def memory(self, needed: int) -> bool:
        send(self.channel, [1, needed])
        while True:
            message = self.message()
            if message is None:
                sys.exit(0)
            if message[0] == 11:
                break
        if not self.fds:
            return False
        if self.image is not None:
            self.image.close()
            os.close(self.image_fd)
        self.image_fd = self.fds.pop()
        size = os.fstat(self.image_fd).st_size
        self.image = mmap.mmap(self.image_fd, size, flags=mmap.MAP_SHARED)
        return True

    def chunk(self, number: int, requests: list) -> None:
        fds, self.fds = self.fds[: len(requests)], self.fds[len(requests) :]
        replies = []
        twice = leave = False
        for index, fd in enumerate(fds):
            PAGE.pack_into(self.page, 0, number, index, time.monotonic_ns())
            script = json.loads(os.pread(fd, 1 << 20, 0) or b"{}")
            os.close(fd)
            act = script.get("do", "answer")
            warnings = script.get("warnings", [])
            value = script.get("value")
            if act == "sleep":
                time.sleep(script["seconds"])
            elif act == "crash":
                os.kill(os.getpid(), signal.SIGSEGV)
            elif act == "hang":
                while True:
                    time.sleep(60)
            elif act == "exit":
                os._exit(script.get("status", 3))
            elif act == "lie":
                PAGE.pack_into(self.page, 0, script["chunk"], script["index"], 0)
                time.sleep(script["seconds"])
            elif act == "span":
                began = time.monotonic()
                time.sleep(script["seconds"])
                text = json.dumps([identity(), began, time.monotonic()])
                value = {"n": None, "text": text, "data": None}
            elif act == "identity":
                value = {"n": None, "text": identity(), "data": None}
            elif act == "inspect":
                held = {"fds": sorted(os.listdir("/proc/self/fd")), "pgid": os.getpgid(0)}
                value = {"n": None, "text": json.dumps(held), "data": None}
            elif act == "sparse":
                os.ftruncate(2, 16 << 40)
                os.abort()
            elif act == "shrink":
                self.memory(1 << 20)
                said = []
                for size in (0, 2 << 20):
                    try:
                        os.ftruncate(self.image_fd, size)
                        said.append("resized")
                    except OSError as error:
                        said.append(errno.errorcode[error.errno])
                value = {"n": None, "text": " ".join(said), "data": None}
            elif act == "stderr":
                for _ in range(script["times"]):
                    os.write(2, script["text"].encode())
            elif act == "message":
                data = script["message"].encode("latin-1")
                framed = data if script.get("framed") else HEADER.pack(len(data)) + data
                self.channel.sendall(framed)
                return  # the page still names this item
            elif act == "reply":
                replies.append(script["reply"].encode("latin-1"))
                continue
            elif act == "image":
                data = script["bytes"].encode("latin-1")
                if not self.memory(script.get("needed", len(data))):
                    replies.append(msgpack.packb([2, None, warnings]))
                    continue
                self.image[: len(data)] = data
                place = {
                    "offset": script.get("offset", 0),
                    "length": script.get("length", len(data)),
                }
                value = {"n": None, "text": None, "data": place}
            twice = twice or act == "twice"
            leave = leave or act == "then-exit"
            status = script["status"] if act == "status" else 0
            replies.append(msgpack.packb([status, value, warnings], use_bin_type=True))
            if act == "extra":
                replies.append(replies[-1])
        PAGE.pack_into(self.page, 0, number, IDLE, time.monotonic_ns())
        # [2, number, replies], each reply's bytes as they are.
        count = len(replies)
        head = bytes([0x90 | count]) if count < 16 else b"\xdc" + struct.pack(">H", count)
        data = b"\x93" + msgpack.packb(2) + msgpack.packb(number) + head + b"".join(replies)
        for _ in range(2 if twice else 1):
            self.channel.sendall(HEADER.pack(len(data)) + data)
        if leave:
            sys.exit(0)

    def serve(self) -> None:
        send(self.channel, [0])
        while (message := self.message()) is not None:
            if message[0] == 10:
                self.chunk(message[1], message[2])


if __name__ == "__main__":
    Reader().serve()
