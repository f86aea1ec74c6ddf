"""Open, unpack, export, release and copy cycles keep the live heap flat."""

from __future__ import annotations

import ctypes
import gc

import numpy as np

import zub_libraw

CYCLES = 2000
LIBRAW_INPUT_CLOSED = -7
WARM_UP = 100


class _Mallinfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def live_heap_bytes() -> int:
    """Bytes the process holds allocated through malloc (ASan's count when preloaded)."""
    process = ctypes.CDLL(None)
    if hasattr(process, "__sanitizer_get_current_allocated_bytes"):
        process.__sanitizer_get_current_allocated_bytes.restype = ctypes.c_size_t
        return process.__sanitizer_get_current_allocated_bytes()
    process.mallinfo2.restype = _Mallinfo2
    info = process.mallinfo2()
    return info.uordblks + info.hblkhd


def cycle(processor, path, spare) -> None:
    assert processor.open_file(path) == 0 and processor.unpack() == 0
    view = memoryview(processor.imgdata.rawdata)
    array = np.asarray(processor.imgdata.rawdata)
    assert array[0, 1] == view[0, 1]
    view.release()
    del array
    spare.imgdata = processor.imgdata
    processor.imgdata = spare.imgdata
    free = zub_libraw.libraw_data_t()
    free.rawdata = processor.imgdata.rawdata
    processor.imgdata.sizes = free.sizes


def heap_growth(action, cycles: int) -> int:
    for _ in range(WARM_UP):
        action()
    gc.collect()
    before = live_heap_bytes()
    for _ in range(cycles):
        action()
    gc.collect()
    return live_heap_bytes() - before


def test_cycles_leave_the_heap_flat(dng16):
    processor, spare = zub_libraw.LibRaw(), zub_libraw.LibRaw()
    growth = heap_growth(lambda: cycle(processor, str(dng16[0]), spare), CYCLES)
    # One leaked raw buffer per cycle would add CYCLES * raw_buffer bytes.
    assert growth < CYCLES * dng16[1].nbytes // 20, (
        f"heap grew by {growth} bytes over {CYCLES} cycles"
    )


def test_processors_are_freed_with_their_last_view(dng16):
    def make_and_drop():
        processor = zub_libraw.LibRaw()
        assert processor.open_file(str(dng16[0])) == 0 and processor.unpack() == 0
        sizes = processor.imgdata.rawdata.sizes
        exported = memoryview(processor.imgdata.rawdata)
        del processor
        assert sizes.raw_width == exported.shape[1]

    growth = heap_growth(make_and_drop, CYCLES // 2)
    assert growth < CYCLES // 2 * dng16[1].nbytes // 20, f"heap grew by {growth} bytes"


def test_failed_open_keeps_no_pointer_to_the_stream_libraw_deleted(dng16, tmp_path):
    # LibRaw deletes the stream of a file it cannot identify but keeps pointing at it;
    # once the record of an opened processor is copied in, unpack would reach it.
    unsupported = tmp_path / "zeros.bin"
    unsupported.write_bytes(bytes(70000))
    opened = zub_libraw.LibRaw()
    assert opened.open_file(str(dng16[0])) == 0
    processor = zub_libraw.LibRaw()
    assert processor.open_file(str(dng16[0])) == 0
    assert processor.open_file(str(unsupported)) == zub_libraw.LibRaw_errors.LIBRAW_FILE_UNSUPPORTED
    processor.imgdata = opened.imgdata
    assert processor.unpack() == LIBRAW_INPUT_CLOSED
