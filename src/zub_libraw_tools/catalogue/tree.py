"""Finding the files under the folders to catalogue."""

from __future__ import annotations

import os
import stat
from collections.abc import Iterable, Sequence
from typing import NamedTuple

from zub_libraw_tools.catalogue.rows import Task, reason

# LibRaw seeks, so it reads regular files only; opening a FIFO would wait for a writer.
NOT_REGULAR = (
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISSOCK, "a socket"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
)


def not_regular(mode: int) -> str | None:
    """Why a file of this mode cannot be read, or None for a regular file or a folder."""
    kind = next((kind for test, kind in NOT_REGULAR if test(mode)), None)
    return None if kind is None else f"not a regular file: {kind}"


class Scan(NamedTuple):
    tasks: list[Task]
    unreadable: list[tuple[bytes, str]]  # named in a folder, but no size and time to be had
    unlisted: list[bytes]  # folders that could not be listed: nothing under them is gone


def scan(roots: Sequence[bytes], own: set[bytes], own_folder: bytes | None) -> Scan:
    found = Scan([], [], [])
    own_prefix = None if own_folder is None else os.path.join(own_folder, b"")

    def add(path: bytes, status: os.stat_result) -> None:
        if path in own or (own_prefix is not None and path.startswith(own_prefix)):
            return
        why = not_regular(status.st_mode)
        if why is not None:
            found.unreadable.append((path, why))
        elif not stat.S_ISDIR(status.st_mode):  # links to folders are not followed
            found.tasks.append(Task(path, status.st_size, status.st_mtime_ns))

    folders = []
    for root in roots:
        try:
            status = os.stat(root)
        except OSError as error:
            found.unreadable.append((root, reason(error)))
            continue
        if stat.S_ISDIR(status.st_mode):
            folders.append(root)
        else:
            add(root, status)
    while folders:
        folder = folders.pop()
        try:
            entries = list(os.scandir(folder))
        except OSError:
            found.unlisted.append(folder)
            continue
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                folders.append(entry.path)
                continue
            try:
                status = entry.stat()
            except OSError as error:
                found.unreadable.append((entry.path, reason(error)))
            else:
                add(entry.path, status)
    unique = {task.path: task for task in found.tasks}
    return Scan(sorted(unique.values()), sorted(set(found.unreadable)), found.unlisted)


def under(path: bytes, folders: Iterable[bytes]) -> bool:
    return any(path == folder or path.startswith(os.path.join(folder, b"")) for folder in folders)
