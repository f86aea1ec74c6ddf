"""The pool against the probe (a reader taken over by its file, confined as the reader
program is) running payloads that forge replies, reply twice or take their time: each
costs its own file a ReaderError at most, and no call hangs."""

from __future__ import annotations

import time

import pytest
from probe_support import built_probe, program

from zub_libraw_tools import answers
from zub_libraw_tools.reader import (
    Answer,
    IsolatedReader,
    ReaderError,
    ReaderOutOfMemory,
    ReaderTimeout,
)

# The payloads answer {} or {"width", "height"}, or an image at an offset: the test op's
# layout takes those.
TABLE = {
    "probe": (
        ("width", "int", True, None),
        ("height", "int", True, None),
        ("image", "array", True, ("uint8", ())),
    )
}


def check_probe(file, value, image, warnings, args):
    if value == {}:
        return value
    return answers.check_layout(file, value, "probe", image, warnings, table=TABLE)


@pytest.fixture(scope="module")
def probe_folder(tmp_path_factory):
    with built_probe(tmp_path_factory) as folder:
        yield folder


@pytest.fixture(autouse=True)
def probe_op(monkeypatch):
    monkeypatch.setitem(answers.CHECKERS, "probe", check_probe)


@pytest.fixture
def files(tmp_path):
    made = []
    for number in range(8):
        path = tmp_path / f"{number}.dng"
        path.write_bytes(b"any bytes")
        made.append(path)
    return made


def test_a_payload_that_replies_twice_costs_no_file_and_the_call_ends(
    probe_folder, files, monkeypatch
):
    monkeypatch.setenv("ZUB_PAYLOAD_REPLY", "twice")
    with IsolatedReader(1, timeout=10, _program=program(probe_folder, "replies")) as reader:
        assert list(reader.ask_many("probe", files[:1])) == [(0, Answer({}, ()))]
        assert reader.ask("probe", files[1]) == Answer({}, ())  # a fresh reader


def test_a_caller_slower_than_the_timeout_loses_no_file(probe_folder, files, monkeypatch):
    """Eight files of 0.05 s each, a timeout of 1 s, 1.2 s of the caller's work a result."""
    monkeypatch.setenv("ZUB_PAYLOAD_REPLY", "slow-good")
    monkeypatch.setenv("ZUB_PAYLOAD_ARG", "0.05")
    ended = {}
    with IsolatedReader(1, timeout=1, _program=program(probe_folder, "replies")) as reader:
        for index, result in reader.ask_many("probe", files):
            ended[index] = result
            time.sleep(1.2)
    assert ended == {n: Answer({}, ()) for n in range(8)}


FORGED = [
    "extra",
    "fewer",
    "other-chunk",
    "garbage",
    "not-a-list",
    "wrong-types",
    "big-int",
    "status-range",
    "long-frame",
    "bad-array",
    "fault",
]


@pytest.mark.parametrize("kind", FORGED)
def test_a_forged_reply_is_a_reader_error_for_its_file_only(probe_folder, files, monkeypatch, kind):
    monkeypatch.setenv("ZUB_PAYLOAD_REPLY", kind)
    with IsolatedReader(1, timeout=5, _program=program(probe_folder, "replies")) as reader:
        started = time.monotonic()
        ended = dict(reader.ask_many("probe", files[:1]))
        assert time.monotonic() - started < 5  # ended by what it sent, not by its clock
    assert list(ended) == [0] and type(ended[0]) is ReaderError, ended
    assert ended[0].file == str(files[0])


def test_a_request_for_memory_past_any_limit_gets_none(probe_folder, files, monkeypatch):
    monkeypatch.setenv("ZUB_PAYLOAD_REPLY", "memory-huge")
    with IsolatedReader(1, timeout=1, _program=program(probe_folder, "replies")) as reader:
        (ended,) = [result for _, result in reader.ask_many("probe", files[:1])]
    # Refused its buffer, the payload waits: its clock ends it.
    assert isinstance(ended, (ReaderOutOfMemory, ReaderTimeout))
