"""`_native.answer`: the reader's operations run in this process, checked against the
Python reading they replace (metadata.extract) and against their own declared layouts."""

from __future__ import annotations

import dataclasses
import os
import subprocess
import sys

import pytest
from support import RAWSAMPLES, RAWSAMPLES_RECENT, native_answer

from zub_libraw_tools import _native
from zub_libraw_tools.codes import FILE_UNSUPPORTED
from zub_libraw_tools.identify import extract
from zub_libraw_tools.libraw_calls import open_raw
from zub_libraw_tools.text import decode_text
from zub_libraw_tools.values import tile_letters

SAMPLES = sorted(
    path
    for folder in (RAWSAMPLES, RAWSAMPLES_RECENT)
    if folder.is_dir()
    for path in folder.iterdir()
    if path.name != "MANIFEST.md"
)
LAYOUTS = _native.layouts()
TYPES = {"int": (int,), "float": (float,), "bool": (bool,), "text": (str, bytes), "bytes": (bytes,)}


def conforms(value, field, where="value"):
    """Asserts that `value` is what `field` (name, kind, nullable, detail) declares."""
    _, kind, nullable, detail = field
    if value is None:
        assert nullable, f"{where}: None where the layout allows none"
        return
    if kind in TYPES:
        assert type(value) in TYPES[kind], f"{where}: {type(value).__name__}, declared {kind}"
    elif kind == "record":
        check_record(value, detail, where)
    elif kind == "list":
        length, element = detail
        assert type(value) is list and (length == 0 or len(value) == length), where
        for index, item in enumerate(value):
            conforms(item, element, f"{where}[{index}]")
    else:
        assert kind == "array", f"{where}: kind {kind}"
        dtype, shape = detail
        assert type(value) is bytes or (type(value) is dict and set(value) == {"offset", "length"})
        if type(value) is bytes and shape:
            import numpy as np

            size = np.dtype(dtype).itemsize * int(np.prod(shape))
            assert len(value) == size, f"{where}: {len(value)} bytes for {dtype} {shape}"


def check_record(value, layout, where="value"):
    fields = LAYOUTS[layout]
    assert type(value) is dict, f"{where}: {type(value).__name__}, declared record {layout}"
    assert list(value) == [field[0] for field in fields], f"{where}: fields of {layout}"
    for field in fields:
        conforms(value[field[0]], field, f"{where}.{field[0]}")


@pytest.fixture(params=SAMPLES, ids=lambda path: path.name)
def sample(request):
    return request.param


@pytest.mark.parametrize("unpack", [False, True])
def test_metadata_is_what_extract_reads(sample, unpack):
    try:
        expected = extract(open_raw(sample), unpack)
    except Exception as refused:  # LibRaw refuses the file: so must the op
        status, value, _, _ = native_answer("metadata", sample, unpack=unpack)
        assert (status, value) == (_native.REFUSED, {"call": "open_file", "code": refused.code})
        return
    status, value, _, _ = native_answer("metadata", sample, unpack=unpack)
    assert status == _native.VALUE, value
    not_utf8 = []

    def shown(text, field):
        if isinstance(text, str):
            return text
        not_utf8.append(field)
        return decode_text(text).shown

    camera = {name: shown(text, name) for name, text in value["camera"].items()}
    assert camera == dataclasses.asdict(expected.camera)
    cdesc = shown(value["cdesc"], "cdesc")
    texts = (shown(value["artist"], "artist"), shown(value["desc"], "desc"))
    assert (*texts, tuple(not_utf8)) == dataclasses.astuple(expected.texts)
    assert (value["taken"]["text"], value["taken"]["epoch"]) == expected.taken
    assert value["exposure"] == dataclasses.asdict(expected.exposure)
    assert value["sizes"] == dataclasses.asdict(expected.sizes)
    colour = expected.colour
    assert (cdesc, value["filters"], tuple(tile_letters(value["tile"], cdesc))) == (
        colour.cdesc,
        colour.filters,
        colour.pattern,
    )
    assert tuple(value["cam_mul"]) == colour.cam_mul
    assert tuple(map(tuple, value["rgb_cam"])) == colour.rgb_cam
    assert value["baseline_exposure"] == colour.baseline_exposure
    assert value["levels"] == dataclasses.asdict(expected.levels)
    lens = dict(value["lens"])
    lens["name"] = None if lens["name"] is None else decode_text(lens["name"])
    assert lens == dataclasses.asdict(expected.lens)
    place = None if expected.place is None else dataclasses.asdict(expected.place)
    assert value["place"] == place
    assert value["unpack_code"] == expected.unpack_code
    levels = None if expected.unpack_levels is None else dataclasses.asdict(expected.unpack_levels)
    assert value["unpack_levels"] == levels


@pytest.mark.parametrize(
    "op, args",
    [
        ("metadata", {"unpack": True}),
        ("row", {"unpack": False, "pictures": None}),
        ("raw", {"unpack": True, "image": True}),
        ("raw", {"unpack": False}),
    ],
)
def test_every_reply_holds_its_layout(sample, op, args):
    status, value, warnings, arrays = native_answer(op, sample, **args)
    assert type(warnings) is list and all(type(line) is str for line in warnings)
    if status == _native.REFUSED:
        assert value["call"] == "open_file" and type(value["code"]) is int
        return
    assert status == _native.VALUE, value
    check_record(value, op)
    placed = [
        item
        for item in _arrays(value)
        if type(item) is dict and item["offset"] + item["length"] <= memoryview(arrays).nbytes
    ]
    assert len(placed) == sum(1 for item in _arrays(value) if type(item) is dict)


def _arrays(value):
    if isinstance(value, dict):
        if set(value) == {"offset", "length"}:
            yield value
        else:
            for item in value.values():
                yield from _arrays(item)
    elif isinstance(value, list):
        for item in value:
            yield from _arrays(item)


def test_raw_gives_the_module_s_records_and_image(bayer16):
    import numpy as np

    import zub_libraw

    status, value, _, arrays = native_answer("raw", bayer16, unpack=True, image=True)
    assert status == _native.VALUE
    processor = zub_libraw.LibRaw()
    assert processor.open_file(str(bayer16)) == 0
    assert processor.unpack() == 0
    unpacked = value["unpacked"]
    sizes = processor.imgdata.sizes
    assert {name: unpacked["sizes"][name] for name in ("raw_width", "raw_height", "flip")} == {
        "raw_width": sizes.raw_width,
        "raw_height": sizes.raw_height,
        "flip": sizes.flip,
    }
    assert unpacked["idata"]["make"] == processor.imgdata.idata.make.encode()
    image = value["image"]
    pixels = (
        np.frombuffer(image, np.uint16)
        if type(image) is bytes
        else np.frombuffer(arrays, np.uint16, image["length"] // 2, image["offset"])
    )
    expected = np.asarray(memoryview(processor.imgdata.rawdata))
    np.testing.assert_array_equal(pixels.reshape(expected.shape), expected)
    np.testing.assert_array_equal(
        np.frombuffer(unpacked["color"]["rgb_cam"], np.float32).reshape(3, 4),
        processor.imgdata.color.rgb_cam,
    )


@pytest.mark.parametrize(
    "op, fd, args, message",
    [
        ("nothing", None, {}, "no op nothing"),
        ("metadata", -1, {}, "a request without its file's descriptor"),
        ("metadata", None, {"unpack": 1}, "argument unpack: expected a bool"),
    ],
)
def test_bad_requests_are_faults(bayer16, op, fd, args, message):
    opened = os.open(bayer16, os.O_RDONLY)
    try:
        status, value, warnings, _ = _native.answer(op, opened if fd is None else fd, args)
    finally:
        os.close(opened)
    assert (status, value, warnings) == (_native.FAULT, message, [])


def test_a_file_libraw_refuses_is_refused(tmp_path):
    junk = tmp_path / "junk.raw"
    junk.write_bytes(b"not a raw file" * 100)
    status, value, warnings, _ = native_answer("metadata", junk)
    assert (status, value) == (_native.REFUSED, {"call": "open_file", "code": FILE_UNSUPPORTED})


def test_warnings_are_libraw_s_data_errors_without_the_file_s_name(sample):
    """The handler words them as LibRaw's own does on stderr, less the name it starts with."""
    code = (
        "import sys, zub_libraw; p = zub_libraw.LibRaw(); "
        "p.open_file(sys.argv[1]) == 0 and p.unpack()"
    )
    printed = subprocess.run(
        [sys.executable, "-c", code, str(sample)], capture_output=True, text=True, check=True
    ).stderr
    expected = [line.removeprefix(f"{sample}: ") for line in printed.splitlines()]
    status, _, warnings, _ = native_answer("metadata", sample, unpack=True)
    assert [line for line in warnings if not line.startswith("LibRaw: ")] == expected


def test_constants_are_the_native_ones():
    assert _native.TILE_PERIOD == 48
    assert _native.CAPTURE_TIME_FORMAT == "%Y:%m:%d %H:%M:%S"
