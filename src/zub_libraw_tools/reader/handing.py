"""Files the caller opens for its readers, which get their descriptors and no names.

An open can hang (a network file system that stopped answering), so opens run in
threads of their own and the caller waits for one until the item's deadline only; a
thread stuck in open stays stuck, and the next open gets another. A file on a local file
system, reached without leaving it (openat2's RESOLVE_NO_XDEV from its mount), cannot
wait for a server: it is opened inline, without the hand-over to a thread.
"""

from __future__ import annotations

import ctypes
import errno
import os
import queue
import select
import stat
import threading
import time

from zub_libraw_tools.names import NUL_IN_NAME, FileName
from zub_libraw_tools.sources import Fetched, copy_of

FLAGS = os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC  # a FIFO must not block the open


def open_for_reader(file: FileName) -> int | str:
    """A descriptor to hand a reader for `file` (the caller's, which it closes), or why
    there is none, as the user is told it: every file a reader reads comes through here.
    A source that is no local file (sources.Fetched) comes as a sealed memory file."""
    if isinstance(file, Fetched):
        return copy_of(file)
    return open_regular(os.fsencode(file))


def open_regular(name: bytes) -> int | str:
    """A descriptor of the regular file `name`, or why there is none."""
    if b"\0" in name:
        return NUL_IN_NAME
    try:
        fd = os.open(name, FLAGS)
    except OSError as error:
        return error.strerror or str(error)
    return _regular(fd)


def _regular(fd: int) -> int | str:
    """`fd` when it is a regular file's, else (closed) why not."""
    try:
        mode = os.fstat(fd).st_mode
    except OSError as error:
        os.close(fd)
        return error.strerror or str(error)
    if stat.S_ISREG(mode):
        return fd
    os.close(fd)
    return os.strerror(errno.EISDIR) if stat.S_ISDIR(mode) else "not a regular file"


# File systems whose opens are the kernel's own work, never a server's or a daemon's.
LOCAL_FILE_SYSTEMS = frozenset(
    b"ext2 ext3 ext4 xfs btrfs f2fs tmpfs ramfs overlay squashfs erofs iso9660 udf vfat "
    b"exfat ntfs3 hfsplus jfs zfs".split()
)
OPENAT2 = 437  # the same number on every architecture
RESOLVE_NO_XDEV, RESOLVE_NO_MAGICLINKS = 0x01, 0x02
# Folders whose mount is remembered; past it the table starts again.
KNOWN_FOLDERS = 1024


class _How(ctypes.Structure):
    _fields_ = [
        ("flags", ctypes.c_uint64),
        ("mode", ctypes.c_uint64),
        ("resolve", ctypes.c_uint64),
    ]


class LocalOpens:
    """Opens inline of files on local file systems: from a descriptor of the file's mount
    (the mount table read again whenever the kernel says it changed), never crossing
    into another mount, so a path that leads elsewhere (a link, a mount below) fails
    with EXDEV and goes to a thread instead."""

    def __init__(self) -> None:
        self.table = -1  # /proc/self/mountinfo
        self.changes = select.poll()
        self.works = True  # False without openat2 or /proc
        self.lock = threading.Lock()
        self.mounts: list[tuple[bytes, bytes]] = []  # (mount point, type), as listed
        self.folders: dict[bytes, tuple[bytes, bytes] | None] = {}
        self.how = _How(FLAGS, 0, RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS)
        self.syscall = ctypes.CDLL(None, use_errno=True).syscall
        self.syscall.restype = ctypes.c_long
        self._open_table()

    def reset(self) -> None:
        """Afresh in a forked child, which may change its mounts apart from its parent."""
        self.lock = threading.Lock()
        self._forget()
        if self.table >= 0:
            os.close(self.table)
        self._open_table()

    def _open_table(self) -> None:
        """The mount table, kept open from the start (not from a first call on, where it
        would look like a descriptor that call leaked)."""
        self.table = -1
        try:
            self.table = os.open("/proc/self/mountinfo", os.O_RDONLY | os.O_CLOEXEC)
        except OSError:
            self.works = False
            return
        self.changes = select.poll()
        self.changes.register(self.table, select.POLLPRI)
        self.mounts = _mount_table(self.table)

    def open(self, name: bytes) -> int | str | None:
        """open_regular(name) done inline, or None when it must go to a thread."""
        if not self.works or b"\0" in name:
            return None
        try:
            if not name.startswith(b"/"):
                name = os.path.join(os.getcwdb(), name)
            folder, _, base = name.rpartition(b"/")
            if not base or b"/.." in name:  # `..` would be resolved from where links lead
                return None
            with self.lock:
                self._check_table()
                if folder in self.folders:
                    place = self.folders[folder]
                else:
                    place = self._place(folder)
        except OSError:  # no folder to start from, no mount table: the thread's open says
            return None
        if place is None:
            return None
        point, relative = place
        try:  # held no longer than the open: a held descriptor would keep it from unmounting
            root = os.open(point, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        except OSError:
            return None
        result = self.syscall(
            ctypes.c_long(OPENAT2),
            ctypes.c_int(root),
            ctypes.c_char_p(relative + base),
            ctypes.byref(self.how),
            ctypes.c_size_t(ctypes.sizeof(self.how)),
        )
        os.close(root)
        if result < 0:
            code = ctypes.get_errno()
            if code == errno.ENOSYS:
                self.works = False
            if code in (errno.ENOSYS, errno.EXDEV, errno.ELOOP, errno.EAGAIN, errno.EINVAL):
                return None
            return os.strerror(code)
        return _regular(int(result))

    def _check_table(self) -> None:
        if self.changes.poll(0):  # the kernel flags a change of the mount table with POLLPRI
            self._forget()
            self.mounts = _mount_table(self.table)

    def _forget(self) -> None:
        self.folders.clear()
        self.mounts = []

    def _place(self, folder: bytes) -> tuple[bytes, bytes] | None:
        """(the mount point of the mount `folder` is on, the path from it), or None when
        that mount, or one on the way to it, is not local."""
        visible: dict[bytes, bytes] = {}
        for point, kind in self.mounts:  # a later mount on the same point hides an earlier
            if folder == point or folder.startswith(point.rstrip(b"/") + b"/"):
                visible[point] = kind
        place: tuple[bytes, bytes] | None = None
        if visible and all(kind in LOCAL_FILE_SYSTEMS for kind in visible.values()):
            point = max(visible, key=len)
            relative = folder[len(point.rstrip(b"/")) :].lstrip(b"/")
            place = (point, relative + b"/" if relative else b"")
        if len(self.folders) >= KNOWN_FOLDERS:
            self.folders.clear()
        self.folders[folder] = place
        return place


def _mount_table(fd: int) -> list[tuple[bytes, bytes]]:
    """(mount point, file system type) of each line of /proc/self/mountinfo."""
    chunks = []
    offset = 0
    while chunk := os.pread(fd, 1 << 16, offset):
        chunks.append(chunk)
        offset += len(chunk)
    mounts = []
    for line in b"".join(chunks).splitlines():
        fields, _, rest = line.partition(b" - ")
        words = fields.split()
        if len(words) >= 5 and rest:
            point = words[4]
            for escaped in (b"\\040", b"\\011", b"\\012", b"\\134"):
                point = point.replace(escaped, bytes([int(escaped[1:], 8)]))
            mounts.append((point, rest.split()[0]))
    return mounts


LOCAL = LocalOpens()


class _Opens:
    """Files to open one after the other, in a thread of the opener's."""

    def __init__(self, names: list[FileName]) -> None:
        self.names = names
        self.done = threading.Event()
        self.results: list[int | str] = []
        self.abandoned = False
        self.lock = threading.Lock()

    def run(self) -> None:
        try:
            for name in self.names:
                try:
                    result = open_for_reader(name)
                except Exception as error:  # a reason like any other: no item waits for it
                    result = str(error) or type(error).__name__
                with self.lock:
                    if self.abandoned:  # the caller went on without it
                        if isinstance(result, int):
                            os.close(result)
                        break
                    self.results.append(result)
        finally:
            self.done.set()


class Opener:
    """Opens files in daemon threads; the caller waits for them until a deadline."""

    def __init__(self) -> None:
        self.reset()

    def reset(self) -> None:
        """Afresh (in a forked child too, where the parent's threads are not)."""
        self.lock = threading.Lock()
        self.tasks: queue.SimpleQueue[_Opens] = queue.SimpleQueue()
        self.idle = 0

    def open_all(self, names: list[FileName], deadline: float | None) -> list[int | str]:
        """For each name in turn a descriptor or why there is none, as far as the opens
        got by `deadline`: a list shorter than `names` when one of them had not ended.
        Files on local file systems open inline, until the first that is not."""
        done: list[int | str] = []
        for name in names:
            opened = None if isinstance(name, Fetched) else LOCAL.open(os.fsencode(name))
            if opened is None:
                break
            done.append(opened)
        if len(done) == len(names):
            return done
        return done + self._in_thread(names[len(done) :], deadline)

    def _in_thread(self, names: list[FileName], deadline: float | None) -> list[int | str]:
        task = _Opens(list(names))
        with self.lock:
            if self.idle:
                self.idle -= 1
            else:
                threading.Thread(target=self._work, name="zub-reader-open", daemon=True).start()
        self.tasks.put(task)
        remaining = None if deadline is None else max(0.0, deadline - time.monotonic())
        if remaining is not None:
            remaining = min(remaining, threading.TIMEOUT_MAX)
        task.done.wait(remaining)
        with task.lock:
            task.abandoned = True
            return list(task.results)

    def _work(self) -> None:
        tasks, lock = self.tasks, self.lock
        while True:
            tasks.get().run()
            with lock:
                self.idle += 1


OPENER = Opener()
os.register_at_fork(after_in_child=OPENER.reset)
os.register_at_fork(after_in_child=LOCAL.reset)
