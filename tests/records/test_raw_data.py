"""RawData: the raw image in place through the buffer protocol, and its guards."""

import ctypes
import itertools

import numpy as np
import pytest
from support import rawsample, unpacked

import zub_libraw as z


def test_free_standing_record_has_the_empty_buffer():
    view = memoryview(z.RawData())
    assert (view.shape, view.format, view.itemsize, view.nbytes, view.readonly) == (
        (0, 0),
        "B",
        1,
        0,
        False,
    )


@pytest.mark.parametrize("fixture", ["dng16", "dng8"])
def test_buffer_is_the_unpacked_image_sample_for_sample(request, fixture):
    path, pixels = request.getfixturevalue(fixture)
    processor = unpacked(path)
    assert processor.imgdata.color.raw_bps == (16 if fixture == "dng16" else 8)
    image = np.asarray(processor.imgdata.rawdata)
    height, width = pixels.shape
    assert (image.dtype, image.shape, image.strides) == (np.uint16, (height, width), (2 * width, 2))
    assert np.array_equal(image, pixels)
    view = memoryview(processor.imgdata.rawdata)
    assert (view.format, view.itemsize, view.readonly) == ("H", 2, False)


def test_buffer_shares_libraw_memory_and_keeps_the_processor_alive(opened):
    processor = opened()
    image = np.asarray(processor.imgdata.rawdata)
    image[1, 2] = 4242
    assert np.asarray(processor.imgdata.rawdata)[1, 2] == 4242
    assert np.shares_memory(image, np.asarray(processor.imgdata.rawdata))
    del processor
    assert image[1, 2] == 4242


def test_shape_follows_the_records_own_sizes(opened):
    processor = opened()
    data = processor.imgdata
    assert [
        getattr(data.rawdata.sizes, f) for f in ("raw_height", "raw_width", "height", "width")
    ] == [getattr(data.sizes, f) for f in ("raw_height", "raw_width", "height", "width")]
    data.sizes.raw_width = 10
    assert np.asarray(data.rawdata).shape == (40, 64)
    data.rawdata.sizes.raw_width = 63
    assert (np.asarray(data.rawdata).shape, np.asarray(data.rawdata).strides) == (
        (40, 63),
        (126, 2),
    )


@pytest.mark.parametrize("name", ["kodak_dc120_8bit.kdc", "kodak_dc50.kdc"])
def test_eight_bit_cameras_unpack_into_sixteen_bit_samples(name):
    processor = unpacked(rawsample(name))
    assert processor.imgdata.color.raw_bps == 8
    image = np.asarray(processor.imgdata.rawdata)
    sizes = processor.imgdata.rawdata.sizes
    assert (image.dtype, image.shape) == (np.uint16, (sizes.raw_height, sizes.raw_width))
    assert image.max() == (16383 if name == "kodak_dc50.kdc" else 130)


def test_subclasses_export_the_same_buffer():
    class Mine(z.RawData):
        pass

    record = Mine()
    assert memoryview(record).shape == (0, 0)
    record.sizes.raw_width = record.sizes.raw_height = 2
    with pytest.raises(BufferError):
        memoryview(record)


class TestExtentGuard:
    """A request never describes memory beyond what LibRaw allocated."""

    @pytest.mark.parametrize(
        "field, value", [("raw_width", 65), ("raw_height", 41), ("raw_width", 65535)]
    )
    def test_sizes_raised_from_python(self, opened, field, value):
        processor = opened()
        setattr(processor.imgdata.rawdata.sizes, field, value)
        with pytest.raises(BufferError, match="allocated 2560"):
            memoryview(processor.imgdata.rawdata)

    def test_sizes_copied_in_from_a_larger_image(self, opened):
        small, large = z.RawImageSizes(), z.RawImageSizes()
        large.raw_height, large.raw_width = 2000, 3000
        processor = opened()
        processor.imgdata.rawdata.sizes = large
        with pytest.raises(BufferError):
            memoryview(processor.imgdata.rawdata)
        processor.imgdata.rawdata.sizes = small
        assert memoryview(processor.imgdata.rawdata).shape == (0, 0)

    def test_null_image_with_sizes(self):
        record = z.RawData()
        record.sizes.raw_height = 3
        assert memoryview(record).nbytes == 0  # an empty extent exposes nothing either way
        record.sizes.raw_width = 2
        with pytest.raises(BufferError, match="no single-channel raw image"):
            memoryview(record)

    @pytest.mark.parametrize(
        "name", ["apple_iphone12pro_proraw_stripped.dng", "fujifilm_xh1_linear_lossy.dng"]
    )
    def test_linear_dngs_hold_no_single_channel_image(self, name):
        processor = unpacked(rawsample(name))
        with pytest.raises(BufferError, match="no single-channel raw image"):
            memoryview(processor.imgdata.rawdata)


class TestCopiesNeverReferToProcessorMemory:
    def test_free_standing_raw_data(self, opened):
        processor = opened()
        copy = z.RawData()
        copy.sizes = processor.imgdata.rawdata.sizes
        processor_copy = z.LibRaw()
        processor_copy.imgdata = processor.imgdata
        del processor
        for record in (copy, processor_copy.imgdata.rawdata):
            with pytest.raises(BufferError):
                memoryview(record)

    def test_free_standing_aggregate(self, opened):
        processor = opened()
        copy = z.libraw_data_t()
        copy.rawdata = processor.imgdata.rawdata
        assert copy.rawdata.sizes.raw_width == 64
        processor.open_file(
            "/nonexistent"
        )  # LibRaw frees the image the copy would otherwise point at
        with pytest.raises(BufferError, match="no single-channel raw image"):
            memoryview(copy.rawdata)


class Py_buffer(ctypes.Structure):
    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.c_void_p),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
        ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
        ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
        ("internal", ctypes.c_void_p),
    ]


get_buffer = ctypes.pythonapi.PyObject_GetBuffer
get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int]
release_buffer = ctypes.pythonapi.PyBuffer_Release
release_buffer.argtypes = [ctypes.POINTER(Py_buffer)]
release_buffer.restype = None
is_contiguous = ctypes.pythonapi.PyBuffer_IsContiguous
is_contiguous.argtypes = [ctypes.POINTER(Py_buffer), ctypes.c_char]

WRITABLE, FORMAT = 0x1, 0x4
REQUESTS = {
    "SIMPLE": 0,
    "ND": 0x8,
    "STRIDES": 0x18,
    "C_CONTIGUOUS": 0x38,
    "F_CONTIGUOUS": 0x58,
    "ANY_CONTIGUOUS": 0x98,
    "INDIRECT": 0x118,
}


def layout(kind, dng16):
    """A RawData with the given extent, and the processor exporting it (or None)."""
    if kind == "empty":
        return z.RawData(), None
    processor = unpacked(dng16[0])
    sizes = processor.imgdata.rawdata.sizes
    if kind == "row":
        sizes.raw_height = 1
    elif kind == "column":
        sizes.raw_width = 1
    return processor.imgdata.rawdata, processor


@pytest.mark.parametrize("kind", ["image", "row", "column", "empty"])
def test_every_buffer_request_is_granted_exactly_or_refused(dng16, kind):
    # C consumers (Cython, ctypes) once got C strides for a Fortran request and a null
    # shape for PyBUF_ND. CPython's rules: grant each request as asked or refuse it.
    record, processor = layout(kind, dng16)
    height, width = record.sizes.raw_height, record.sizes.raw_width
    itemsize, fmt = (1, b"B") if kind == "empty" else (2, b"H")
    fortran = height <= 1 or width <= 1
    for (name, request), writable, with_format in itertools.product(
        REQUESTS.items(), (0, WRITABLE), (0, FORMAT)
    ):
        flags, case = request | writable | with_format, (name, writable, with_format)
        view = Py_buffer()
        if (name == "F_CONTIGUOUS" and not fortran) or (name == "SIMPLE" and with_format):
            with pytest.raises(BufferError):
                get_buffer(record, ctypes.byref(view), flags)
            assert view.obj is None, case
            if processor is not None:
                assert processor.unpack() != 0, case  # the refusal left nothing exported
            continue
        assert get_buffer(record, ctypes.byref(view), flags) == 0, case
        try:
            assert (view.obj, view.len, view.itemsize, view.readonly) == (
                id(record),
                height * width * itemsize,
                itemsize,
                0,
            ), case
            assert view.format == (fmt if with_format else None), case
            if request:
                assert (view.ndim, view.shape[:2]) == (2, [height, width]), case
            else:
                assert (view.ndim, bool(view.shape)) == (1, False), case
            if request & 0x10:
                assert view.strides[:2] == [width * itemsize, itemsize], case
            else:
                assert not view.strides, case
            assert not view.suboffsets, case
            # Plain bytes (no shape) are contiguous in every order.
            expected = [1, fortran or not request, 1]
            assert [is_contiguous(ctypes.byref(view), order) for order in b"CFA"] == expected, case
            if processor is not None:
                with pytest.raises(BufferError):
                    processor.unpack()
        finally:
            release_buffer(ctypes.byref(view))
        if processor is not None:
            assert processor.unpack() != 0, case  # released: nothing stays exported
