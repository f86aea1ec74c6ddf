"""zub-reader, driven over a socketpair as a caller would: every op on every sample answers
as `_native.answer` does in this process; bad requests end their own item only."""

from __future__ import annotations

import os
import pathlib
import subprocess
import time

import pytest
from reader_client import IDLE, REPLIES, Reader, in_process
from support import libraw_version
from test_answer import SAMPLES

from zub_libraw_tools import _native
from zub_libraw_tools.developing import DevelopOptions

HALF_SIZE = DevelopOptions(half_size=True).params()
OPS = [
    ("metadata", {"unpack": False}),
    ("metadata", {"unpack": True}),
    ("row", {"unpack": True, "pictures": None}),
    ("row", {"unpack": False, "pictures": [256, 1280], "half_size": HALF_SIZE}),
    ("raw", {"unpack": True, "image": True}),
    ("develop", {"params": DevelopOptions(half_size=True, bits=16).params()}),
    ("thumbnail", {"size": 256, "fallback": True, "as_stored": False, "half_size": HALF_SIZE}),
    ("thumbnail", {"size": None, "fallback": False, "as_stored": True, "half_size": HALF_SIZE}),
]


# Pixels LibRaw never decoded are undefined before 0.21 (its memory as it held them): a
# cut ARW's past the file's end, a stripped CR3's, which 0.20 "unpacks" without its image
# data. There the images of these files are not compared.
UNDEFINED = {"sony_slt_a55_truncated.arw", "canon_eos_m50_stripped.cr3"}
CUT = UNDEFINED if libraw_version() < (0, 21, 0) else set()


def defined(reply: list, path) -> list:
    status, value, warnings = reply
    if pathlib.Path(path).name in CUT and isinstance(value, dict):
        value = {key: item for key, item in value.items() if key != "image"}
    return [status, value, warnings]


SMALL_LIMIT = 16 << 20


@pytest.fixture(scope="module")
def reader():
    if not pathlib.Path(_native.reader_program()).is_file():
        pytest.fail(f"no reader program at {_native.reader_program()}")
    with Reader() as started:
        yield started


def test_the_program_lies_beside_the_module():
    program = pathlib.Path(_native.reader_program())
    assert program.parent == pathlib.Path(_native.__file__).parent
    assert os.access(program, os.X_OK)


@pytest.mark.parametrize(
    "op, args", OPS, ids=[f"{op}-{index}" for index, (op, _) in enumerate(OPS)]
)
def test_every_op_answers_as_in_process(reader, op, args):
    requests = [(op, args, path) for path in SAMPLES]
    replies = reader.ask(requests)
    for path, reply in zip(SAMPLES, replies, strict=True):
        same = defined(reply, path) == defined(in_process(op, args, path), path)
        assert same, f"{op} {args} answers {pathlib.Path(path).name} otherwise in process"
    assert reader.page()[1] == IDLE


def test_one_chunk_holds_every_op_and_its_arrays(reader, bayer16, bayer8):
    """Arrays of one chunk sit one after another in the one buffer."""
    requests = [(op, args, path) for path in (bayer16, bayer8) for op, args in OPS]
    assert reader.ask(requests) == [in_process(*request) for request in requests]


def test_bad_requests_fault_and_the_loop_goes_on(reader, bayer16):
    fd = os.open(bayer16, os.O_RDONLY)
    try:
        replies = reader.chunk(
            7, [["nothing", {}], "not a request", ["metadata", {"unpack": False}]], [fd]
        )
    finally:
        os.close(fd)
    assert replies == [
        [_native.FAULT, "no op nothing", []],
        [_native.FAULT, "a request that is not [op, args]", []],
        [_native.FAULT, "a request without its file's descriptor", []],
    ]
    chunk, index, started = reader.page()
    assert (chunk, index) == (7, IDLE) and 0 < started <= time.monotonic_ns()
    assert reader.ask([("metadata", {"unpack": False}, bayer16)]) == [
        in_process("metadata", {"unpack": False}, bayer16)
    ]


def test_descriptors_go_with_their_own_chunk(reader, bayer16, bayer8):
    """Two chunks sent before either is answered: each request reads its own file."""
    fds = [os.open(path, os.O_RDONLY) for path in (bayer16, bayer8)]
    try:
        reader.send([10, 1, [["metadata", {"unpack": False}]]], fds[:1])
        reader.send([10, 2, [["metadata", {"unpack": False}]]], fds[1:])
    finally:
        for fd in fds:
            os.close(fd)
    first, second = reader.receive(), reader.receive()
    assert first[:2] == [REPLIES, 1] and second[:2] == [REPLIES, 2]
    assert first[2] + second[2] == [
        in_process("metadata", {"unpack": False}, path) for path in (bayer16, bayer8)
    ]


def test_the_image_buffer_is_kept_and_grown(two_images):
    smaller, larger = two_images
    raw = {"unpack": True, "image": True}
    with Reader() as reader:
        assert reader.ask([("raw", raw, smaller)]) == [in_process("raw", raw, smaller)]
        assert len(reader.asked) == 1
        reader.ask([("raw", raw, smaller)])
        assert len(reader.asked) == 1  # the granted buffer holds it again
        assert reader.ask([("raw", raw, larger)]) == [in_process("raw", raw, larger)]
        assert len(reader.asked) == 2 and reader.asked[1] > reader.asked[0]


def test_a_buffer_grown_within_a_chunk_keeps_its_earlier_arrays(two_images):
    raw = {"unpack": True, "image": True}
    requests = [("raw", raw, path) for path in two_images]
    with Reader() as reader:
        assert reader.ask(requests) == [in_process(*request) for request in requests]
        assert len(reader.asked) == 2  # the second image asked for room after the first


def test_a_refused_grant_ends_its_item_only(two_images, bayer16):
    raw, metadata = ("raw", {"unpack": True, "image": True}), ("metadata", {"unpack": False})
    with Reader(grant=False) as reader:
        replies = reader.ask([(*raw, two_images[0]), (*metadata, bayer16)])
        assert replies[0][:2] == [_native.NO_MEMORY, None]
        assert replies[1] == in_process(*metadata, bayer16)


def test_an_item_past_the_memory_limit_ends_alone(largest_image, bayer16):
    """LibRaw's allocation fails under the limit: that item is out of memory, no more."""
    raw, metadata = ("raw", {"unpack": True, "image": True}), ("metadata", {"unpack": False})
    with Reader(argv=["--memory-limit", str(SMALL_LIMIT)]) as reader:
        replies = reader.ask([(*raw, largest_image), (*metadata, bayer16)])
        assert replies[0][:2] == [_native.NO_MEMORY, None]
        assert replies[1] == in_process(*metadata, bayer16)


@pytest.mark.parametrize("message", [[10, "one", []], [12], "chunk", [10, 1]])
def test_a_message_outside_the_wire_format_ends_the_reader(message):
    reader = Reader()
    reader.send(message)
    assert reader.process.wait(timeout=30) == 2
    assert (
        os.pread(reader.stderr, 4096, 0) == b"zub-reader: a message that is not the wire format's\n"
    )
    reader.close()


def test_run_without_a_channel_it_says_so():
    ran = subprocess.run(
        [_native.reader_program()], stdin=subprocess.DEVNULL, capture_output=True, timeout=30
    )
    assert ran.returncode == 2
    assert ran.stderr.startswith(b"zub-reader: fd 0 is not the caller's socket")


def test_the_reader_ends_when_its_caller_closes_the_channel(bayer16):
    reader = Reader()
    assert reader.close() == 0


def image_sizes(paths) -> dict[int, str]:
    """The samples' raw images' sizes in bytes, each with a sample it is of."""
    sizes: dict[int, str] = {}
    for path in paths:
        status, value, _ = in_process("raw", {"unpack": True, "image": True}, path)
        if status == _native.VALUE and value["image"] is not None:
            sizes.setdefault(len(value["image"]), path)
    return sizes


@pytest.fixture(scope="module")
def two_images():
    """Two samples whose raw images go into the image buffer, the smaller first."""
    sizes = image_sizes(path for path in SAMPLES if pathlib.Path(path).name not in CUT)
    if len(sizes) < 2 or sorted(sizes)[-2] < 1 << 16:
        pytest.skip("fewer than two real samples with a raw image")
    return sizes[sorted(sizes)[-2]], sizes[max(sizes)]


@pytest.fixture(scope="module")
def largest_image():
    """The sample with the largest raw image (its pixels need not be defined)."""
    sizes = image_sizes(SAMPLES)
    if not sizes or max(sizes) <= SMALL_LIMIT:
        pytest.skip("no sample with a raw image past the small memory limit")
    return sizes[max(sizes)]
