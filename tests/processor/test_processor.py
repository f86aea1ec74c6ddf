"""The LibRaw processor: construction, open_file, unpack, COLOR and imgdata."""

import ctypes
import os
import pathlib
import shutil
import socket
import subprocess
import sys

import numpy as np
import pytest
from support import MEMORY_ERRORS, UNINITIALISED, memcheck

import zub_libraw
from zub_libraw import LibRaw, LibRaw_errors

RGGB = [[0, 1], [3, 2]]
LIBRAW_IO_ERROR = -100009  # LibRaw_errors holds no member for it


def test_construction_takes_no_arguments():
    assert isinstance(LibRaw(), LibRaw)
    with pytest.raises(TypeError):
        LibRaw(0)


@pytest.mark.parametrize(
    "convert",
    [str, lambda p: str(p).encode(), lambda p: bytearray(str(p).encode())],
    ids=["str", "bytes", "bytearray"],
)
def test_open_file_accepts_text_and_bytes(dng16, convert):
    assert LibRaw().open_file(convert(dng16[0])) == LibRaw_errors.LIBRAW_SUCCESS


@pytest.mark.parametrize(
    "name", [None, 5, "surrogate \udcff"], ids=["None", "int", "lone-surrogate"]
)
def test_open_file_refuses_what_does_not_convert(name):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        LibRaw().open_file(name)


def test_open_file_refuses_path_objects(dng16):
    with pytest.raises(TypeError):
        LibRaw().open_file(dng16[0])


def test_open_file_reports_failures_as_integers(tmp_path):
    (tmp_path / "text.txt").write_text("not a raw file " * 100)
    unsupported = LibRaw().open_file(str(tmp_path / "text.txt"))
    assert type(unsupported) is int and unsupported == LibRaw_errors.LIBRAW_FILE_UNSUPPORTED


def missing_names(directory: pathlib.Path) -> list[str]:
    """Names stat() fails on: missing, a dangling link, below a file, a loop of links."""
    (directory / "file").write_bytes(b"x")
    (directory / "dangling").symlink_to(directory / "nowhere")
    (directory / "loop").symlink_to(directory / "loop")
    names = ["missing.dng", "dangling", "file/below", "loop"]
    return [str(directory / name) for name in names]


def leave_big_numbers_in_freed_memory() -> None:
    """Frees blocks of every small size filled with 0x7f bytes, so what malloc hands out
    next holds them: read as a size, each is far above LibRaw's limits."""
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.free.argtypes = [ctypes.c_void_p]
    sizes = range(24, 1024, 8)
    blocks = [libc.malloc(size) for size in sizes]
    for size, block in zip(sizes, blocks, strict=True):
        ctypes.memset(block, 0x7F, size)
    for block in blocks:
        libc.free(block)


def test_names_that_do_not_exist_get_an_io_error_every_time(opened, tmp_path):
    # LibRaw 0.22 would compare the size it never measured with its limits first, and
    # answer LIBRAW_TOO_BIG or LIBRAW_IO_ERROR by leftover memory; 0.20 answers the latter.
    processor = opened()
    for name in missing_names(tmp_path):
        for _ in range(5):
            leave_big_numbers_in_freed_memory()
            assert processor.open_file(name) == LIBRAW_IO_ERROR
    # Nothing was opened, so the processor keeps the file it had.
    assert processor.imgdata.idata.make == "Zub"


@pytest.mark.skipif(
    not shutil.which("valgrind") or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs valgrind, and a process without the sanitizer runtime",
)
def test_names_that_do_not_exist_leave_libraw_no_uninitialised_read(tmp_path):
    child = (
        "import sys\nfrom zub_libraw import LibRaw\n"
        "results = {LibRaw().open_file(name) for name in sys.argv[1:]}\n"
        f"assert results == {{{LIBRAW_IO_ERROR}}}, results\n"
    )
    assert memcheck(child, *missing_names(tmp_path), kinds=MEMORY_ERRORS + UNINITIALISED) == []


def test_non_utf8_file_name_opens_only_as_bytes(dng16, tmp_path):
    name = bytes(tmp_path) + b"/raw\xff.dng"
    with open(name, "wb") as target:
        target.write(dng16[0].read_bytes())
    assert LibRaw().open_file(name) == 0
    assert LibRaw().open_file(name.decode(errors="replace")) != 0


@pytest.mark.parametrize("convert", [str, lambda p: str(p).encode()], ids=["str", "bytes"])
def test_name_with_nul_is_refused_before_libraw_sees_it(opened, dng16, convert):
    # LibRaw would open the part before the NUL, fooling a suffix check on the whole name.
    processor = opened()
    with pytest.raises(ValueError, match="^embedded null byte$"):
        processor.open_file(convert(f"{dng16[0]}\0.txt"))
    assert processor.imgdata.idata.make == "Zub"
    assert np.array_equal(np.asarray(processor.imgdata.rawdata), dng16[1])  # still the file it had


def fifo(directory: pathlib.Path) -> pathlib.Path:
    os.mkfifo(directory / "fifo")
    return directory / "fifo"


def unix_socket(directory: pathlib.Path) -> pathlib.Path:
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(directory / "socket"))  # the name outlives the socket
    return directory / "socket"


# Names LibRaw must not open: a FIFO without a writer blocks open() with the
# interpreter lock held, and LibRaw seeks in what it reads anyway.
NOT_REGULAR_FILES = {
    "fifo": fifo,
    "socket": unix_socket,
    "character device": lambda directory: pathlib.Path("/dev/zero"),
}

NAME_FORMS = {
    "str": "name",
    "bytes": "os.fsencode(name)",
    "bytearray": "bytearray(os.fsencode(name))",
}


@pytest.mark.parametrize("form", NAME_FORMS.values(), ids=NAME_FORMS.keys())
@pytest.mark.parametrize("make", NOT_REGULAR_FILES.values(), ids=NOT_REGULAR_FILES.keys())
def test_fifos_sockets_and_character_devices_are_refused_at_once(dng16, tmp_path, make, form):
    child = f"""
import os, sys
import numpy as np
from zub_libraw import LibRaw
path, name = sys.argv[1:]
p = LibRaw(); assert p.open_file(path) == 0 and p.unpack() == 0
before = (p.imgdata.idata.make, p.imgdata.idata.model, np.array(p.imgdata.rawdata))
result = p.open_file({form})
after = (p.imgdata.idata.make, p.imgdata.idata.model, np.asarray(p.imgdata.rawdata))
print(result, before[:2] == after[:2] and np.array_equal(before[2], after[2]))
"""
    name = make(tmp_path)
    result = subprocess.run(
        [sys.executable, "-c", child, str(dng16[0]), str(name)],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [str(LIBRAW_IO_ERROR), "True"]


def readable_block_device(directory: pathlib.Path) -> pathlib.Path:
    devices = pathlib.Path("/dev").iterdir()
    found = next((d for d in devices if d.is_block_device() and os.access(d, os.R_OK)), None)
    if found is None:
        pytest.skip("no readable block device")
    return found


@pytest.mark.parametrize(
    "name", [lambda directory: directory, readable_block_device], ids=["directory", "block device"]
)
def test_directories_and_block_devices_are_libraws_to_refuse(opened, tmp_path, name):
    # LibRaw opens them, finds no raw file and resets the processor, as before.
    processor = opened()
    assert processor.open_file(str(name(tmp_path))) == LIBRAW_IO_ERROR
    assert processor.imgdata.idata.make == ""


def test_unpack_before_open_returns_an_error_code():
    result = LibRaw().unpack()
    assert type(result) is int and result != 0


@pytest.mark.parametrize(
    "call",
    [
        lambda: LibRaw.open_file(None, "x"),
        lambda: LibRaw.unpack(None),
        lambda: LibRaw.COLOR(None, 0, 0),
    ],
    ids=["open_file", "unpack", "COLOR"],
)
def test_methods_refuse_none_as_the_instance(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


def test_methods_take_no_keywords():
    with pytest.raises(TypeError):
        LibRaw().open_file(arg0="x")


def test_color_follows_the_filter_pattern(opened):
    processor = opened()
    assert [[processor.COLOR(r, c) for c in range(2)] for r in range(2)] == RGGB
    assert processor.COLOR(True, 0) == processor.COLOR(1, 0)
    assert LibRaw().COLOR(0, 0) == 6  # no filters: LibRaw's "all colours"


@pytest.mark.parametrize("row", [1.0, 2**31, -(2**31) - 1, "0"])
def test_color_refuses_non_int32_rows(row):
    with pytest.raises(TypeError):
        LibRaw().COLOR(row, 0)


def test_imgdata_is_one_view_that_keeps_the_processor_alive(opened):
    processor = opened()
    data = processor.imgdata
    assert processor.imgdata is data
    idata = data.idata
    del processor, data
    assert idata.make == "Zub"


@pytest.mark.parametrize("value", [None, 5, zub_libraw.RawImageSizes()])
def test_imgdata_refuses_other_values(opened, value):
    processor = opened()
    with pytest.raises(TypeError):
        processor.imgdata = value
    assert processor.imgdata.idata.make == "Zub"


def test_imgdata_assignment_copies_values(opened):
    source = opened()
    target = LibRaw()
    target.imgdata = source.imgdata
    assert (target.imgdata.idata.model, target.imgdata.sizes.raw_width) == ("Fixture One", 64)
    fresh = zub_libraw.libraw_data_t()
    target.imgdata = fresh
    assert target.imgdata.idata.model == ""
    source.imgdata = source.imgdata
    assert np.asarray(source.imgdata.rawdata).shape == (40, 64)


# Before the copy rule, each of these freed one raw buffer twice and aborted the process.
COPY_SEQUENCES = {
    "copy between processors, delete both": """
a = opened(); b = LibRaw(); b.imgdata = a.imgdata
del a, b
""",
    "copy into a fresh processor, delete it, reopen the first": """
a = opened(); b = LibRaw(); b.imgdata = a.imgdata
del b
assert a.open_file(path) == 0 and a.unpack() == 0
""",
    "copy between two unpacked processors, reopen both": """
a = opened(); b = opened(); b.imgdata = a.imgdata; a.imgdata = b.imgdata
assert a.open_file(path) == 0 and b.open_file(path) == 0
del a, b
""",
    "nested rawdata copied between processors": """
a = opened(); b = opened(); b.imgdata.rawdata = a.imgdata.rawdata
del a
assert b.open_file(path) == 0 and b.unpack() == 0
""",
}


@pytest.mark.parametrize("sequence", COPY_SEQUENCES.values(), ids=COPY_SEQUENCES.keys())
def test_record_copies_never_share_raw_buffers(dng16, sequence):
    prologue = f"""
from zub_libraw import LibRaw
path = {str(dng16[0])!r}
def opened():
    p = LibRaw(); assert p.open_file(path) == 0 and p.unpack() == 0
    return p
"""
    result = subprocess.run(
        [sys.executable, "-c", prologue + sequence + "\nprint('survived')"],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "survived"


class TestExportGuard:
    """LibRaw frees the raw image on open_file and unpack: refused while it is exported."""

    @pytest.mark.parametrize("export", [memoryview, np.asarray], ids=["memoryview", "numpy"])
    def test_open_and_unpack_refused_while_exported(self, opened, dng16, export):
        processor = opened()
        exported = export(processor.imgdata.rawdata)
        for call in (lambda: processor.open_file(str(dng16[0])), processor.unpack):
            with pytest.raises(BufferError, match="release .* or copy it"):
                call()
        assert np.array_equal(np.asarray(exported), dng16[1])
        assert opened().open_file(str(dng16[0])) == 0  # other processors are unaffected
        del exported
        assert processor.open_file(str(dng16[0])) == 0 and processor.unpack() == 0

    def test_every_export_counts(self, opened, dng16):
        processor = opened()
        first, second = memoryview(processor.imgdata.rawdata), np.asarray(processor.imgdata.rawdata)
        first.release()
        with pytest.raises(BufferError):
            processor.unpack()
        del second
        assert processor.open_file(str(dng16[0])) == 0

    def test_copies_and_empty_buffers_do_not_block(self, opened):
        processor = opened()
        copy = np.array(processor.imgdata.rawdata)
        fresh = LibRaw()
        empty = memoryview(fresh.imgdata.rawdata)
        assert type(processor.unpack()) is int  # LibRaw answers; no export stands in the way
        assert fresh.unpack() != 0
        assert copy.shape == (40, 64) and empty.nbytes == 0
