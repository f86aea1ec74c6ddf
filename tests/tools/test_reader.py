"""The isolated reader: files that crash, hang or exhaust a reader cost only themselves."""

from __future__ import annotations

import json
import os
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from reader_support import (
    behave,
    declared_big,
    hanging,
    holdings,
    interrupt_myself,
    outer_pid,
    pid_after,
    reader_identity,
    span_of,
    standard_input,
    watchdog,  # noqa: F401  # autouse: every test here
)
from support import METADATA, rawsample

import zub_libraw
from zub_libraw_tools import sandbox
from zub_libraw_tools.core import LibRawFailure, Text
from zub_libraw_tools.dng import write_dng
from zub_libraw_tools.reader import (
    IsolatedReader,
    Outcome,
    ReaderCrashed,
    ReaderError,
    ReaderFile,
    ReaderOutOfMemory,
    ReaderTimeout,
    read_raw,
)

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
    assert reader.call(time.strftime, "%Z").value == "UTC"


def test_stderr_comes_back_per_item_not_on_the_callers(reader, capfd):
    assert reader.call(os.write, 2, b"first\n\nsecond") == Outcome(13, ("first", "second"))
    assert reader.call(reader_identity).warnings == ()  # the next item starts clean
    nef = rawsample("nikon_d70_stripped.nef")
    raw = reader.read(nef, unpack=True, check=True)
    assert raw.warnings == (f"{nef}: data corrupted at 1378",)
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


def test_exceptions_of_a_call_are_raised_in_the_caller(reader):
    with pytest.raises(LookupError, match="raised in the reader"):
        reader.call(behave, "raise")
    with pytest.raises(ValueError, match="needs unpack"):
        reader.read("x.dng", image=True)


# What breaks a reader, through read and through map.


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
        # Batched with good files on one reader: those before and after it are read.
        good = (ReaderFile(dng16[0]), True)
        items = [good] * 3 + [(ReaderFile(path), True)] + [good] * 3
        results = dict(reader.map(read_raw, items, names=[f.name for f, _ in items]))
    assert sorted(results) == list(range(7))
    assert isinstance(results.pop(3), error)
    assert all(result.value["unpack_code"] == 0 for result in results.values())
    assert holdings() == before


def test_without_the_limit_the_big_declaration_is_lucky(tmp_path):
    """The same file without a memory limit: LibRaw takes the 800 MB and finds no data
    (which is why the limit matters on files that do hold that much)."""
    with IsolatedReader(processes=1, memory_limit=None) as reader:
        assert reader.read(declared_big(tmp_path / "big.dng"), unpack=True).unpack_code == -100009


def test_map_streams_every_item_once_with_failures_in_their_place():
    kinds = ["pid"] * 40 + ["abort"] + ["pid"] * 40 + ["hang"] + ["pid"] * 20
    before = holdings()
    with IsolatedReader(processes=2, timeout=2) as reader:
        results = list(reader.map(behave, [(kind,) for kind in kinds], names=kinds))
        after_map = reader.call(reader_identity)  # the pool is whole again
    assert sorted(index for index, _ in results) == list(range(len(kinds)))
    by_index = dict(results)
    assert isinstance(by_index[40], ReaderCrashed) and by_index[40].signal_name == "SIGABRT"
    assert isinstance(by_index[81], ReaderTimeout)
    good = [by_index[i] for i, kind in enumerate(kinds) if kind == "pid"]
    assert all(isinstance(result, Outcome) for result in good)
    assert len({result.value for result in good}) >= 3  # both readers, then a replacement
    assert after_map.value not in {by_index[40], by_index[81]}
    assert holdings() == before


def test_map_raises_what_the_function_raised_and_leaves_nothing_running():
    before = holdings()
    with IsolatedReader(processes=2) as reader:
        with pytest.raises(LookupError):
            for _ in reader.map(behave, [("pid",)] * 5 + [("raise",)] + [("hang",)] * 2):
                pass
    assert holdings() == before


def test_each_items_clock_starts_when_its_reader_starts_it():
    """A good item behind a slow one, and a run long after the last, are not timed out."""
    with IsolatedReader(processes=1, timeout=1.0) as reader:
        reader.call(pid_after, 0)  # started (slow under the sanitizers) before the clocks
        items = [(0.5,), (0.5,), (0.5,)]  # 1.5 s in all, each well inside its second
        assert all(isinstance(r, Outcome) for _, r in reader.map(pid_after, items))
        time.sleep(1.2)  # idle past its timeout
        assert all(isinstance(r, Outcome) for _, r in reader.map(pid_after, [(0,)] * 3))
        assert isinstance(reader.call(pid_after, 0.5), Outcome)


def test_calls_from_threads_run_at_once_each_on_its_own_reader():
    with IsolatedReader(processes=4) as reader:
        list(reader.map(reader_identity, [()] * 4))  # four readers started
        spans: list[tuple[str, float, float]] = []
        threads = [
            threading.Thread(target=lambda: spans.append(reader.call(span_of, 1.0).value))
            for _ in range(4)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert len({pid for pid, _, _ in spans}) == 4
    assert max(start for _, start, _ in spans) < min(end for _, _, end in spans)


def test_map_shares_the_readers_with_calls_from_other_threads(dng16):
    """A map takes the readers that are free and picks up the others as they come back."""
    with IsolatedReader(processes=2) as reader:
        started = threading.Event()

        def hold_one_reader() -> None:
            started.set()
            reader.call(pid_after, 5.0)

        holder = threading.Thread(target=hold_one_reader)
        holder.start()
        started.wait()
        time.sleep(0.3)  # its reader is busy
        results = dict(reader.map(read_raw, [(ReaderFile(dng16[0]), False)] * 100))
        reads = [reader.read(dng16[0]).open_code for _ in range(3)]
        assert holder.is_alive()  # all that on the one free reader, without waiting
        holder.join()
    assert sorted(results) == list(range(100)) and reads == [0, 0, 0]
    assert all(result.value["open_code"] == 0 for result in results.values())


def test_readers_start_from_the_reader_objects_thread_not_the_callers():
    """PR_SET_PDEATHSIG ends a reader with the thread that started it: a caller's thread
    that ends must not take the reader with it."""
    with IsolatedReader(processes=1) as reader:
        pids: list[str] = []
        thread = threading.Thread(target=lambda: pids.append(reader.call(reader_identity).value))
        thread.start()
        thread.join()
        time.sleep(0.3)
        assert reader.call(reader_identity).value == pids[0]


def test_readers_start_clean_and_ignore_ctrl_c(reader):
    assert reader.call(standard_input).value == b""  # not the requests
    inheritable, other_end = os.pipe()
    os.set_inheritable(inheritable, True)
    try:
        with IsolatedReader(processes=1) as fresh:
            descriptors = fresh.call(os.listdir, "/proc/self/fd").value
            reports = fresh.call(os.getenv, sandbox.REPORTS).value
    finally:
        os.close(inheritable)
        os.close(other_end)
    # null, null, stderr, the channel, the listing itself; under the sanitizers, the
    # memory file its reports go to
    assert sorted(descriptors) == sorted(["0", "1", "2", "3", "4", *([reports] if reports else [])])
    assert reader.call(resource.getrlimit, resource.RLIMIT_CORE).value == (0, 0)
    assert reader.call(interrupt_myself).value != os.getpgid(0)


def test_a_reader_killed_from_outside_is_replaced():
    with IsolatedReader(processes=1) as reader:
        idle = reader.call(reader_identity).value
        os.kill(outer_pid(idle), signal.SIGKILL)
        time.sleep(0.2)
        busy = reader.call(reader_identity).value
        assert busy != idle  # the idle one was dead: no file's fault, a new one reads
        errors: list[ReaderError] = []

        def wait_long() -> None:
            try:
                reader.call(behave, "hang", name="long.dng")
            except ReaderError as error:
                errors.append(error)

        thread = threading.Thread(target=wait_long)
        thread.start()
        time.sleep(0.5)
        os.kill(outer_pid(busy), signal.SIGKILL)
        thread.join()
        assert [(e.file, e.signal_name) for e in errors] == [("long.dng", "SIGKILL")]
        assert reader.call(reader_identity).value not in (idle, busy)


PARENT = """
import os, sys, time
from reader_support import reader_identity
from zub_libraw_tools.reader import IsolatedReader
reader = IsolatedReader(processes=1)
print(reader.call(reader_identity).value, flush=True)
reader.call(time.sleep, 60)  # busy: only PR_SET_PDEATHSIG can end it now
"""


def test_readers_die_with_their_parent_even_when_busy():
    parent = subprocess.Popen(
        [sys.executable, "-c", PARENT],
        stdout=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)},  # reader_support
    )
    try:
        pid = outer_pid(parent.stdout.readline())
        time.sleep(0.5)
        parent.kill()
        parent.wait()
        deadline = time.monotonic() + 10
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not os.path.exists(f"/proc/{pid}")
    finally:
        parent.kill()
        parent.stdout.close()


HANGS_IN_A_SUBPROCESS = """
import json, os, sys
from zub_libraw_tools.reader import IsolatedReader, ReaderFile, ReaderTimeout, read_raw
good, hangs = (ReaderFile(name) for name in sys.argv[1:])
with IsolatedReader(processes=1, timeout=1.5) as reader:
    items = [(good, False), (hangs, False), (good, False), (good, False)]
    kinds = [type(result).__name__ for _, result in sorted(reader.map(read_raw, items))]
print(json.dumps(kinds))
"""


def test_a_hanging_file_in_a_scan_times_out_alone(fault_shim, dng16, tmp_path):
    """A file that hangs its reader costs only itself: the reader's timeout ends it, and
    the files after it in the same scan are read."""
    hangs = tmp_path / "hangs.dng"
    hangs.write_bytes(dng16[0].read_bytes())
    result = subprocess.run(
        [sys.executable, "-c", HANGS_IN_A_SUBPROCESS, str(dng16[0]), str(hangs)],
        env={**os.environ, **hanging(fault_shim, hangs)},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == ["Outcome", "ReaderTimeout", "Outcome", "Outcome"]


def test_images_are_released_with_their_arrays(reader, tmp_path):
    path = write_dng(tmp_path / "big.dng", np.zeros((256, 256), np.uint16), bits=16)
    reader.read(path, unpack=True, image=True)  # its reader started, and its image let go
    before = holdings()
    image = reader.read(path, unpack=True, image=True).image
    view = image[::2]
    del image
    assert holdings()["memfd mappings"] == before["memfd mappings"] + 1  # the view keeps it
    del view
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
    from zub_libraw_tools.reader.pool import shared_reader

    shared = shared_reader()
    first = shared.call(reader_identity).value
    read(dng16)
    develop(dng16, half_size=True)
    thumbnail(dng16, 64, fallback=True)
    assert shared_reader() is shared and shared.call(reader_identity).value == first
    monkeypatch.setenv("ZUB_SHARED_READER_TEST", "1")  # readers would start otherwise now
    assert shared_reader() is not shared and shared._closed


FORKED_SHARED = """
import os
from reader_support import reader_identity
from zub_libraw_tools.reader.pool import shared_reader
parents = shared_reader().call(reader_identity).value
child = os.fork()
if child == 0:
    os._exit(0 if shared_reader().call(reader_identity).value != parents else 1)
_, status = os.waitpid(child, 0)
print(os.waitstatus_to_exitcode(status), shared_reader().call(reader_identity).value == parents)
"""


def test_the_shared_reader_is_afresh_in_a_forked_child_and_closed_at_exit():
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    started = time.monotonic()
    result = subprocess.run(
        [sys.executable, "-c", FORKED_SHARED], env=environment, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "True"]
    assert time.monotonic() - started < 30  # the exit's close waits for no timeout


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
        "IsolatedReader.call",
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
        "IsolatedReader.call": lambda: reader.call(os.getpid, ReaderFile(NUL_NAME)),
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
from zub_libraw_tools.reader import ReaderFile
from zub_libraw_tools.reader.pool import shared_reader
from numpy_probe import numpy_loaded
zub_libraw_tools.read(sys.argv[1])
reader = shared_reader()
print(numpy_loaded(), reader.call(numpy_loaded).value)
reader.read(sys.argv[1])  # its colour table crosses as an array
print(numpy_loaded(), reader.call(numpy_loaded).value)
"""


def test_numpy_is_loaded_only_once_an_array_crosses(tmp_path, dng16):
    (tmp_path / "numpy_probe.py").write_text(
        "import sys\n\ndef numpy_loaded():\n    return 'numpy' in sys.modules\n"
    )
    path = [str(tmp_path), *(p for p in sys.path if p)]
    result = subprocess.run(
        [sys.executable, "-c", NUMPY_LOADED, str(dng16[0])],
        env={**os.environ, "PYTHONPATH": os.pathsep.join(path)},
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "False", "True", "True"]
