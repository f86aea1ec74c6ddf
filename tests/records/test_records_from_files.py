"""What LibRaw reads from a file reaches Python through every record."""

import time

import numpy as np
import pytest
from support import METADATA

import zub_libraw as z


@pytest.fixture
def utc(monkeypatch):
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    yield
    monkeypatch.undo()
    time.tzset()


def test_identity_and_shooting_information(opened):
    data = opened().imgdata
    idata, other = data.idata, data.other
    assert (idata.make, idata.model, idata.software) == (
        METADATA["make"],
        METADATA["model"],
        METADATA["software"],
    )
    assert (idata.normalized_model, idata.cdesc, idata.filters) == (
        "Fixture One",
        "RGBG",
        0xB4B4B4B4,
    )
    assert (other.iso_speed, other.shutter, other.aperture, other.focal_len) == (
        400.0,
        np.float32(1 / 125),
        4.0,
        35.0,
    )
    assert other.timestamp == "2021:06:07 08:09:10"
    assert (other.artist, other.desc) == (METADATA["artist"], METADATA["description"])


def test_sizes_and_colour(opened):
    data = opened().imgdata
    sizes, color = data.sizes, data.color
    assert (sizes.raw_height, sizes.raw_width, sizes.height, sizes.width) == (40, 64, 40, 64)
    assert (sizes.iheight, sizes.iwidth, sizes.flip, sizes.pixel_aspect) == (40, 64, 0, 1.0)
    assert (color.raw_bps, color.maximum) == (16, 65535)
    assert np.allclose(color.cam_mul, [2.0, 1.0, 4 / 3, 0.0])
    assert color.dng_levels.asshotneutral[:3].tolist() == pytest.approx([0.5, 1.0, 0.75])


def test_writes_through_views_reach_the_processor(opened):
    processor = opened()
    processor.imgdata.idata.make = "Edited"
    processor.imgdata.params.bright = 2
    processor.imgdata.sizes.raw_width = 100
    processor.imgdata.color.dng_levels.baseline_exposure = 0.5
    assert processor.imgdata.idata.make == "Edited" and processor.imgdata.params.bright == 2.0
    assert processor.imgdata.sizes.raw_width == 100
    assert processor.imgdata.color.dng_levels.baseline_exposure == 0.5


def test_mask_reads_the_processors_current_values(opened):
    sizes = opened().imgdata.sizes
    mask = sizes.mask
    mask[0, 0] = 99
    assert sizes.mask[0, 0] == 0
    with pytest.raises(TypeError):
        sizes.mask = mask


def test_timestamp_is_local_time(utc):
    assert z.OtherParameters().timestamp == "1970:01:01 00:00:00"
    with pytest.raises(TypeError):
        z.OtherParameters().timestamp = 0


def test_timestamp_that_localtime_cannot_convert_raises(utc):
    from support import record_memory

    other = z.OtherParameters()
    other.iso_speed = 1.5
    memory = record_memory(other, 24)
    assert np.frombuffer(memory, np.float32, 1)[0] == 1.5  # the layout is the one we expect
    np.frombuffer(memory, np.int64, 1, offset=16)[:] = 2**62  # a year beyond what struct tm holds
    with pytest.raises(ValueError, match="cannot be converted to local calendar time"):
        _ = other.timestamp


def test_text_without_nul_reads_up_to_the_field_size():
    from support import record_memory

    params = z.MainParameters()
    params.make = "probe"
    memory = record_memory(params, 4 + 64)  # make follows a four-byte guard
    assert memory.raw[4:9] == b"probe"
    memory.raw = bytes(4) + b"M" * 64
    params.model = "after"  # the next field starts right behind it
    assert params.make == "M" * 64
