"""The native develop: dcraw_process on a module processor, copied into the caller's
buffer, the processor put back as unpack left it."""

from __future__ import annotations

import numpy as np
import pytest
from support import rawsample, unpacked

import zub_libraw
from zub_libraw_tools import _native
from zub_libraw_tools.codes import OUT_OF_ORDER_CALL
from zub_libraw_tools.developing import DevelopOptions, develop_processor
from zub_libraw_tools.libraw_calls import LibRawFailure


def allocate(height, width, colours, bits):
    return np.empty((height, width, colours), np.uint16 if bits == 16 else np.uint8)


def state(processor: zub_libraw.LibRaw) -> dict[str, object]:
    """What dcraw_process rewrites and a caller reads: sizes, maximum, black, params."""
    sizes, color, params = (
        processor.imgdata.sizes,
        processor.imgdata.color,
        processor.imgdata.params,
    )
    return {
        "sizes": [getattr(sizes, f) for f in ("width", "height", "iwidth", "iheight", "flip")],
        "color": (color.maximum, color.black, color.data_maximum),
        "params": (params.bright, params.user_black, params.user_sat),
    }


def test_the_processor_reads_as_after_unpack_and_develops_again_alike():
    # Half size, a turn, a stretch and a user black change every one of those fields.
    processor = unpacked(rawsample("kodak_dc120_8bit.kdc"))
    before = state(processor)
    options = DevelopOptions(half_size=True, flip=6, user_black=3, bright=2.0, bits=16)
    first = develop_processor(processor, options)
    assert state(processor) == before
    np.testing.assert_array_equal(develop_processor(processor, options), first)


def test_output_profile_is_this_develop_s_own():
    processor = unpacked(rawsample("kodak_dc50.kdc"))
    adobe = DevelopOptions(half_size=True, colour_space="adobe").params()
    code, _, profile = _native.develop(processor, adobe, allocate)
    assert code == 0 and b"Adobe RGB (1998)" in profile
    raw = DevelopOptions(half_size=True, colour_space="raw").params()
    assert _native.develop(processor, raw, allocate)[2] == b""  # none built, no stale one


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda h, w, c, b: bytearray(h * w * c * b // 8 - 1), ValueError, "not the"),
        (lambda h, w, c, b: bytes(h * w * c * b // 8), BufferError, "writable"),
        (lambda h, w, c, b: allocate(h, w, c, b)[:, ::2], ValueError, "contiguous"),
        (lambda h, w, c, b: 1 / 0, ZeroDivisionError, "division"),
    ],
)
def test_a_buffer_that_cannot_take_the_image_is_refused(make, error, message):
    processor = unpacked(rawsample("kodak_dc50.kdc"))
    params = DevelopOptions(half_size=True).params()
    with pytest.raises(error, match=message):
        _native.develop(processor, params, make)
    code, image, _ = _native.develop(processor, params, allocate)  # nothing left half-done
    assert code == 0 and image.shape == (256, 384, 3)


def test_unknown_fields_and_calls_out_of_order():
    processor = zub_libraw.LibRaw()
    with pytest.raises(KeyError, match="no processing field user_qaul"):
        _native.develop(processor, {"user_qaul": 3}, allocate)
    assert processor.open_file(str(rawsample("kodak_dc50.kdc"))) == 0
    assert _native.develop(processor, {}, allocate) == (OUT_OF_ORDER_CALL, None, b"")
    with pytest.raises(LibRawFailure, match="dcraw_process: -4"):
        develop_processor(processor)
    with pytest.raises(TypeError, match="expected a zub_libraw.LibRaw"):
        _native.develop(object(), {}, allocate)
