"""What a reader taken over by its file can do to the caller (nothing), and ordinary uses
of the reader that must end: each test is a way the reader once failed."""

from __future__ import annotations

import os
import struct
import subprocess
import sys
import textwrap
import time

import msgpack
import numpy as np
import pytest
from reader_support import (  # noqa: F401
    _channel,
    echo,
    hostile,
    hostile_memory,
    shared_array,
    watchdog,
)

from zub_libraw_tools import cli
from zub_libraw_tools.codes import IO_ERROR
from zub_libraw_tools.core import LibRawFailure
from zub_libraw_tools.dng import write_dng
from zub_libraw_tools.reader import (
    IsolatedReader,
    Outcome,
    ReaderCrashed,
    ReaderError,
    ReaderFile,
    ReaderStartError,
    ReaderTimeout,
)


@pytest.fixture(scope="module")
def reader():
    with IsolatedReader(processes=1, timeout=20) as shared:
        yield shared


def run_python(code: str, *args: str, timeout: float = 60, cwd=None) -> subprocess.CompletedProcess:
    """`code` in a fresh interpreter that finds the tests' helpers; a hang fails the test."""
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code), *args],
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
    )


# A taken-over reader reaches nothing of the caller's.


def test_a_reply_that_would_run_code_is_the_readers_failure(reader, tmp_path):
    made = tmp_path / "made-by-the-reader"
    with pytest.raises(ReaderError, match="does not decode") as failed:
        reader.call(hostile, "pickle", str(made), name="crafted.dng")
    assert failed.value.file == "crafted.dng"
    assert not made.exists()
    assert reader.call(os.getpid).value  # a fresh reader goes on


def test_a_reply_above_the_bound_fails_before_it_is_read(reader):
    with pytest.raises(ReaderError, match="above the bound") as failed:
        reader.call(hostile, "huge", name="crafted.dng")
    assert type(failed.value) is ReaderError  # at once: no timeout, no memory taken


def test_a_huge_stderr_is_read_as_a_tail(reader):
    with pytest.raises(ReaderCrashed) as crashed:
        reader.call(hostile, "stderr", name="crafted.dng")
    assert crashed.value.signal_name == "SIGABRT"
    assert sum(len(line) for line in crashed.value.warnings) <= 64 << 10


@pytest.mark.parametrize(
    "kind, outcome",
    [
        ("shrink", "EPERM"),
        ("mapped", "kept a memory file writable"),
        ("shape", "in a memory file of"),
    ],
)
def test_memory_files_are_sealed_and_checked(kind, outcome):
    with IsolatedReader(processes=1, timeout=20) as reader:  # one its forged reply leaves busy
        if kind == "shrink":
            assert reader.call(hostile_memory, kind).value == outcome
            return
        with pytest.raises(ReaderError, match=outcome):
            reader.call(hostile_memory, kind, name="crafted.dng")


def test_arrays_cross_in_sealed_read_only_memory(reader, tmp_path):
    value = reader.call(shared_array, 300).value
    np.testing.assert_array_equal(value["big"], np.arange(90000, dtype=np.uint16).reshape(300, 300))
    assert value["small"] == (1, 2) and not value["big"].flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        value["big"][0, 0] = 1
    path = write_dng(tmp_path / "big.dng", np.full((256, 256), 7, np.uint16), bits=16)
    image = reader.read(path, unpack=True, image=True).image
    assert not image.flags.writeable and int(image[0, 0]) == 7


def test_readers_import_nothing_from_the_working_folder(tmp_path):
    marker = tmp_path / "imported"
    (tmp_path / "json.py").write_text(f"open({str(marker)!r}, 'w').close()\nraise SystemExit(3)\n")
    code = """
        import os
        from zub_libraw_tools.reader import IsolatedReader
        with IsolatedReader(processes=1) as reader:
            print(reader.call(os.getpid).value)
    """
    result = run_python(code, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert not marker.exists()


# Ordinary uses end.

ABANDONED = """
import os, sys
from reader_support import pid_after
from zub_libraw_tools.reader import IsolatedReader
how = sys.argv[1]
try:
    with IsolatedReader(processes=2, timeout=30) as reader:
        results = reader.map(pid_after, [(0.05,)] * 40)
        for index, result in results:
            if how == "raise":
                raise LookupError("in the loop")
            break
except LookupError:
    pass
print("closed")
"""


@pytest.mark.parametrize("how", ["break", "raise"])
def test_close_ends_a_map_left_open(how):
    result = run_python(ABANDONED, how, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["closed"]


def test_identify_into_a_closed_pipe_ends(dng16):
    command = f"{sys.executable} -m zub_libraw_tools identify {' '.join([str(dng16[0])] * 200)}"
    result = subprocess.run(
        ["bash", "-c", f"{command} | head -1"], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0 and result.stdout.strip()


INSIDE = """
import os
from reader_support import pid_after, reader_identity
from zub_libraw_tools.reader import IsolatedReader, ReaderFile, read_raw
with IsolatedReader(processes=1, timeout=30) as reader:
    seen = []
    for index, result in reader.map(pid_after, [(0.01,)] * 6):
        seen.append(reader.call(reader_identity).value != result.value)
        nested = dict(reader.map(os.getpid, [()]))
        seen.append(isinstance(nested[0].value, int))
print(all(seen), len(seen))
"""


def test_calls_and_maps_inside_a_map_get_a_reader():
    result = run_python(INSIDE, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "12"]


SLOW_LOOP = """
import sys, time
from reader_support import pid_after
from zub_libraw_tools.reader import IsolatedReader
count, seconds = int(sys.argv[1]), float(sys.argv[2])
with IsolatedReader(processes=1, timeout=1) as reader:
    kinds = []
    for index, result in reader.map(pid_after, [(seconds,)] * count):
        kinds.append(type(result).__name__)
        time.sleep(1.2)  # longer than the timeout: the caller's time, not the items'
print(" ".join(kinds))
"""


# Three in flight at a time; or two, whose reader waits for the next batch all the while
# the loop body runs (its clock starts when it is sent).
@pytest.mark.parametrize("count, seconds", [(12, 0.2), (8, 0.05)])
def test_a_slow_loop_body_costs_no_item_its_time(count, seconds):
    result = run_python(SLOW_LOOP, str(count), str(seconds), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["Outcome"] * count


def reply_more(kind: str) -> str:
    """Replies as a reader does, and then once more in the same send, or ends."""
    channel = _channel()
    no_warnings = msgpack.ExtType(1, msgpack.packb([]))
    reply = msgpack.packb([2, "forged", no_warnings, time.monotonic()])
    frame = struct.pack("<I", len(reply)) + reply
    channel.sendall(frame * (2 if kind == "twice" else 1))
    if kind == "exit":
        os._exit(0)
    time.sleep(60)


@pytest.mark.parametrize("kind", ["twice", "exit"])
def test_a_reader_that_replies_past_its_items_ends_with_no_item_lost(kind):
    with IsolatedReader(processes=1, timeout=20) as reader:
        results = [(index, result.value) for index, result in reader.map(reply_more, [(kind,)])]
        assert results == [(0, "forged")]
        if kind == "twice":  # killed in the map, not lent again with a reply left over
            assert type(reader.call(os.getpid).value) is int


def answer_or_breach(kind: str) -> str:
    """An honest item's value, or what a taken-over reader sends in its place: an
    exception, or a reply whose warnings are no lines of text."""
    if kind == "raise":
        raise RuntimeError("forged")
    if kind == "bad warnings":
        reply = msgpack.packb([2, "forged", "no lines", time.monotonic()])
        _channel().sendall(struct.pack("<I", len(reply)) + reply)
        time.sleep(60)
    return kind


@pytest.mark.parametrize(
    "breach, said",
    [
        ("raise", "an exception (RuntimeError) where none is raised"),
        ("bad warnings", "warnings that are not lines of text"),
    ],
)
def test_a_breach_in_a_map_of_a_function_that_never_raises_is_its_own_item_s(breach, said):
    kinds = ["ok", breach, "ok", "ok"]
    with IsolatedReader(processes=1, timeout=20) as reader:
        got = dict(reader.map(answer_or_breach, [(kind,) for kind in kinds], raises=False))
    assert sorted(got) == [0, 1, 2, 3]
    assert [got[index].value for index in (0, 2, 3)] == ["ok"] * 3
    assert type(got[1]) is ReaderError and said in str(got[1])


def test_a_map_of_big_items_never_blocks_its_sends():
    code = """
        from reader_support import echo
        from zub_libraw_tools.reader import IsolatedReader
        with IsolatedReader(processes=2, timeout=10) as reader:
            sizes = [len(r.value) for _, r in reader.map(echo, [(b"x" * 20000,)] * 400)]
        print(len(sizes), set(sizes))
    """
    result = run_python(code, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["400", "{20000}"]


FORK = """
import os
from reader_support import reader_identity
from zub_libraw_tools.reader import IsolatedReader
reader = IsolatedReader(processes=1, timeout=10)
parents = reader.call(reader_identity).value
child = os.fork()
if child == 0:
    mine = reader.call(reader_identity).value
    reader.close()
    os._exit(0 if mine != parents else 1)
_, status = os.waitpid(child, 0)
print(os.waitstatus_to_exitcode(status), reader.call(reader_identity).value == parents)
reader.close()
"""


def test_a_forked_child_starts_readers_of_its_own():
    result = run_python(FORK, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["0", "True"]


def test_readers_start_without_the_working_folder(tmp_path):
    code = """
        import os, sys
        from zub_libraw_tools.reader import IsolatedReader
        os.chdir(sys.argv[1])
        os.rmdir(sys.argv[1])
        with IsolatedReader(processes=1) as reader:
            print(reader.call(os.getpid).value > 0)
    """
    gone = tmp_path / "gone"
    gone.mkdir()
    result = run_python(code, str(gone))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"]


def test_a_missing_interpreter_is_a_start_error(monkeypatch):
    monkeypatch.setattr(sys, "executable", "/nowhere/python3")
    with IsolatedReader(processes=1) as reader:
        with pytest.raises(ReaderStartError, match="/nowhere/python3"):
            reader.call(os.getpid)


def test_files_are_handed_and_named_as_the_caller_knows_them(reader, tmp_path, dng16):
    missing = tmp_path / "missing.dng"
    opened = reader.call(os.readlink, ReaderFile(dng16[0]))
    assert opened.value == os.fsencode(dng16[0])  # the reader's /proc/self/fd/N
    refused = reader.call(os.path.exists, ReaderFile(missing))
    assert refused == Outcome(False, (f"{missing}: No such file or directory",))
    os.mkfifo(tmp_path / "fifo")  # opened without blocking, refused as no regular file
    for name, reason in [(tmp_path, "Is a directory"), (tmp_path / "fifo", "not a regular file")]:
        with pytest.raises(LibRawFailure) as failed:
            reader.read(name)
        assert failed.value.code == IO_ERROR
        assert failed.value.warnings == (f"{name}: {reason}",)


# Every subcommand: the shared --timeout and a reader that cannot start.

SUBCOMMANDS = ["identify", "preview", "develop", "thumbnail", "catalogue"]


def arguments(command: str, path, tmp_path) -> list[str]:
    if command == "catalogue":
        return [command, "--db", str(tmp_path / "c.sqlite"), str(path)]
    if command in ("preview", "develop", "thumbnail"):
        suffix = ".jpg" if command == "thumbnail" else ".png"
        return [command, str(path), "-o", str(tmp_path / f"out{suffix}")]
    return [command, str(path)]


@pytest.mark.parametrize("command", SUBCOMMANDS)
@pytest.mark.parametrize("value", ["nan", "0", "-1", "soon", "inf", "1e400"])
def test_bad_timeouts_are_usage_errors(command, value, tmp_path, dng16, capsys):
    with pytest.raises(SystemExit) as exited:
        cli.main([*arguments(command, dng16[0], tmp_path), "--timeout", value])
    assert exited.value.code == 2
    assert "--timeout" in capsys.readouterr().err


@pytest.mark.parametrize("command", ["identify", "catalogue"])
@pytest.mark.parametrize("value", ["none", "1e10", "0.5e3"])
def test_long_and_no_timeouts_read(command, value, tmp_path, dng16, capsys):
    assert cli.main([*arguments(command, dng16[0], tmp_path), "--timeout", value]) == 0


@pytest.mark.parametrize("command", SUBCOMMANDS)
def test_a_reader_that_cannot_start_is_one_line(command, tmp_path, dng16):
    code = """
        import sys
        sys.executable = "/nowhere/python3"
        from zub_libraw_tools import cli
        sys.exit(cli.main(sys.argv[1:]))
    """
    result = run_python(code, *arguments(command, dng16[0], tmp_path))
    lines = result.stderr.splitlines()
    assert result.returncode == 1, result.stderr
    assert len(lines) == 1 and "/nowhere/python3" in lines[0] and "could not start" in lines[0]


def test_the_protocol_reads_back_what_json_would_not(reader):
    value = {"bytes": b"\xff\x00", "tuple": (1, (2.5, None)), "big": 2**63, "text": "é"}
    assert reader.call(echo, value).value == value


def test_an_open_that_hangs_costs_its_item_its_timeout(monkeypatch, dng16, tmp_path):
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
    with IsolatedReader(processes=1, timeout=1) as reader:
        with pytest.raises(ReaderTimeout, match="on-a-dead-server"):
            reader.read(stuck)
        names = [dng16[0], stuck, dng16[0]]
        results = dict(reader.map(os.readlink, [(ReaderFile(n),) for n in names], names=names))
    assert isinstance(results[1], ReaderTimeout)
    assert results[0].value == results[2].value == os.fsencode(dng16[0])
