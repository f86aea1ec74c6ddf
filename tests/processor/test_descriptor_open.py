"""The processor's open on a descriptor (what the reader program runs on a handed file):
LibRaw reads it through pread, so it finds what open_file finds on the name, leaves the
descriptor open and its offset where it was, and the guard of unpack refuses a file that
shrank behind it, as for a name.

Run through tests/processor/core_probe.cpp, a processor built from the module's
pybind11-free core.
"""

from __future__ import annotations

import os
import shutil
import socket

import pytest
from support import comparable, core_probe, every_sample

import zub_libraw

LIBRAW_IO_ERROR = -100009


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    return core_probe(tmp_path_factory)


def read(probe, path, descriptor: int | None = None) -> dict:
    """Everything a processor reads of `path`, opened by its name or by `descriptor`:
    codes, records, and the raw image where the file holds all of it (pixels past a cut
    file's end are undefined: LibRaw 0.20 leaves a cut ARW's as its memory held them)."""
    processor = probe.Processor()
    code = (
        processor.open_file(str(path))
        if descriptor is None
        else processor.open_descriptor(descriptor)
    )
    opened = {"open": code, "records": comparable(processor.records())}
    if opened["open"] == 0:
        opened["unpack"] = processor.unpack()
        opened["unpacked"] = comparable(processor.records())
        if processor.raw_data_end() <= path.stat().st_size:
            opened["image"] = processor.raw_image()
    return opened


@pytest.mark.parametrize("path", every_sample())
def test_descriptor_reads_what_the_name_reads(probe, path):
    by_name = read(probe, path)
    assert by_name["open"] == zub_libraw.LibRaw().open_file(str(path))  # the module's core
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.lseek(descriptor, 123, os.SEEK_SET)
        assert read(probe, path, descriptor) == by_name
        assert os.lseek(descriptor, 0, os.SEEK_CUR) == 123  # preads only, never closed
    finally:
        os.close(descriptor)


def test_one_processor_moves_between_names_and_descriptors(probe, dng16, dng8, tmp_path):
    """Each open replaces the last one's stream, whichever kind it was, and a failed open
    leaves nothing unpack could read."""
    (dng16, _), (dng8, _) = dng16, dng8
    processor = probe.Processor()
    with open(dng16, "rb") as first, open(dng8, "rb") as second:
        assert processor.open_descriptor(first.fileno()) == 0
        assert processor.open_file(str(dng8)) == 0
        assert processor.open_descriptor(second.fileno()) == 0
        assert processor.open_descriptor(first.fileno()) == 0
        assert processor.unpack() == 0
        fresh = probe.Processor()
        assert fresh.open_file(str(dng16)) == 0 and fresh.unpack() == 0
        assert comparable(processor.records()) == comparable(fresh.records())
        assert processor.raw_image() == fresh.raw_image()
        empty = tmp_path / "empty"
        empty.write_bytes(b"")
        with open(empty, "rb") as nothing:
            refused = processor.open_descriptor(nothing.fileno())
        assert refused == zub_libraw.LibRaw().open_file(str(empty)) != 0
        assert processor.unpack() != 0


def test_descriptors_libraw_is_not_given(probe, tmp_path):
    """Descriptors of what a name of the same kind is refused for get LIBRAW_IO_ERROR
    without LibRaw reading them: nothing waits on a pipe or a socket."""
    reading, writing = os.pipe()
    left, right = socket.socketpair()
    null = os.open(os.devnull, os.O_RDONLY)
    closed = os.open(os.devnull, os.O_RDONLY)
    os.close(closed)
    try:
        for descriptor in (reading, left.fileno(), null, closed, -1):
            assert probe.Processor().open_descriptor(descriptor) == LIBRAW_IO_ERROR, descriptor
    finally:
        for descriptor in (reading, writing, null):
            os.close(descriptor)
        left.close()
        right.close()
    folder = os.open(tmp_path, os.O_RDONLY)  # LibRaw's to answer, as for the name
    try:
        assert probe.Processor().open_descriptor(folder) == probe.Processor().open_file(
            str(tmp_path)
        )
    finally:
        os.close(folder)


@pytest.mark.parametrize("keep", [0.9, 0.5, 0.0])
def test_file_shrunk_behind_the_descriptor_is_refused_at_unpack(probe, dng16, tmp_path, keep):
    copy = tmp_path / "copy.dng"
    shutil.copyfile(dng16[0], copy)
    by_name, by_descriptor = probe.Processor(), probe.Processor()
    descriptor = os.open(copy, os.O_RDONLY)
    try:
        assert by_name.open_file(str(copy)) == 0
        assert by_descriptor.open_descriptor(descriptor) == 0
        before = by_descriptor.records()
        os.truncate(copy, int(copy.stat().st_size * keep))
        assert by_name.unpack() == by_descriptor.unpack() == LIBRAW_IO_ERROR
        assert comparable(by_descriptor.records()) == comparable(before)
        assert by_descriptor.raw_image() is None
    finally:
        os.close(descriptor)


def test_file_that_grew_behind_the_descriptor_still_unpacks(probe, dng16, tmp_path):
    copy = tmp_path / "copy.dng"
    shutil.copyfile(dng16[0], copy)
    processor = probe.Processor()
    with open(copy, "rb") as file:
        assert processor.open_descriptor(file.fileno()) == 0
        with open(copy, "ab") as more:
            more.write(b"\0" * 4096)
        assert processor.unpack() == 0


@pytest.mark.parametrize("keep", [0.5, 0.9])
def test_truncated_file_as_descriptor_reads_as_its_name(probe, dng16, tmp_path, keep):
    copy = tmp_path / "cut.dng"
    data = dng16[0].read_bytes()
    copy.write_bytes(data[: int(len(data) * keep)])
    by_name = read(probe, copy)
    with open(copy, "rb") as file:
        assert read(probe, copy, file.fileno()) == by_name
