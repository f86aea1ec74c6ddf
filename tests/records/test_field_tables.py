"""The record field tables (src/records/tables.hpp) against the module they declare: the
layout export lists every property of every record class, in order, with its kind, and
the visitor a reply writer uses gives every property's value, on every real sample.

The visitor and the export are read through tests/processor/core_probe.cpp, a test
extension over the same pybind11-free headers the module and the reader are built from.
"""

from __future__ import annotations

import time

import numpy as np
import pytest
from support import comparable, core_probe, every_sample

import zub_libraw as z

CLASSES = [
    value
    for value in vars(z).values()
    if isinstance(value, type) and value not in (z.LibRaw, z.LibRaw_errors)
]
CAPTURE_TIME = "%Y:%m:%d %H:%M:%S"


@pytest.fixture(scope="session")
def probe(tmp_path_factory):
    return core_probe(tmp_path_factory)


@pytest.fixture(scope="session")
def layouts(probe):
    return probe.record_layouts()


def properties(cls) -> list[str]:
    return [name for name, value in vars(cls).items() if isinstance(value, property)]


def test_layouts_cover_every_record_class_and_property_in_order(layouts):
    assert sorted(layouts) == sorted(cls.__name__ for cls in CLASSES)
    for cls in CLASSES:
        assert [field[0] for field in layouts[cls.__name__]] == properties(cls), cls


def test_each_fields_kind_dtype_and_shape_are_the_modules(layouts):
    for cls in CLASSES:
        record = cls()
        for name, kind, dtype, shape, nested in layouts[cls.__name__]:
            value = getattr(record, name)
            where = f"{cls.__name__}.{name}"
            assert (nested is not None) == (kind == "record"), where
            if kind == "record":
                assert type(value) is getattr(z, nested) and shape == (), where
            elif kind == "array":
                assert isinstance(value, np.ndarray), where
                assert (value.dtype, value.shape) == (np.dtype(dtype), shape), where
            elif kind == "text":
                assert isinstance(value, str) and len(shape) == 1, where
                setattr(record, name, "x" * (shape[0] + 5))  # the field keeps N - 1 bytes
                assert getattr(record, name) == "x" * (shape[0] - 1), where
            elif kind == "timestamp":
                assert isinstance(value, str) and (dtype, shape) == ("int64", ()), where
            else:
                assert kind == "scalar" and shape == (), where
                assert_scalar_holds(record, name, np.dtype(dtype), where)


def assert_scalar_holds(record, name: str, dtype: np.dtype, where: str) -> None:
    """The property takes exactly the values of `dtype`: its C type is the layout's."""
    if dtype.kind == "f":
        setattr(record, name, 0.1)
        assert getattr(record, name) == float(dtype.type(0.1)), where
        return
    limits = np.iinfo(dtype)
    ends = ((int(limits.max), int(limits.max) + 1), (int(limits.min), int(limits.min) - 1))
    for inside, outside in ends:
        setattr(record, name, inside)
        assert getattr(record, name) == inside, where
        with pytest.raises(TypeError):
            setattr(record, name, outside)


def module_values(record, layouts) -> dict:
    """Every property of a module record as the visitor gives it: texts as their bytes,
    the capture time as its seconds (checked against the module's text)."""
    values = {}
    for name, kind, _dtype, _shape, _nested in layouts[type(record).__name__]:
        if kind == "text":
            try:
                values[name] = getattr(record, name).encode()
            except UnicodeDecodeError as error:
                values[name] = bytes(error.object)
        elif kind == "timestamp":
            values[name] = None  # compared with the visitor's seconds by the caller
        elif kind == "record":
            values[name] = module_values(getattr(record, name), layouts)
        else:
            values[name] = getattr(record, name)
    return values


def assert_visitor_gives_module_values(probe, layouts, data) -> None:
    visited = probe.record_values(data)
    expected = module_values(data, layouts)
    seconds = visited["other"]["timestamp"]
    try:
        shown = data.other.timestamp
    except ValueError:
        shown = None
    try:
        local = time.strftime(CAPTURE_TIME, time.localtime(seconds))
    except (OverflowError, OSError, ValueError):
        local = None
    assert shown == local
    visited["other"]["timestamp"] = expected["other"]["timestamp"] = None
    assert comparable(visited) == comparable(expected)


@pytest.mark.parametrize("path", every_sample())
def test_visitor_gives_every_property_of_every_sample(probe, layouts, path):
    processor = z.LibRaw()
    assert_visitor_gives_module_values(probe, layouts, processor.imgdata)
    if processor.open_file(str(path)) != 0:
        return
    assert_visitor_gives_module_values(probe, layouts, processor.imgdata)
    if processor.unpack() == 0:
        assert_visitor_gives_module_values(probe, layouts, processor.imgdata)


def test_visitor_reads_free_standing_records_and_texts_as_bytes(probe):
    params = z.MainParameters()
    params.make = "Ünïcode"
    params.cdesc = "RGBGX"
    assert probe.record_values(params)["make"] == "Ünïcode".encode()
    assert probe.record_values(params)["cdesc"] == b"RGBG"
    levels = z.dngLevels()
    levels.baseline_exposure = 0.5
    values = probe.record_values(levels)
    assert values["baseline_exposure"] == 0.5
    assert values["asshotneutral"].dtype == levels.asshotneutral.dtype
    with pytest.raises(TypeError):
        probe.record_values(object())


def test_native_part_exports_the_tables_layouts(layouts):
    """What the caller checks the reader's replies against comes from the same tables."""
    from zub_libraw_tools import _native

    if not hasattr(_native, "record_layouts"):
        pytest.skip("this build's native part does not export the record layouts yet")
    assert _native.record_layouts() == layouts
