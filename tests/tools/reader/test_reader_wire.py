"""The caller's side of the wire format against a reader that does what its files say
(wire_reader.py): a crash, a hang, a forged reply each cost their own file only."""

from __future__ import annotations

import contextlib
import json
import os
import pathlib
import signal
import struct
import subprocess
import sys
import threading
import time

import msgpack
import numpy as np
import pytest
from reader_support import FAKE, answered_text, check_probe, holdings, outer_pid

from zub_libraw_tools import answers, sandbox
from zub_libraw_tools.codes import IO_ERROR
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.reader import (
    ReaderCrashed,
    ReaderError,
    ReaderOutOfMemory,
    ReaderStartError,
    ReaderTimeout,
)
from zub_libraw_tools.reader.pool import Answer, IsolatedReader
from zub_libraw_tools.reader.wire import MAX_REPLY

# The stand-in is Python: under the sanitizers their runtime turns its SIGSEGV into an
# abort, and holds a descriptor of its own.
SANITIZED = bool(sandbox.sanitizer_runtimes())


@pytest.fixture(autouse=True)
def probe_op(monkeypatch):
    monkeypatch.setitem(answers.CHECKERS, "script", check_probe)


@pytest.fixture
def script(tmp_path):
    """A file telling the reader what to do with it."""
    made = iter(range(1 << 30))

    def write(do="answer", **fields) -> str:
        path = tmp_path / f"{next(made)}-{do}.json"
        fields.setdefault("value", {"n": 1, "text": None, "data": None})
        path.write_text(json.dumps({"do": do, **fields}))
        return str(path)

    return write


def value(n: int) -> dict:
    return {"n": n, "text": None, "data": None}


def packed(message: object) -> str:
    return msgpack.packb(message, use_bin_type=True).decode("latin-1")


def results(reader, files, **options):
    return dict(reader.ask_many("script", files, **options))


def test_each_failure_costs_its_own_file_and_every_other_is_answered(script, tmp_path):
    good = [script(value=value(n)) for n in range(12)]
    bad = {
        3: (script("crash"), ReaderCrashed),
        6: (script("hang"), ReaderTimeout),
        8: (script("exit", status=7), ReaderCrashed),
        9: (str(tmp_path / "missing"), LibRawFailure),
        10: (str(tmp_path), LibRawFailure),  # a folder: never handed
        11: (script("status", status=2, value=None), ReaderOutOfMemory),
    }
    files = [bad[i][0] if i in bad else name for i, name in enumerate(good)]
    with IsolatedReader(2, timeout=1.5, _program=FAKE) as reader:
        ended = results(reader, files)
    assert sorted(ended) == list(range(12))
    for index, result in ended.items():
        if index in bad:
            assert type(result) is bad[index][1], (index, result)
            assert result.file == files[index]
        else:
            assert result == Answer(value(index), ()), index
    assert ended[8].status == 7
    assert ended[3].signal_name == ("SIGABRT" if SANITIZED else "SIGSEGV")
    assert ended[9].code == IO_ERROR and ended[9].reason == "No such file or directory"


def test_the_progress_page_names_the_item_a_hang_or_crash_hit(script):
    """Two chunks of three: the middle item of the second hangs, then crashes; the one
    before it, answered but unsent when its reader was killed, is asked again with the
    one after it."""
    for act in ("hang", "crash"):
        files = [script(value=value(n)) for n in range(6)]
        files[4] = script(act)
        with IsolatedReader(1, timeout=1, _program=FAKE) as reader:
            ended = results(reader, files)
        assert isinstance(ended.pop(4), (ReaderTimeout, ReaderCrashed))
        assert ended == {n: Answer(value(n), ()) for n in (0, 1, 2, 3, 5)}


def test_an_items_clock_starts_when_its_reader_starts_it_not_when_the_caller_reads(script):
    """Eight items of 0.05 s, a timeout of 1 s, a caller that takes 1.2 s a result."""
    files = [script("sleep", seconds=0.05, value=value(n)) for n in range(8)]
    with IsolatedReader(1, timeout=1, _program=FAKE) as reader:
        ended = {}
        for index, result in reader.ask_many("script", files):
            ended[index] = result
            time.sleep(1.2)
    assert ended == {n: Answer(value(n), ()) for n in range(8)}


def test_a_reader_that_replies_twice_ends_alone_and_the_call_ends(script):
    with IsolatedReader(1, _program=FAKE) as reader:
        assert results(reader, [script("twice", value=value(5))]) == {0: Answer(value(5), ())}
        assert reader.ask("script", script(value=value(6))).value == value(6)


# Replies a taken-over reader could forge for its file, in the middle of a chunk of three.
FORGED = {
    "no status": packed("x"),
    "a status that is a list": packed([[0], None, []]),
    "an unknown status": packed([7, None, []]),
    "warnings that are no lines": packed([0, value(1), [7]]),
    "an integer past int64": packed([0, value(2**64 - 1), []]),
    "a bool for an integer": packed([0, value(True), []]),
    "a number for a text": packed([0, {"n": 1, "text": 5, "data": None}, []]),
    "a field too many": packed([0, {**value(1), "path": "/etc"}, []]),
    "a refusal of no LibRaw call": packed([1, {"call": "rm", "code": 1}, []]),
    "an array past its buffer": packed(
        [0, {**value(1), "data": {"offset": 0, "length": 1 << 40}}, []]
    ),
    "an array at a negative place": packed(
        [0, {**value(1), "data": {"offset": -1, "length": 1}}, []]
    ),
}


@pytest.mark.parametrize("forged", FORGED.values(), ids=FORGED.keys())
def test_a_forged_reply_fails_its_own_item_only(script, forged):
    files = [script(value=value(n)) for n in range(6)]
    files[4] = script("reply", reply=forged)
    with IsolatedReader(1, timeout=5, _program=FAKE) as reader:
        ended = results(reader, files)
    assert isinstance(ended.pop(4), ReaderError)
    assert ended == {n: Answer(value(n), ()) for n in (0, 1, 2, 3, 5)}


# Whole messages that break the wire format, sent by the last file of a chunk: the item
# the progress page names fails (the last of the chunk once the page says it is done),
# the rest of its chunk is asked again of a fresh reader.
BROKEN = {
    "an extra reply": {"do": "extra"},
    "a reply to another chunk": {
        "do": "message",
        "message": packed([2, 99, [[0, value(0), []]] * 3]),
    },
    "a reply to no request": {"do": "message", "message": packed([2, 2, []])},
    "an extension type": {"do": "message", "message": packed([2, 2, [msgpack.ExtType(1, b"x")]])},
    "bytes that do not decode": {"do": "message", "message": "\xc1\xc1"},
    "a length past the bound": {
        "do": "message",
        "message": struct.pack("<I", MAX_REPLY + 1).decode("latin-1"),
        "framed": True,
    },
}


@pytest.mark.parametrize("broken", BROKEN.values(), ids=BROKEN.keys())
def test_a_message_that_breaks_the_wire_format_costs_one_item(script, broken):
    files = [script(value=value(n)) for n in range(6)]
    files[5] = script(**broken)
    with IsolatedReader(1, timeout=5, _program=FAKE) as reader:
        ended = results(reader, files)
        assert isinstance(ended.pop(5), ReaderError)
        assert ended == {n: Answer(value(n), ()) for n in range(5)}
        assert reader.ask("script", script(value=value(7))).value == value(7)


def test_arrays_come_from_the_kept_buffer_and_never_change_after(script):
    with IsolatedReader(1, memory_limit=64 << 20, _program=FAKE) as reader:
        first = reader.ask("script", script("image", bytes="abc", value=None)).value["data"]
        second = reader.ask("script", script("image", bytes="xyz", needed=1 << 20, value=None))
        assert bytes(first) == b"abc" and bytes(second.value["data"]) == b"xyz"
        assert first.dtype == np.uint8 and first.flags.writeable
        beyond = reader.ask_many(
            "script", [script("image", bytes="a", needed=65 << 20, value=None)]
        )
        assert [type(result) for _, result in beyond] == [ReaderOutOfMemory]


def test_a_flood_of_stderr_comes_back_bounded(script):
    flood = script("stderr", text="x" * 1000 + "\n", times=1000)
    with IsolatedReader(1, timeout=5, _program=FAKE) as reader:
        assert reader.ask("script", flood).value == value(1)
        with pytest.raises(ReaderCrashed) as crashed:
            reader.ask("script", script("crash"))
    assert sum(map(len, crashed.value.warnings)) <= 64 << 10


def test_ask_raises_what_the_item_ended_in(script, tmp_path):
    with IsolatedReader(1, timeout=1, _program=FAKE) as reader:
        with pytest.raises(LibRawFailure) as refused:
            reader.ask("script", script("status", status=1, value={"call": "unpack", "code": -4}))
        assert (refused.value.call, refused.value.code) == ("unpack", -4)
        assert str(refused.value).startswith(refused.value.file)
        with pytest.raises(ReaderError, match="its reader failed: no such"):
            reader.ask("script", script("status", status=3, value="no such"))
        with pytest.raises(ValueError):
            reader.ask("script", "a\0b")
        with pytest.raises(ValueError, match="no reader operation"):
            reader.ask("unknown", script())
        with pytest.raises(TypeError):
            reader.ask("script", script(), option=object())
        assert reader.ask("script", script(value=value(3))).value == value(3)
    assert os.path.exists(tmp_path)


# The pool: readers lent to calls from threads and to loops, replaced, closed, forked.


def test_calls_from_threads_run_at_once_each_on_its_own_reader(script):
    with IsolatedReader(4, _program=FAKE) as reader:
        list(reader.ask_many("script", [script("identity") for _ in range(8)]))
        spans = []
        span = script("span", seconds=1.0)
        threads = [
            threading.Thread(target=lambda: spans.append(json.loads(answered_text(reader, span))))
            for _ in range(4)
        ]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert len({who for who, _, _ in spans}) == 4
    assert max(start for _, start, _ in spans) < min(end for _, _, end in spans)


def test_a_loop_shares_the_readers_with_calls_from_other_threads(script):
    """A loop takes the readers that are free and picks up the others as they come back."""
    with IsolatedReader(2, _program=FAKE) as reader:
        started = threading.Event()

        def hold_one_reader() -> None:
            started.set()
            reader.ask("script", script("sleep", seconds=5.0))

        holder = threading.Thread(target=hold_one_reader)
        holder.start()
        started.wait()
        time.sleep(0.3)  # its reader is busy
        ended = results(reader, [script(value=value(n)) for n in range(100)])
        asked = [reader.ask("script", script(value=value(n))).value["n"] for n in range(3)]
        assert holder.is_alive()  # all that on the one free reader, without waiting
        holder.join()
    assert ended == {n: Answer(value(n), ()) for n in range(100)} and asked == [0, 1, 2]


def test_readers_start_from_the_reader_objects_thread_and_start_clean(script):
    """PR_SET_PDEATHSIG ends a reader with the thread that started it: a caller's thread
    that ends must not take the reader with it. A reader holds only its own descriptors,
    in a process group of its own (Ctrl-C at a terminal never reaches it)."""
    inheritable, other_end = os.pipe()
    os.set_inheritable(inheritable, True)
    try:
        with IsolatedReader(1, _program=FAKE) as reader:
            who = []
            thread = threading.Thread(
                target=lambda: who.append(answered_text(reader, script("identity")))
            )
            thread.start()
            thread.join()
            time.sleep(0.3)
            assert answered_text(reader, script("identity")) == who[0]
            held = json.loads(answered_text(reader, script("inspect")))
    finally:
        os.close(inheritable)
        os.close(other_end)
    # the channel, /dev/null, stderr, the progress page (4: the sanitizers' reports), the
    # listing's own, the file handed (5 or 6), the sanitizers' own
    assert len(held["fds"]) <= 7 + SANITIZED and held["pgid"] != os.getpgid(0)
    assert {"0", "1", "2", "3"} <= set(held["fds"])


def test_a_reader_killed_from_outside_is_replaced(script):
    with IsolatedReader(1, _program=FAKE) as reader:
        idle = answered_text(reader, script("identity"))
        os.kill(outer_pid(idle), signal.SIGKILL)
        time.sleep(0.2)
        busy = answered_text(reader, script("identity"))
        assert busy != idle  # the idle one was dead: no file's fault, a new one reads
        errors = []
        long = script("hang")

        def wait_long() -> None:
            try:
                reader.ask("script", long)
            except ReaderError as error:
                errors.append(error)

        thread = threading.Thread(target=wait_long)
        thread.start()
        time.sleep(0.5)
        os.kill(outer_pid(busy), signal.SIGKILL)
        thread.join()
        assert [(e.file, e.signal_name) for e in errors] == [(long, "SIGKILL")]
        assert answered_text(reader, script("identity")) not in (idle, busy)


def test_an_idle_reader_past_its_timeout_reads_on(script):
    with IsolatedReader(1, timeout=1, _program=FAKE) as reader:
        reader.ask("script", script())
        time.sleep(1.2)
        items = [script("sleep", seconds=0.5, value=value(n)) for n in range(3)]
        assert results(reader, items) == {n: Answer(value(n), ()) for n in range(3)}


@pytest.mark.parametrize("how", ["break", "raise"])
def test_close_ends_a_loop_left_open(script, how):
    before = holdings()
    reader = IsolatedReader(2, _program=FAKE)
    loop = reader.ask_many("script", [script()] + [script("hang")] * 4)
    with contextlib.suppress(LookupError):
        for _ in loop:
            if how == "raise":
                raise LookupError
            break
    reader.close()
    with pytest.raises(RuntimeError, match="closed"):
        reader.ask("script", script())
    assert holdings() == before


def test_calls_and_loops_inside_a_loop_get_a_reader(script):
    with IsolatedReader(1, timeout=30, _program=FAKE) as reader:
        seen = []
        for _, ended in reader.ask_many("script", [script("identity")] * 6):
            seen.append(answered_text(reader, script("identity")) != ended.value["text"])
            nested = dict(reader.ask_many("script", [script(value=value(3))]))
            seen.append(nested == {0: Answer(value(3), ())})
    assert seen == [True] * 12


def test_a_reply_then_an_exit_costs_no_item(script):
    with IsolatedReader(1, _program=FAKE) as reader:
        assert results(reader, [script("then-exit", value=value(4))]) == {0: Answer(value(4), ())}
        assert reader.ask("script", script(value=value(5))).value == value(5)


def test_a_huge_sparse_stderr_is_read_as_its_tail(script):
    with IsolatedReader(1, _program=FAKE) as reader:
        with pytest.raises(ReaderCrashed) as crashed:
            reader.ask("script", script("sparse"))
    assert crashed.value.signal_name == "SIGABRT" and len(crashed.value.warnings) <= 1


def test_the_image_buffer_cannot_be_resized_by_its_reader(script):
    with IsolatedReader(1, _program=FAKE) as reader:
        assert answered_text(reader, script("shrink")) == "EPERM EPERM"


FORK = """
import os, sys, json
sys.path[:0] = json.loads(sys.argv[1])
from reader_support import FAKE, answered_text, check_probe
from zub_libraw_tools import answers
from zub_libraw_tools.reader.pool import program_for_tests, shared_reader
answers.CHECKERS["script"] = check_probe
with program_for_tests(FAKE):
    parents = answered_text(shared_reader(), sys.argv[2])
    child = os.fork()
    if child == 0:
        os._exit(0 if answered_text(shared_reader(), sys.argv[2]) != parents else 1)
    _, status = os.waitpid(child, 0)
    print(os.waitstatus_to_exitcode(status), answered_text(shared_reader(), sys.argv[2]) == parents)
"""


def test_a_forked_child_starts_readers_of_its_own_and_the_shared_one_ends_at_exit(script):
    started = time.monotonic()
    here = [p for p in sys.path if p]  # the tests' folders, as this process has them
    result = subprocess.run(
        [sys.executable, "-c", FORK, json.dumps(here), script("identity")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "True"]
    assert time.monotonic() - started < 30  # the exit's close waits for no timeout


def test_readers_start_without_the_working_folder(script, tmp_path, monkeypatch):
    gone = tmp_path / "gone"
    gone.mkdir()
    monkeypatch.chdir(gone)
    gone.rmdir()
    with IsolatedReader(1, _program=FAKE) as reader:
        assert reader.ask("script", script(value=value(2))).value == value(2)


def test_a_missing_program_is_a_start_error(script):
    with IsolatedReader(1, _program=["/nowhere/zub-reader"]) as reader:
        with pytest.raises(ReaderStartError, match="could not start"):
            reader.ask("script", script())


def test_an_open_that_hangs_costs_its_item_its_timeout(monkeypatch, script, tmp_path):
    """A file system that stopped answering: the caller's open waits for the item's
    timeout, no more, and the items after it are read."""
    from zub_libraw_tools.reader import handing

    stuck = os.fsencode(tmp_path / "on-a-dead-server.dng")
    opening = handing.open_regular

    def open_or_hang(name):
        if name == stuck:
            time.sleep(30)
        return opening(name)

    monkeypatch.setattr(handing, "open_regular", open_or_hang)
    inline = handing.LOCAL.open  # a server's files are never opened inline
    monkeypatch.setattr(handing.LOCAL, "open", lambda name: None if name == stuck else inline(name))
    with IsolatedReader(1, timeout=1, _program=FAKE) as reader:
        with pytest.raises(ReaderTimeout, match="on-a-dead-server"):
            reader.ask("script", stuck)
        files = [script(value=value(0)), stuck, script(value=value(2))]
        ended = results(reader, files)
    assert isinstance(ended.pop(1), ReaderTimeout)
    assert ended == {0: Answer(value(0), ()), 2: Answer(value(2), ())}


def test_files_on_a_local_file_system_open_inline_and_others_in_a_thread(monkeypatch, tmp_path):
    """The opener's thread only for what could wait for a server: a path that leaves
    its mount (here a link into another one) goes there, whatever the inline open saw."""
    from zub_libraw_tools.reader import handing

    here = tmp_path / "here.dng"
    here.write_bytes(b"local")
    elsewhere = pathlib.Path("/proc/self/cmdline")  # on another mount, of another type
    (tmp_path / "link.dng").symlink_to(elsewhere)
    threaded: list[list[object]] = []
    in_thread = handing.OPENER._in_thread

    def counted(names, deadline):
        threaded.append(list(names))
        return in_thread(names, deadline)

    monkeypatch.setattr(handing.OPENER, "_in_thread", counted)
    names = [here, tmp_path / "missing.dng", tmp_path / "link.dng", here]
    opened = handing.OPENER.open_all(names, time.monotonic() + 60)
    assert threaded == [names[2:]]  # from the first that could not open inline on
    assert opened[1] == os.strerror(2) == handing.open_regular(os.fsencode(names[1]))
    assert os.pread(opened[2], 4096, 0) == elsewhere.read_bytes()  # opened by the thread
    for fd in (opened[0], opened[3]):
        assert os.pread(fd, 5, 0) == b"local" and os.get_blocking(fd) is False
    for fd in (opened[0], opened[2], opened[3]):
        os.close(fd)
    assert handing.LOCAL.open(os.fsencode(tmp_path / "up" / ".." / "here.dng")) is None


def test_no_room_for_an_image_buffer_is_its_files_lack_of_memory(script, monkeypatch):
    from zub_libraw_tools.reader import program

    def no_room(size):
        raise OSError(12, "Cannot allocate memory")

    monkeypatch.setattr(program, "ImageBuffer", no_room)
    with IsolatedReader(1, _program=FAKE) as reader:
        with pytest.raises(ReaderOutOfMemory):
            reader.ask("script", script("image", bytes="abc", value=None))
        assert reader.ask("script", script(value=value(3))).value == value(3)
