import pytest


@pytest.fixture(scope="session")
def bayer16(dng16):
    """The 16-bit test DNG's path."""
    return dng16[0]


@pytest.fixture(scope="session")
def bayer8(dng8):
    """The 8-bit test DNG's path."""
    return dng8[0]
