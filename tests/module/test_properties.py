"""The property kinds, checked over every property of every record class."""

import math

import numpy as np
import pytest

import zub_libraw as z

U16, U32, I32, F32, F64 = "u16", "u32", "i32", "f32", "f64"

SCALARS = [
    (z.RawImageSizes, name, U16)
    for name in (
        "raw_height",
        "raw_width",
        "height",
        "width",
        "top_margin",
        "left_margin",
        "iheight",
        "iwidth",
        "raw_aspect",
    )
] + [
    (z.RawImageSizes, "raw_pitch", U32),
    (z.RawImageSizes, "pixel_aspect", F64),
    (z.RawImageSizes, "flip", I32),
    (z.PostprocessingParams, "bright", F32),
    (z.PostprocessingParams, "user_sat", I32),
    (z.PostprocessingParams, "user_black", I32),
    (z.dngLevels, "baseline_exposure", F32),
    (z.ColorData, "raw_bps", U32),
    (z.ColorData, "black", U32),
    (z.ColorData, "data_maximum", U32),
    (z.ColorData, "maximum", U32),
    (z.ColorData, "fmaximum", F32),
    (z.MainParameters, "filters", U32),
    (z.OtherParameters, "iso_speed", F32),
    (z.OtherParameters, "shutter", F32),
    (z.OtherParameters, "aperture", F32),
    (z.OtherParameters, "focal_len", F32),
    (z.OtherParameters, "shot_order", U32),
]
TEXTS = [
    (z.MainParameters, name, 64)
    for name in ("make", "model", "normalized_make", "normalized_model", "software")
]
TEXTS += [
    (z.MainParameters, "cdesc", 5),
    (z.OtherParameters, "desc", 512),
    (z.OtherParameters, "artist", 64),
]
ARRAYS = [
    (z.RawImageSizes, "mask", np.int32, (8, 4)),
    (z.dngLevels, "asshotneutral", np.float32, (4,)),
    (z.ColorData, "cam_mul", np.float32, (4,)),
    (z.ColorData, "cmatrix", np.float32, (3, 4)),
    (z.ColorData, "ccm", np.float32, (3, 4)),
    (z.ColorData, "rgb_cam", np.float32, (3, 4)),
]
RECORDS = [
    (z.libraw_data_t, name, cls)
    for name, cls in [
        ("rawdata", z.RawData),
        ("sizes", z.RawImageSizes),
        ("color", z.ColorData),
        ("params", z.PostprocessingParams),
        ("idata", z.MainParameters),
        ("other", z.OtherParameters),
    ]
] + [(z.RawData, "sizes", z.RawImageSizes), (z.ColorData, "dng_levels", z.dngLevels)]

INTEGER_RANGES = {U16: (0, 2**16 - 1), U32: (0, 2**32 - 1), I32: (-(2**31), 2**31 - 1)}


def ids(table):
    return [f"{row[0].__name__}.{row[1]}" for row in table]


def test_tables_cover_every_property():
    listed = {(row[0], row[1]) for table in (SCALARS, TEXTS, ARRAYS, RECORDS) for row in table}
    listed.add((z.OtherParameters, "timestamp"))
    present = {
        (cls, name)
        for cls in {row[0] for row in listed}
        for name, value in vars(cls).items()
        if isinstance(value, property)
    }
    assert present == listed


@pytest.mark.parametrize("cls, name, kind", SCALARS, ids=ids(SCALARS))
def test_scalar_fields_start_at_zero_and_keep_their_type(cls, name, kind):
    value = getattr(cls(), name)
    assert value == 0 and type(value) is (float if kind in (F32, F64) else int)


@pytest.mark.parametrize(
    "cls, name, kind",
    [r for r in SCALARS if r[2] in INTEGER_RANGES],
    ids=ids([r for r in SCALARS if r[2] in INTEGER_RANGES]),
)
def test_integer_fields_take_their_range_and_refuse_the_rest(cls, name, kind):
    record = cls()
    low, high = INTEGER_RANGES[kind]
    for accepted in (low, high, True):
        setattr(record, name, accepted)
        assert getattr(record, name) == accepted
    for refused in (low - 1, high + 1, 1.0, "1", None):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(record, name, refused)
        assert getattr(record, name) == 1


@pytest.mark.parametrize(
    "cls, name, kind",
    [r for r in SCALARS if r[2] in (F32, F64)],
    ids=ids([r for r in SCALARS if r[2] in (F32, F64)]),
)
def test_float_fields(cls, name, kind):
    record = cls()
    setattr(record, name, 100)
    assert getattr(record, name) == 100.0
    setattr(record, name, 0.1)
    assert getattr(record, name) == (0.10000000149011612 if kind == F32 else 0.1)
    setattr(record, name, -1e39)
    assert getattr(record, name) == (-math.inf if kind == F32 else -1e39)
    with pytest.raises(TypeError):
        setattr(record, name, "1.0")
    assert getattr(record, name) == (-math.inf if kind == F32 else -1e39)


@pytest.mark.parametrize("cls, name, size", TEXTS, ids=ids(TEXTS))
def test_text_fields(cls, name, size):
    record = cls()
    assert getattr(record, name) == ""
    setattr(record, name, "x" * (size + 6))
    assert getattr(record, name) == "x" * (size - 1)
    setattr(record, name, "ab\0cd")
    assert getattr(record, name) == "ab"
    for raw in (b"ok", bytearray(b"ok")):
        setattr(record, name, raw)
        assert getattr(record, name) == "ok"
    for refused in (5, None, "\udcff"):
        with pytest.raises(TypeError):
            setattr(record, name, refused)
        assert getattr(record, name) == "ok"


@pytest.mark.parametrize("cls, name, size", TEXTS, ids=ids(TEXTS))
def test_text_cut_inside_a_character_fails_to_decode_until_rewritten(cls, name, size):
    record = cls()
    setattr(record, name, "a" * (size - 2) + "é")
    with pytest.raises(UnicodeDecodeError):
        getattr(record, name)
    setattr(record, name, b"\xff")
    with pytest.raises(UnicodeDecodeError):
        getattr(record, name)
    setattr(record, name, "fine")
    assert getattr(record, name) == "fine"


@pytest.mark.parametrize("cls, name, dtype, shape", ARRAYS, ids=ids(ARRAYS))
def test_array_fields_are_fresh_copies_that_cannot_be_assigned(cls, name, dtype, shape):
    record = cls()
    first = getattr(record, name)
    assert first.dtype == dtype and first.shape == shape and not first.any()
    assert first.flags.c_contiguous and first.flags.writeable and first.flags.owndata
    assert first.strides == (4,) if len(shape) == 1 else first.strides == (16, 4)
    first[...] = 7
    second = getattr(record, name)
    assert second is not first and not second.any()
    for refused in (None, [1, 2, 3, 4], np.ones(shape, dtype)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(record, name, refused)
    assert type(record).__dict__[name].fset(record) is None  # the inert setter alone does nothing


# One writable field per record class, reached as (record) -> object holding it, name.
PROBES = {
    z.RawData: (lambda r: r.sizes, "raw_width"),
    z.RawImageSizes: (lambda r: r, "raw_width"),
    z.ColorData: (lambda r: r, "black"),
    z.PostprocessingParams: (lambda r: r, "user_sat"),
    z.MainParameters: (lambda r: r, "filters"),
    z.OtherParameters: (lambda r: r, "shot_order"),
    z.dngLevels: (lambda r: r, "baseline_exposure"),
}


@pytest.mark.parametrize("owner, name, cls", RECORDS, ids=ids(RECORDS))
def test_record_fields_are_views_and_copy_on_assignment(owner, name, cls):
    holder, field = PROBES[cls]
    record = owner()
    view = getattr(record, name)
    assert type(view) is cls and getattr(record, name) is view
    source = cls()
    setattr(holder(source), field, 7)
    setattr(record, name, source)
    assert getattr(holder(view), field) == 7
    setattr(holder(source), field, 8)
    assert getattr(holder(view), field) == 7
    setattr(record, name, getattr(record, name))  # its own view back
    assert getattr(record, name) is view and getattr(holder(view), field) == 7
    for refused in (
        None,
        5,
        z.MainParameters() if cls is not z.MainParameters else z.RawImageSizes(),
    ):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            setattr(record, name, refused)
    assert getattr(holder(view), field) == 7


def test_views_keep_their_owner_alive():
    levels = z.ColorData().dng_levels
    levels.baseline_exposure = 2.0
    assert levels.baseline_exposure == 2.0
    sizes = z.libraw_data_t().rawdata.sizes
    sizes.raw_width = 3
    assert sizes.raw_width == 3


@pytest.mark.parametrize(
    "cls, name",
    [(r[0], r[1]) for r in SCALARS + TEXTS + ARRAYS + RECORDS],
    ids=ids(SCALARS + TEXTS + ARRAYS + RECORDS),
)
def test_properties_cannot_be_deleted(cls, name):
    with pytest.raises(AttributeError):
        delattr(cls(), name)
