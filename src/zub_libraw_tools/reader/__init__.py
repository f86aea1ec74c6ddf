"""Reading raw files out of process: no file can crash, hang or exhaust the program that reads it.

LibRaw runs in reader programs (`zub-reader`, a small C++ program confined before its
first file) that an `IsolatedReader` keeps alive and reuses from file to file. A reader
serves a fixed set of operations on the files it is handed (docs/reader.md,
"Operations"); what it answers is data, checked against the operation's layout before
a caller sees it. A reader that dies costs the file it was reading (`ReaderCrashed`),
one past its time limit is killed (`ReaderTimeout`), and an allocation past its memory
limit ends the read (`ReaderOutOfMemory`); the reader is replaced and the next call
works.

    with IsolatedReader() as reader:
        raw = reader.read("upload.dng", unpack=True, image=True)
        pixels = raw.image          # a NumPy array of the caller's own
        metadata = reader.ask("metadata", "upload.dng", unpack=False).value
"""

from zub_libraw_tools.reader import pool as _pool
from zub_libraw_tools.reader.errors import (
    ReaderCrashed,
    ReaderError,
    ReaderOutOfMemory,
    ReaderStartError,
    ReaderTimeout,
)
from zub_libraw_tools.reader.pool import (
    Answer,
    IsolatedReader,
    RawFile,
    answer_here,
    shared_reader,
)

#: Seconds a file may take in its reader: the slowest real file here unpacks in well
#: under one.
DEFAULT_TIMEOUT = _pool.DEFAULT_TIMEOUT
#: Bytes a reader may take beyond what it holds once started (4 GiB): LibRaw's own cap on
#: the raw data (max_raw_memory_mb, 2 GB) and what it allocates beside it.
DEFAULT_MEMORY_LIMIT = _pool.DEFAULT_MEMORY_LIMIT

__all__ = [
    "DEFAULT_MEMORY_LIMIT",
    "DEFAULT_TIMEOUT",
    "Answer",
    "IsolatedReader",
    "RawFile",
    "ReaderCrashed",
    "ReaderError",
    "ReaderOutOfMemory",
    "ReaderStartError",
    "ReaderTimeout",
    "answer_here",
    "shared_reader",
]
