"""Finding the files under the folders to catalogue, and the objects under URL prefixes
(`s3://bucket/prefix`, any store fsspec lists: the storage extra)."""

from __future__ import annotations

import datetime
import os
import stat
from collections.abc import Iterable, Sequence
from typing import Any, NamedTuple

from zub_libraw_tools.catalogue.rows import UNREADABLE, Result, Task, failure, reason
from zub_libraw_tools.names import FileName, fs_name
from zub_libraw_tools.sources import (
    Fetched,
    Remote,
    SourceError,
    failure_text,
    file_system,
    is_url,
    shown_url,
    version_of,
)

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
        if is_url(os.fsdecode(root)):
            list_store(root, found)
            continue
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


def list_store(root: bytes, found: Scan) -> None:
    """The objects under the URL prefix `root` into `found`: each with its size, time and
    version marker. A store that cannot be listed is an unreadable root, which keeps the
    rows under it."""
    url = os.fsdecode(root)
    try:
        fs, prefix = file_system(url)
        listing: dict[str, dict[str, Any]] = fs.find(prefix, detail=True)
    except SourceError as error:
        found.unreadable.append((root, str(error)))
        return
    except Exception as error:  # the back ends raise their own kinds for the network
        found.unreadable.append((root, failure_text(error)))
        return
    protocol = url.split("://", 1)[0]
    for key, info in listing.items():
        if info.get("type", "file") == "file":
            name = os.fsencode(f"{protocol}://{key.removeprefix(f'{protocol}://')}")
            found.tasks.append(Task(name, info.get("size"), modified_ns(info), version_of(info)))


def modified_ns(info: dict[str, Any]) -> int | None:
    """An object's time of last change, in nanoseconds since the epoch; None when the
    store gives none."""
    when = info.get("LastModified") or info.get("mtime") or info.get("last_modified")
    if isinstance(when, str):
        when = datetime.datetime.fromisoformat(when.replace("Z", "+00:00"))
    if isinstance(when, datetime.datetime):
        return int(when.timestamp()) * 10**9 + when.microsecond * 1000
    if isinstance(when, int | float):
        return int(when * 10**9)
    return None


def root_name(root: FileName) -> bytes:
    """A root as the scan takes it: a folder's or file's absolute name, or a URL prefix as
    it is. ValueError for a URL that holds credentials (its rows would keep them) and for
    a name with a NUL byte."""
    if is_url(root):
        url = str(root)
        if shown_url(url) != url:
            raise ValueError(
                f"{shown_url(url)}: a catalogue's URL holds no credentials (its rows would"
                " keep them): give them where the store's back end finds them"
            )
        return os.fsencode(url.rstrip("/"))
    return os.path.abspath(fs_name(root))


def file_of(task: Task) -> FileName | Fetched:
    """What a reader reads for `task`: its file, or its object as it was listed."""
    url = os.fsdecode(task.path)
    return Remote(url, task.size, task.version) if is_url(url) else task.path


def with_reason(file: FileName | Fetched, result: Result) -> Result:
    """A row's values, saying why an object gave no bytes where that was so."""
    if isinstance(file, Fetched) and file.reason is not None:
        return failure(UNREADABLE, message=file.reason, warnings=result.get("warnings"))
    return result
