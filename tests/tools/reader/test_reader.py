"""The isolated reader: files that crash, hang or exhaust a reader cost only themselves."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from reader_support import (
    declared_big,
    hanging,
    holdings,
)
from support import METADATA, rawsample

import zub_libraw
from zub_libraw_tools.dng import write_dng
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.reader import (
    IsolatedReader,
    ReaderCrashed,
    ReaderOutOfMemory,
    ReaderTimeout,
)
from zub_libraw_tools.text import Text

LIMIT = 512 << 20


@pytest.fixture(scope="module")
def reader():
    with IsolatedReader(processes=2, timeout=30) as shared:
        yield shared


def full_colour_table(processor) -> np.ndarray:
    return np.array([[processor.COLOR(r, c) for c in range(48)] for r in range(48)], np.int8)


def property_names(cls) -> set[str]:
    return {name for name, value in vars(cls).items() if isinstance(value, property)}


@pytest.mark.parametrize(
    "fixture, sample",
    [
        ("dng16", None),
        ("xtrans", None),
        (None, "fujifilm_s5pro_stripped.raf"),
        (None, "fujifilm_xh1_linear_lossy.dng"),
    ],
    ids=["bayer", "xtrans", "fuji-rotated", "linear"],
)
def test_read_gives_what_the_processor_shows(request, reader, fixture, sample):
    path = request.getfixturevalue(fixture)[0] if fixture else rawsample(sample)
    raw = reader.read(path, unpack=True, image=True)
    processor = zub_libraw.LibRaw()
    assert processor.open_file(os.fsencode(path)) == 0
    np.testing.assert_array_equal(raw.colours, full_colour_table(processor))
    assert (raw.open_code, raw.unpack_code, raw.name) == (0, processor.unpack(), os.fsencode(path))
    data = processor.imgdata
    for name, record in raw.records.items():
        assert set(record) == property_names(type(getattr(data, name)))
    if raw.unpack_code != 0:  # the stripped Fuji: its records after open_file stay
        assert raw.unpacked is None and raw.image is None
        return
    try:
        expected = np.asarray(memoryview(data.rawdata))
    except BufferError:  # a linear DNG: LibRaw holds no raw image, only its colour one
        assert raw.image is None
    else:
        assert raw.image.shape == expected.shape and raw.image.dtype == expected.dtype
        np.testing.assert_array_equal(raw.image, expected)
    assert raw.unpacked["color"]["maximum"] == data.color.maximum
    np.testing.assert_array_equal(raw.unpacked["color"]["cam_mul"], data.color.cam_mul)
    assert raw.unpacked["color"]["dng_levels"]["baseline_exposure"] == pytest.approx(
        data.color.dng_levels.baseline_exposure
    )


def test_texts_keep_their_bytes_and_times_read_in_utc(reader, tmp_path, monkeypatch):
    path = write_dng(
        tmp_path / "latin1.dng",
        np.zeros((32, 32), np.uint16),
        artist=b"M\xfcller",
        **{key: value for key, value in METADATA.items() if key != "artist"},
    )
    monkeypatch.setenv("TZ", "America/Los_Angeles")  # the caller's zone: its readers ignore it
    time.tzset()
    try:
        other = reader.read(path).records["other"]
        assert os.environ["TZ"] == "America/Los_Angeles"
    finally:
        monkeypatch.undo()
        time.tzset()
    assert other["artist"] == Text("[not UTF-8] M\\xfcller", b"M\xfcller", False)
    assert other["desc"] == Text(METADATA["description"], METADATA["description"].encode(), True)
    assert other["timestamp"].shown == METADATA["datetime"]


def test_libraws_lines_come_back_per_item_not_on_the_callers(reader, capfd, dng16):
    nef = rawsample("nikon_d70_stripped.nef")
    raw = reader.read(nef, unpack=True, check=True)
    assert raw.warnings == (f"{nef}: data corrupted at 1378",)
    assert reader.read(dng16[0], unpack=True).warnings == ()  # the next item starts clean
    assert capfd.readouterr().err == ""


def test_open_and_unpack_failures(reader, tmp_path, dng16):
    text = tmp_path / "notes.txt"
    text.write_text("not a raw file\n" * 100)
    with pytest.raises(LibRawFailure) as refused:
        reader.read(text, unpack=True)
    assert (refused.value.call, refused.value.code, refused.value.file) == (
        "open_file",
        -2,
        str(text),
    )
    cut = tmp_path / "cut.dng"
    cut.write_bytes(dng16[0].read_bytes()[:1200])  # the directory stays, the pixels go
    raw = reader.read(cut, unpack=True, image=True)
    assert raw.open_code == 0 and raw.unpack_code not in (0, None)
    assert raw.records is not None and raw.unpacked is None and raw.image is None
    with pytest.raises(LibRawFailure) as failed:
        reader.read(cut, unpack=True, check=True)
    assert failed.value.call == "unpack" and failed.value.code == raw.unpack_code


def test_the_raw_image_needs_unpack(reader):
    with pytest.raises(ValueError, match="needs unpack"):
        reader.read("x.dng", image=True)


# What breaks a reader, through read and through ask_many.


@pytest.fixture
def breaking(request, tmp_path, crashing_dng, dng16, fault_shim):
    """(file, reader options, environment, the error expected) for one way of breaking."""
    kind = request.param
    if kind == "crash":
        return crashing_dng, {}, {}, ReaderCrashed, {"signal_name": "SIGABRT"}
    if kind == "hang":
        path = tmp_path / "hangs.dng"
        path.write_bytes(dng16[0].read_bytes())
        return path, {"timeout": 1.5}, hanging(fault_shim, path), ReaderTimeout, {"seconds": 1.5}
    path = declared_big(tmp_path / "big.dng")
    return path, {"memory_limit": LIMIT}, {}, ReaderOutOfMemory, {"limit": LIMIT}


WAYS = ["crash", "hang", "memory"]


@pytest.mark.parametrize("breaking", WAYS, indirect=True)
def test_a_breaking_file_costs_only_itself(breaking, dng16, monkeypatch):
    path, options, environment, error, fields = breaking
    for variable, value in environment.items():
        monkeypatch.setenv(variable, value)
    before = holdings()
    with IsolatedReader(processes=1, **options) as reader:
        with pytest.raises(error) as raised:
            reader.read(path, unpack=True, image=True)
        assert raised.value.file == str(path) and str(path) in str(raised.value)
        assert {name: getattr(raised.value, name) for name in fields} == fields
        assert reader.read(dng16[0], unpack=True, image=True).unpack_code == 0
        # In one chunk with good files on one reader: those before and after it are read.
        files = [dng16[0]] * 3 + [path] + [dng16[0]] * 3
        results = dict(reader.ask_many("raw", files, unpack=True, image=True))
    assert sorted(results) == list(range(7))
    assert isinstance(results.pop(3), error)
    assert all(result.value["unpack_code"] == 0 for result in results.values())
    assert holdings() == before


def test_without_the_limit_the_big_declaration_is_lucky(tmp_path):
    """The same file without a memory limit: LibRaw takes the 800 MB and finds no data
    (which is why the limit matters on files that do hold that much)."""
    with IsolatedReader(processes=1, memory_limit=None) as reader:
        assert reader.read(declared_big(tmp_path / "big.dng"), unpack=True).unpack_code == -100009


PARENT = """
import os, sys, threading, time
from zub_libraw_tools.reader import IsolatedReader

def tree(pid):
    children = []
    for task in os.listdir(f"/proc/{pid}/task"):  # the reader's starter thread's too
        with open(f"/proc/{pid}/task/{task}/children") as listed:
            children += [int(word) for word in listed.read().split()]
    return [pid, *(p for child in children for p in tree(child))]

reader = IsolatedReader(processes=1)
threading.Thread(target=reader.read, args=(sys.argv[1],), daemon=True).start()
time.sleep(1.0)  # busy on a file that hangs it: only dying with its parent ends it now
print(*tree(os.getpid())[1:], flush=True)
time.sleep(60)
"""


def test_readers_die_with_their_parent_even_when_busy(fault_shim, dng16, tmp_path):
    hangs = tmp_path / "hangs.dng"
    hangs.write_bytes(dng16[0].read_bytes())
    parent = subprocess.Popen(
        [sys.executable, "-c", PARENT, str(hangs)],
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, **hanging(fault_shim, hangs)},
    )
    try:
        readers = [int(pid) for pid in parent.stdout.readline().split()]
        assert readers  # bwrap, its shell and the reader; or the reader alone
        parent.kill()
        parent.wait()
        deadline = time.monotonic() + 10
        while any(os.path.exists(f"/proc/{pid}") for pid in readers):
            assert time.monotonic() < deadline
            time.sleep(0.05)
    finally:
        parent.kill()
        parent.stdout.close()


def test_images_are_the_callers_own_and_the_buffer_goes_with_its_reader(tmp_path):
    path = write_dng(tmp_path / "big.dng", np.arange(256 * 256, dtype=np.uint16).reshape(256, 256))
    other = write_dng(tmp_path / "flat.dng", np.full((256, 256), 7, np.uint16))
    before = holdings()
    with IsolatedReader(processes=1) as reader:
        first = reader.read(path, unpack=True, image=True).image
        kept = first.copy()
        second = reader.read(other, unpack=True, image=True).image  # the same buffer, reused
        assert first.flags.writeable
        np.testing.assert_array_equal(first, kept)  # unchanged when the reader moved on
        assert not np.array_equal(first, second)
    assert holdings() == before


def test_errors_survive_pickling():
    import pickle

    for error in (
        ReaderCrashed("a.dng", -11, ("said",)),
        ReaderCrashed("a.dng", 3),
        ReaderTimeout("b.dng", 2.5),
        ReaderOutOfMemory("c.dng", LIMIT),
        LibRawFailure("unpack", -100009, "d.dng", ("eof",)),
    ):
        copy = pickle.loads(pickle.dumps(error))
        assert type(copy) is type(error) and str(copy) == str(error)
        assert vars(copy) == vars(error)


def test_the_hang_shim_blocks_only_its_file(fault_shim, dng16, tmp_path):
    """Without this the hang tests could pass on a fault_shim that blocks nothing."""
    hangs = tmp_path / "hangs.dng"
    hangs.write_bytes(dng16[0].read_bytes())
    code = textwrap.dedent(
        """
        import sys, zub_libraw
        print(zub_libraw.LibRaw().open_file(sys.argv[1]), flush=True)
        print(zub_libraw.LibRaw().open_file(sys.argv[2]), flush=True)
        """
    )
    with pytest.raises(subprocess.TimeoutExpired) as stopped:
        subprocess.run(
            [sys.executable, "-c", code, str(dng16[0]), str(hangs)],
            env={**os.environ, **hanging(fault_shim, hangs)},
            capture_output=True,
            timeout=5,
        )
    assert stopped.value.stdout.split() == [b"0"]


def test_the_top_level_calls_share_one_warm_reader_per_process(dng16, monkeypatch):
    dng16, _ = dng16
    from zub_libraw_tools import develop, read, thumbnail
    from zub_libraw_tools.reader import shared_reader

    shared = shared_reader()
    read(dng16)
    (first,) = [process.process.pid for process in shared._idle]
    develop(dng16, half_size=True)
    thumbnail(dng16, 64, fallback=True)
    assert shared_reader() is shared
    assert [process.process.pid for process in shared._idle] == [first]
    monkeypatch.setenv("ZUB_SHARED_READER_TEST", "1")  # readers would start otherwise now
    assert shared_reader() is not shared and shared._closed
    shared = shared_reader()
    monkeypatch.setenv("SHARED_READER_UNPASSED", "1")  # not in a reader's environment
    assert shared_reader() is shared
    monkeypatch.delenv("ZUB_SHARED_READER_TEST")
    assert shared_reader() is not shared and shared._closed


NUL_NAME = b"II*\x00 the bytes of a file passed as its name"


@pytest.mark.parametrize(
    "call",
    [
        "read",
        "read in process",
        "develop",
        "develop in process",
        "thumbnail",
        "thumbnail in process",
        "IsolatedReader.read",
        "IsolatedReader.ask",
    ],
)
def test_a_name_with_a_nul_byte_is_refused_at_once(reader, call):
    from zub_libraw_tools import develop, read, thumbnail

    calls = {
        "read": lambda: read(NUL_NAME, timeout=30),
        "read in process": lambda: read(NUL_NAME, isolated=False),
        "develop": lambda: develop(NUL_NAME, timeout=30),
        "develop in process": lambda: develop(NUL_NAME, isolated=False),
        "thumbnail": lambda: thumbnail(NUL_NAME, timeout=30),
        "thumbnail in process": lambda: thumbnail(NUL_NAME, isolated=False),
        "IsolatedReader.read": lambda: reader.read(NUL_NAME),
        "IsolatedReader.ask": lambda: reader.ask("metadata", NUL_NAME, unpack=False),
    }
    with pytest.raises(ValueError, match="II\\*\\\\x00 the bytes.*cannot hold a NUL byte"):
        calls[call]()


def test_a_name_no_file_can_have_costs_its_own_item_of_many(dng16, capfd):
    dng16, _ = dng16
    from zub_libraw_tools import read_many

    results = [result for _, result in read_many([dng16, NUL_NAME, dng16], timeout=30)]
    assert [type(result).__name__ for result in results] == [
        "Metadata",
        "LibRawFailure",
        "Metadata",
    ]
    assert results[1].reason == "a file name cannot hold a NUL byte"
    assert "Error" not in capfd.readouterr().err  # no opener thread died


NUMPY_LOADED = """
import sys
import zub_libraw_tools
from zub_libraw_tools.reader import shared_reader
zub_libraw_tools.read(sys.argv[1])
print("numpy" in sys.modules)
shared_reader().read(sys.argv[1])  # its colour table crosses as an array
print("numpy" in sys.modules)
"""


def test_numpy_is_loaded_only_once_an_array_crosses(dng16):
    result = subprocess.run(
        [sys.executable, "-c", NUMPY_LOADED, str(dng16[0])],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "True"]
