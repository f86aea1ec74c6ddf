"""Raw files from anywhere: a file name, a binary file object, a buffer or a URL.

A reader reads a descriptor, never a name. A local regular file is opened as it is;
everything else (bytes in memory, an upload, a zip member, an object in S3 or on a web
server) is copied into a memory file sealed against writes, shrinking and growing, so
what LibRaw reads cannot change under it, and the reader's confinement is the same for
every source:

    source(b"/photos/a.cr2")         # a file name (str, bytes or os.PathLike) as it is
    source(memoryview(data))         # a buffer: Fetched, named "<memory>"
    source(zip.open("a.cr2"))        # a binary file object: Fetched, named by its name
    source("s3://bucket/a.cr2")      # a URL: Fetched, through fsspec and its back end

A str naming a URL (`scheme://...`) is a URL; bytes and os.PathLike are always file
names (`./s3:/x` or a pathlib.Path for a local file so named). URLs are read through
fsspec with the back end its protocol needs (s3fs for s3://, fsspec's own for
http(s)://: the `storage` extra), which finds credentials where it always does (the
environment, its config files, an instance's role); a URL's credentials never become
part of the name it is shown by.

An object larger than `MAX_SIZE` is refused before its bytes are fetched; one whose
transfer ends short, or that changed while it was read (its ETag or version id), is
refused too. Each refusal is a SourceError with a one-line message, which the reader's
pool makes that file's error.
"""

from __future__ import annotations

import errno
import fcntl
import os
import re
import stat
import urllib.parse
from collections.abc import Iterator
from contextlib import contextmanager
from typing import Any, Protocol, Union

from zub_libraw_tools.errors import ToolkitError
from zub_libraw_tools.names import FileName, fs_name

__all__ = [
    "MAX_SIZE",
    "Fetched",
    "Source",
    "SourceError",
    "SupportsRead",
    "copy_of",
    "is_url",
    "shown_url",
    "source",
]

#: The largest object read into memory, in bytes (1 GiB: far above any camera's file, and
#: below a reader's default memory limit).
MAX_SIZE = 1 << 30

#: Seconds a server may stay silent (connecting, or in the middle of a transfer) before
#: the transfer is given up; the item's own timeout ends the wait for it sooner.
SILENCE = 30.0

CHUNK = 1 << 22  # bytes copied at a time
MEMORY_FILE = "zub-raw-source"  # the memory files' name, which no source's name goes into
SEALS = fcntl.F_SEAL_WRITE | fcntl.F_SEAL_SHRINK | fcntl.F_SEAL_GROW | fcntl.F_SEAL_SEAL
URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
# HTTP statuses that say what the file system would.
HTTP_REASONS = {401: errno.EACCES, 403: errno.EACCES, 404: errno.ENOENT, 410: errno.ENOENT}
# Query parameters of a signed URL that are its credentials.
SECRET_PARAMETER = re.compile(r"signature|credential|token|secret|password|key|sig$", re.I)


class SupportsRead(Protocol):
    """A binary file object, as far as a source needs one: `read(size)` gives bytes."""

    def read(self, size: int = -1, /) -> bytes: ...


#: What `read`, `develop` and `thumbnail` take: a file name, a binary file object, a
#: buffer (bytearray, memoryview, an array) or a URL.
Source = Union[FileName, SupportsRead, bytearray, memoryview, "Fetched"]


class SourceError(ToolkitError):
    """A source that gives no file's bytes: its message says which and why, in a line."""


def is_url(name: object) -> bool:
    """Whether `name` is a URL: a str that starts `scheme://`."""
    return isinstance(name, str) and URL.match(name) is not None


def shown_url(url: str) -> str:
    """The URL as people see it: no user or password, no credentials in its query."""
    parts = urllib.parse.urlsplit(url)
    netloc = parts.netloc.rpartition("@")[2]
    query = urllib.parse.parse_qsl(parts.query, keep_blank_values=True)
    kept = [(key, value) for key, value in query if not SECRET_PARAMETER.search(key)]
    said = parts.query if len(kept) == len(query) else urllib.parse.urlencode(kept)
    return urllib.parse.urlunsplit((parts.scheme, netloc, parts.path, said, parts.fragment))


class Fetched(os.PathLike[str]):
    """A source that is no local file: its bytes go to a sealed memory file each time a
    reader is to read it. Its file-system path is the name it is shown by (a URL with no
    credentials, `<memory>`, a file object's name in angle brackets), for messages only:
    nothing opens it by that name."""

    def __init__(self, name: str) -> None:
        #: The name it is shown by.
        self.name = name
        #: Why its last copy failed, in a line; None while none failed.
        self.reason: str | None = None

    def __fspath__(self) -> str:
        return self.name

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.name!r})"

    def copy(self) -> int:
        """A sealed memory file of its bytes; SourceError (its message without the name)
        when there are none to be had."""
        raise NotImplementedError

    def descriptor(self) -> int:
        """`copy`, with the reason of a failure kept in `reason`."""
        self.reason = None
        try:
            return self.copy()
        except SourceError as error:
            self.reason = str(error)
            raise


class Buffer(Fetched):
    """Bytes in memory: a bytearray, a memoryview, any object with the buffer protocol."""

    def __init__(self, data: Any, name: str = "<memory>") -> None:
        super().__init__(name)
        self.view = memoryview(data)

    def copy(self) -> int:
        view = self.view if self.view.c_contiguous else memoryview(self.view.tobytes())
        view = view.cast("B")
        if len(view) > MAX_SIZE:
            raise SourceError(_too_large(len(view)))
        with _memory_file() as fd:
            _write_all(fd, view)
            _seal(fd)
            return fd


class FileObject(Fetched):
    """A binary file object (an upload, io.BytesIO, a zip member), read from where it
    stands; read again from there when it can seek back, else kept after the first copy.
    One open on a local regular file from its start is that file, opened anew."""

    def __init__(self, file: Any, name: str | None = None) -> None:
        if name is None:
            named = getattr(file, "name", None)
            name = f"<{named}>" if isinstance(named, str) and named else "<file object>"
        super().__init__(name)
        self.kept: int | None = None  # the one copy of a file that cannot seek back
        self.file = file
        self.start = _position(file)

    def copy(self) -> int:
        if self.kept is not None:
            return _reopened(self.kept)
        local = _local_file(self.file) if self.start == 0 else None
        if local is not None:  # an open file of the disk's, from its start: no copy
            return local
        with _memory_file() as fd:
            try:
                self._copy_into(fd)
            except (OSError, ValueError) as error:  # a closed file, a broken upload
                raise SourceError(f"it could not be read ({error})") from None
            _seal(fd)
            if self.start is None:
                self.kept = os.dup(fd)
            return fd

    def _copy_into(self, fd: int) -> None:
        if self.start is not None:
            self.file.seek(self.start)
        copied = 0
        while chunk := self.file.read(CHUNK):
            if not isinstance(chunk, bytes | bytearray | memoryview):
                raise SourceError("a file object to read must be binary")
            copied += len(chunk)
            if copied > MAX_SIZE:
                raise SourceError(_too_large(copied, at_least=True))
            _write_all(fd, memoryview(chunk))

    def __del__(self) -> None:
        if self.kept is not None:
            os.close(self.kept)


class Remote(Fetched):
    """An object at a URL, read through fsspec. `size` and `version` (its ETag or version
    id), when the caller knows them (a listing), are what the object must still be."""

    def __init__(self, url: str, size: int | None = None, version: str | None = None) -> None:
        super().__init__(shown_url(url))
        self.url = url
        self.size = size
        self.version = version

    def copy(self) -> int:
        try:
            return self._fetch()
        except SourceError:
            raise
        except Exception as error:  # the back ends raise their own kinds for the network
            said = failure_text(error).replace(self.url, self.name)  # no credentials
            raise SourceError(said) from None

    def _fetch(self) -> int:
        fs, path = file_system(self.url)
        size, version = self.size, self.version
        if size is None or version is None:  # not listed: the store says what is to come
            info = fs.info(path)
            if info.get("type", "file") != "file":
                raise SourceError(os.strerror(errno.EISDIR))
            size, version = info.get("size"), version_of(info)
            if self.version is not None and version != self.version:
                raise SourceError("it changed since it was listed")
        if size is not None and size > MAX_SIZE:
            raise SourceError(_too_large(size))
        with _memory_file() as fd:
            copied = _copy(fs, path, size, fd)
            if version is not None:  # a transfer of another version than the one asked
                fs.invalidate_cache(path)
                if version_of(fs.info(path)) != version:
                    raise SourceError("it changed while it was read")
            if size is not None and copied != size:
                raise SourceError(f"the transfer ended after {copied} of its {size} bytes")
            _seal(fd)
            return fd


def _copy(fs: Any, path: str, size: int | None, fd: int) -> int:
    """The object's bytes into `fd` (at most MAX_SIZE of them); how many came. One
    request where its size is known and the store takes ranged requests; a stream
    otherwise."""
    if size is not None and "http" not in fs.protocol:
        data = fs.cat_file(path)
        if len(data) > MAX_SIZE:
            raise SourceError(_too_large(len(data)))
        _write_all(fd, memoryview(data))
        return len(data)
    copied = 0
    # block_size 0: a stream, which a server that takes no ranged requests serves too
    with fs.open(path, "rb", block_size=0, cache_type="none") as remote:
        while chunk := remote.read(CHUNK):
            copied += len(chunk)
            if copied > MAX_SIZE:
                raise SourceError(_too_large(copied, at_least=True))
            _write_all(fd, memoryview(chunk))
    return copied


def source(name: Source, *, check: bool = True) -> FileName | Fetched:
    """`name` as the reader's pool takes it: a file name as it is (with `check`, ValueError
    for one with a NUL byte: a file's bytes where its name goes), anything else as a
    Fetched; TypeError for what is none of the four."""
    if isinstance(name, Fetched):
        return name
    if is_url(name):
        return Remote(name)  # type: ignore[arg-type]
    if isinstance(name, str | bytes | os.PathLike):
        if check:
            fs_name(name)
        return name
    if callable(getattr(name, "read", None)):
        return FileObject(name)
    try:
        return Buffer(name)
    except TypeError:
        raise TypeError(
            "a raw file is a file name, a binary file object, a buffer or a URL,"
            f" not {type(name).__name__}"
        ) from None


def copy_of(name: Fetched) -> int | str:
    """A sealed memory file of `name`'s bytes, or why there is none, in a line: what the
    reader's pool hands a reader for a source that is no local file."""
    try:
        return name.descriptor()
    except SourceError as error:
        return str(error)


# URLs, through fsspec (imported only for a URL: the storage extra).


def file_system(url: str) -> tuple[Any, str]:
    """The fsspec file system of `url` and the object's path in it, with time limits on
    its transfers."""
    try:
        import fsspec
    except ImportError:
        raise SourceError(
            "reading a URL needs fsspec and its back end: the storage extra,"
            " pip install 'zub_libraw[storage]'"
        ) from None
    protocol = url.split("://", 1)[0].lower()
    try:
        return fsspec.core.url_to_fs(url, **transfer_options(protocol))
    except (ImportError, ValueError) as error:
        raise SourceError(f"no back end reads {protocol}:// URLs here ({error})") from None


def transfer_options(protocol: str) -> dict[str, Any]:
    """The back end's options that bound how long a server may keep a transfer waiting
    (and how often a failed request is tried again): nothing about credentials."""
    if protocol in ("s3", "s3a"):
        retries = {"max_attempts": 2, "mode": "standard"}
        limits = {"connect_timeout": SILENCE, "read_timeout": SILENCE, "retries": retries}
        # The endpoint the environment names, said to s3fs as well, is part of what its
        # cache of file systems keys on: one made for another endpoint is not taken.
        endpoint = os.environ.get("AWS_ENDPOINT_URL_S3") or os.environ.get("AWS_ENDPOINT_URL")
        return {"config_kwargs": limits, **({"endpoint_url": endpoint} if endpoint else {})}
    if protocol in ("http", "https"):
        import aiohttp

        timeout = aiohttp.ClientTimeout(sock_connect=SILENCE, sock_read=SILENCE)
        return {"client_kwargs": {"timeout": timeout}}
    return {}


def version_of(info: dict[str, Any]) -> str | None:
    """The store's marker of an object's version: its version id where the store keeps
    versions, else its ETag; None when it gives neither."""
    for key in ("VersionId", "version_id", "ETag", "etag"):
        marker = info.get(key)
        if marker:
            return str(marker)
    return None


def failure_text(error: BaseException) -> str:
    """What a back end's exception says, in a line, with no credentials in it."""
    answered = next((status for status in map(_http_status, _causes(error)) if status), None)
    if answered is not None:  # what fsspec's HTTP back end says a missing file for
        code, said = answered
        why = HTTP_REASONS.get(code)
        return f"{os.strerror(why)} (HTTP {code} {said})" if why else f"HTTP {code} {said}"
    unreached = next((cause for cause in _causes(error) if _unreached(cause)), None)
    if unreached is not None:  # under what a back end calls a missing file
        error = unreached
    elif isinstance(error, FileNotFoundError):
        return os.strerror(errno.ENOENT)
    if isinstance(error, PermissionError):
        return os.strerror(errno.EACCES)
    said = " ".join(str(error).split()) or type(error).__name__
    for secret in _secrets():
        said = said.replace(secret, "***")
    return said[:300]


def _causes(error: BaseException) -> Iterator[BaseException]:
    seen: BaseException | None = error
    while seen is not None:
        yield seen
        seen = seen.__cause__ or seen.__context__


def _unreached(error: BaseException) -> bool:
    """Whether it says the server was not reached or did not answer in time."""
    kinds = (ConnectionError, TimeoutError)
    return isinstance(error, kinds) or type(error).__name__.endswith(
        ("ConnectorError", "ConnectionError", "ConnectTimeoutError", "ReadTimeoutError")
    )


def _http_status(error: BaseException) -> tuple[int, str] | None:
    """An HTTP error status a back end's exception carries, with its reason phrase."""
    status = getattr(error, "status", None)
    if isinstance(status, int) and 400 <= status < 600:
        return status, " ".join(str(getattr(error, "message", "")).split())[:100]
    return None


def _secrets() -> list[str]:
    """What the environment holds that must never be said."""
    names = ("AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN")
    return [value for value in map(os.environ.get, names) if value]


# Memory files.


@contextmanager
def _memory_file() -> Iterator[int]:
    """A new memory file that may be sealed; closed unless the block returns normally."""
    fd = os.memfd_create(MEMORY_FILE, os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    try:
        yield fd
    except BaseException:
        os.close(fd)
        raise


def _write_all(fd: int, data: memoryview) -> None:
    while data:
        data = data[os.write(fd, data) :]


def _seal(fd: int) -> None:
    fcntl.fcntl(fd, fcntl.F_ADD_SEALS, SEALS)
    os.lseek(fd, 0, os.SEEK_SET)


def _reopened(fd: int) -> int:
    """A descriptor of the file `fd` is of, with an offset of its own."""
    return os.open(b"/proc/self/fd/%d" % fd, os.O_RDONLY | os.O_CLOEXEC)


def _local_file(file: Any) -> int | None:
    """A descriptor of its own of the regular file `file` reads, if it reads one."""
    try:
        fd = _reopened(file.fileno())
    except (AttributeError, OSError, ValueError):
        return None
    if stat.S_ISREG(os.fstat(fd).st_mode):
        return fd
    os.close(fd)
    return None


def _position(file: Any) -> int | None:
    try:
        return file.tell() if file.seekable() else None
    except (AttributeError, OSError, ValueError):  # io.UnsupportedOperation is both
        return None


def _too_large(size: int, at_least: bool = False) -> str:
    more = "more than " if at_least else ""
    return f"{more}{size} bytes: larger than the {MAX_SIZE} a raw file may be here"
