"""What crosses a reader's channel, and the bounds the caller holds a reader to.

Requests (caller to reader) are pickles: the caller is trusted. Replies (reader to
caller) are MessagePack, which builds nothing but plain values: a reader taken over by
its file can send any bytes, and those bytes can make a reply fail, never run code or
choose what the caller imports. Every frame is a 4-byte length, then its bytes.

A reply holds None, bools, ints, floats, str, bytes, lists, tuples, dicts, NumPy arrays,
the record types registered with `crossing` (Text, CaptureTime, ...) and exceptions of
the fixed table below. Arrays of at least SHARED_FROM bytes come in memory files the
caller creates and seals; smaller ones inline. NumPy is imported on either side only
once an array crosses (a read of metadata needs none).
"""

from __future__ import annotations

import builtins
import dataclasses
import os
import pickle
import struct
import sys
from collections import deque
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import msgpack

from zub_libraw_tools.core import CaptureTime, FileName, LibRawFailure, Text, decode_text

if TYPE_CHECKING:
    import numpy as np

HEADER = struct.Struct("<I")
#: The largest reply a caller takes: records are kilobytes, a call's value may hold a
#: camera's preview JPEG (tens of MB); bigger data crosses as arrays in memory files.
MAX_REPLY = 64 << 20
#: The most of a reader's stderr the caller reads back (its tail) after the reader died.
MAX_STDERR = 64 << 10
#: Memory files one item may ask for.
MAX_SHARED = 16
#: Arrays from this size on cross in a memory file, smaller ones inline.
SHARED_FROM = 64 << 10
SHARED_DTYPES = frozenset({"|u1", "<u2", "<f4"})
INLINE_DTYPES = frozenset(
    {"|b1", "|i1", "|u1", "<i2", "<u2", "<i4", "<u4", "<i8", "<u8", "<f4", "<f8"}
)
MAX_DIMENSIONS = 3
PLAIN: tuple[type[Any], ...] = (bool, int, float, str, bytes, tuple, list, dict)

# The messages of a reader, each a MessagePack list starting with its kind.
READY = 0  # [READY]: started, waiting for requests
MEMORY = 1  # [MEMORY, size]: asks for a memory file of `size` bytes for the item
VALUE = 2  # [VALUE, value, warnings, clock]
RAISED = 3  # [RAISED, error, warnings, clock]
NO_MEMORY = 4  # [NO_MEMORY, warnings, clock]: an allocation failed
ENDS_ITEM = frozenset({VALUE, RAISED, NO_MEMORY})

# MessagePack extension types.
TUPLE, ARRAY, SHARED, RECORD, ERROR, TEXT = 1, 2, 3, 4, 5, 6

# The names of a descriptor as a reader opens it; REFUSED is one nothing opens, for a
# file the caller could not open (LibRaw refuses it with LIBRAW_IO_ERROR, as it would
# refuse the name).
REFUSED = b"/proc/self/fd/-1"


def handed_name(fd: int) -> bytes:
    return b"/proc/self/fd/%d" % fd


# Requests: (RUN, function, arguments, descriptors sent with it) or (GRANT,) with the
# memory file a MEMORY asked for.
RUN, GRANT = "run", "grant"


class ProtocolError(Exception):
    """A reply that does not decode, is too large, or is not what the request expects."""


# Requests.


def request(value: object) -> bytes:
    data = pickle.dumps(value, pickle.HIGHEST_PROTOCOL)
    return HEADER.pack(len(data)) + data


@dataclasses.dataclass(frozen=True)
class ReaderFile:
    """A file to hand a function run in a reader: an argument of `call` or `map`.

    The caller opens it (regular files only) and hands the reader its descriptor; the
    function gets the name the reader opens it by, as bytes. A file the caller cannot
    open reaches the function as a name nothing opens, and its reason as a warning.
    """

    name: FileName


@dataclasses.dataclass(frozen=True)
class Handed:
    """A ReaderFile in a request: the `slot`-th descriptor sent with it (-1: refused)."""

    slot: int
    name: bytes


class Frames:
    """Whole frames out of a byte stream, each at most `bound` bytes (None: no bound)."""

    def __init__(self, bound: int | None) -> None:
        self.bound = bound
        self.buffer = bytearray()
        self.frames: deque[bytes] = deque()

    def feed(self, data: bytes) -> None:
        """Raises ProtocolError as soon as a frame declares more than the bound."""
        self.buffer += data
        start = 0
        while len(self.buffer) - start >= HEADER.size:
            (length,) = HEADER.unpack_from(self.buffer, start)
            if self.bound is not None and length > self.bound:
                raise ProtocolError(f"a reply of {length} bytes, above the bound of {self.bound}")
            end = start + HEADER.size + length
            if len(self.buffer) < end:
                break
            self.frames.append(bytes(self.buffer[start + HEADER.size : end]))
            start = end
        del self.buffer[:start]


# Record types and exceptions that cross.

_RECORDS: dict[str, type] = {}
_ERRORS: dict[str, type[BaseException]] = {
    cls.__name__: cls
    for cls in (
        ArithmeticError,
        AssertionError,
        AttributeError,
        EOFError,
        ImportError,
        IndexError,
        KeyError,
        LookupError,
        NotImplementedError,
        OSError,
        OverflowError,
        RecursionError,
        RuntimeError,
        TypeError,
        UnicodeError,
        ValueError,
        ZeroDivisionError,
    )
}
_BY_TYPE: dict[type, str] = {}


def crossing(cls: type[Any]) -> type[Any]:
    """Lets instances of a NamedTuple, frozen dataclass or exception class cross back from
    a reader. A record crosses as its fields, an exception as its constructor's
    arguments (`__reduce__`) or, for ReaderError's kinds, its fields."""
    name = f"{cls.__module__}.{cls.__qualname__}"
    if issubclass(cls, BaseException):
        _ERRORS[name] = cls
    else:
        _RECORDS[name] = cls
    _BY_TYPE[cls] = name
    return cls


_BY_TYPE.update({cls: name for name, cls in _ERRORS.items()})
for _cls in (CaptureTime, LibRawFailure):
    crossing(_cls)


# Replies: the reader's side.


class Encoder:
    """A reader's replies; `share(size)` asks the caller for a memory file and returns it."""

    def __init__(self, share: Callable[[int], int]) -> None:
        self.share = share
        self.shared = 0
        # One packer per level of nesting: a packer is busy while its `default` runs.
        self.packers: list[msgpack.Packer] = []
        self.depth = 0

    def pack(self, message: list[Any]) -> bytes:
        self.shared = 0
        data = self._packed(message)
        if len(data) > MAX_REPLY:
            raise ValueError(f"a reply of {len(data)} bytes, above the bound of {MAX_REPLY}")
        return HEADER.pack(len(data)) + data

    def _packed(self, value: Any) -> bytes:
        if self.depth == len(self.packers):
            self.packers.append(
                msgpack.Packer(default=self._default, use_bin_type=True, strict_types=True)
            )
        self.depth += 1
        try:
            return self.packers[self.depth - 1].pack(value)
        finally:
            self.depth -= 1

    def _default(self, value: Any) -> Any:
        kind = type(value)
        if kind is Text:
            return msgpack.ExtType(TEXT, value.raw)
        if kind is tuple:
            return msgpack.ExtType(TUPLE, self._packed(list(value)))
        numpy = sys.modules.get("numpy")  # none of its values without it loaded
        if numpy is not None and isinstance(value, numpy.ndarray):
            return self._array(value)
        if numpy is not None and isinstance(value, numpy.generic):
            return value.item()
        if isinstance(value, BaseException):
            return msgpack.ExtType(ERROR, self._packed(error_fields(value)))
        name = _BY_TYPE.get(kind)
        if name is not None:
            if dataclasses.is_dataclass(value):
                fields = [getattr(value, field.name) for field in dataclasses.fields(value)]
            else:
                fields = list(value)
            return msgpack.ExtType(RECORD, self._packed([name, fields]))
        for plain in PLAIN:  # enums and the like
            if isinstance(value, plain):
                return plain(value)
        raise TypeError(f"a {kind.__name__} cannot cross back from a reader")

    def _array(self, value: np.ndarray) -> msgpack.ExtType:
        import numpy as np

        array = np.ascontiguousarray(value)
        if array.dtype.byteorder == ">":
            array = array.astype(array.dtype.newbyteorder("<"))
        dtype, shape = array.dtype.str, list(array.shape)
        if array.nbytes >= SHARED_FROM and dtype in SHARED_DTYPES:
            fd = self.share(array.nbytes)
            try:
                data = memoryview(array.data).cast("B")
                written = 0
                while written < len(data):
                    written += os.pwrite(fd, data[written:], written)
            finally:
                os.close(fd)
            self.shared += 1
            return msgpack.ExtType(SHARED, self._packed([self.shared - 1, dtype, shape]))
        return msgpack.ExtType(ARRAY, self._packed([dtype, shape, array.tobytes()]))


def error_fields(error: BaseException) -> list[Any]:
    """[kind, arguments, fields] of an exception, by the nearest class that crosses;
    one that none covers crosses as a RuntimeError saying what it was."""
    from zub_libraw_tools.reader.errors import ReaderError

    kind = next((cls for cls in type(error).__mro__ if cls in _BY_TYPE), None)
    if kind is None or kind is Exception:
        return ["RuntimeError", [f"{type(error).__name__}: {error}"], None]
    if isinstance(error, ReaderError):
        return [_BY_TYPE[kind], list(error.args), dict(vars(error))]
    if kind is type(error):
        reduced = error.__reduce__()
        return [_BY_TYPE[kind], list(reduced[1]), None]
    return [_BY_TYPE[kind], list(error.args), None]


# Replies: the caller's side.


def message(data: bytes, shared: list[tuple[int, int]] | None = None) -> list[Any]:
    """One reply decoded: a list starting with its kind. `shared` holds the memory files
    (descriptor, size) granted for the item, which SHARED arrays are mapped from."""
    try:
        decoded = msgpack.unpackb(
            data, use_list=True, raw=False, strict_map_key=True, ext_hook=_Decoder(shared)
        )
    except ProtocolError:
        raise
    except Exception as error:  # anything the bytes can make MessagePack or a record raise
        raise ProtocolError(f"a reply that does not decode ({type(error).__name__})") from None
    if not isinstance(decoded, list) or not decoded or type(decoded[0]) is not int:
        raise ProtocolError("a reply that is no message")
    return decoded


class _Decoder:
    def __init__(self, shared: list[tuple[int, int]] | None) -> None:
        self.shared = shared

    def __call__(self, code: int, data: bytes) -> Any:
        if code == TEXT:
            return decode_text(data)
        fields = msgpack.unpackb(data, use_list=True, raw=False, strict_map_key=True, ext_hook=self)
        if code == TUPLE:
            return tuple(fields)
        if code == ARRAY:
            import numpy as np

            dtype, shape, raw = fields
            array = np.frombuffer(raw, _dtype(dtype, INLINE_DTYPES), _count(shape))
            return array.reshape(shape)
        if code == SHARED:
            return self._shared(*fields)
        if code == RECORD:
            name, values = fields
            cls = _RECORDS.get(name)
            if cls is None or type(values) is not list:
                raise ProtocolError(f"a record of a kind that does not cross ({name!r:.80})")
            if dataclasses.is_dataclass(cls):
                return cls(
                    **dict(zip([f.name for f in dataclasses.fields(cls)], values, strict=True))
                )
            return cls(*values)
        if code == ERROR:
            return _error(*fields)
        raise ProtocolError(f"an unknown extension type {code}")

    def _shared(self, index: int, dtype: str, shape: list[int]) -> np.ndarray:
        import mmap

        import numpy as np

        if self.shared is None or type(index) is not int or not 0 <= index < len(self.shared):
            raise ProtocolError("an array in a memory file that was not granted")
        fd, size = self.shared[index]
        count = _count(shape)
        kind = _dtype(dtype, SHARED_DTYPES)
        if count * kind.itemsize > size:
            raise ProtocolError(f"an array of shape {shape} in a memory file of {size} bytes")
        if count == 0:
            return np.empty(shape, kind)
        memory = mmap.mmap(fd, size, flags=mmap.MAP_SHARED | mmap.MAP_POPULATE, prot=mmap.PROT_READ)
        return np.frombuffer(memory, kind, count).reshape(shape)


def _dtype(name: object, allowed: frozenset[str]) -> np.dtype[Any]:
    import numpy as np

    if type(name) is not str or name not in allowed:
        raise ProtocolError(f"an array of a type that does not cross ({name!r:.20})")
    return np.dtype(name)


def _count(shape: object) -> int:
    if type(shape) is not list or len(shape) > MAX_DIMENSIONS:
        raise ProtocolError(f"an array of shape {shape!r:.40}")
    count = 1
    for side in shape:
        if type(side) is not int or side < 0:
            raise ProtocolError(f"an array of shape {shape!r:.40}")
        count *= side
    return count


def _error(name: object, arguments: object, fields: object) -> BaseException:
    from zub_libraw_tools.reader.errors import ReaderError

    cls = _ERRORS.get(name) if isinstance(name, str) else None
    if cls is None or type(arguments) is not list:
        raise ProtocolError(f"an exception of a kind that does not cross ({name!r:.80})")
    if issubclass(cls, ReaderError):
        if type(fields) is not dict:
            raise ProtocolError("a reader error without its fields")
        error = Exception.__new__(cls)
        error.args = tuple(arguments)
        error.__dict__.update(fields)
        return error
    if cls.__module__ == builtins.__name__:
        arguments = [a for a in arguments if isinstance(a, (str, int, float))]
    return cls(*arguments)
