"""Reading raw files out of process: no file can crash, hang or exhaust the program that reads it.

LibRaw runs in reader processes that an `IsolatedReader` keeps alive and reuses from
file to file. A reader that dies costs the file it was reading (`ReaderCrashed`), one
past its time limit is killed (`ReaderTimeout`), and an allocation past its memory
limit ends the read (`ReaderOutOfMemory`); the reader is replaced and the next call
works. Records come back as plain data that cannot run code (see `protocol`); the raw image
comes back in a memory file that the calling side creates and seals, so a killed
reader leaves nothing behind and no reader can touch the caller's mappings.

    with IsolatedReader() as reader:
        raw = reader.read("upload.dng", unpack=True, image=True)
        pixels = raw.image          # a NumPy array, released with the array
"""

from zub_libraw_tools.reader import pool as _pool
from zub_libraw_tools.reader.errors import (
    ReaderCrashed,
    ReaderError,
    ReaderOutOfMemory,
    ReaderStartError,
    ReaderTimeout,
)
from zub_libraw_tools.reader.pool import IsolatedReader, Outcome, RawFile
from zub_libraw_tools.reader.protocol import ReaderFile, crossing
from zub_libraw_tools.reader.server import read_raw, records

#: Seconds a file may take in its reader: the slowest real file here unpacks in well
#: under one.
DEFAULT_TIMEOUT = _pool.DEFAULT_TIMEOUT
#: Bytes a reader may take beyond what it holds once started (4 GiB): LibRaw's own cap on
#: the raw data (max_raw_memory_mb, 2 GB) and what it allocates beside it.
DEFAULT_MEMORY_LIMIT = _pool.DEFAULT_MEMORY_LIMIT

__all__ = [
    "DEFAULT_MEMORY_LIMIT",
    "DEFAULT_TIMEOUT",
    "IsolatedReader",
    "Outcome",
    "RawFile",
    "ReaderCrashed",
    "ReaderError",
    "ReaderFile",
    "ReaderOutOfMemory",
    "ReaderStartError",
    "ReaderTimeout",
    "crossing",
    "read_raw",
    "records",
]
