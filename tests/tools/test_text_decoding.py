"""Text fields as they come: UTF-8 where they are, their bytes escaped where not."""

from __future__ import annotations

import pytest
from tools_support import small_dng

from zub_libraw_tools.libraw_calls import open_raw
from zub_libraw_tools.text import UNDECODABLE_MARK, read_text


@pytest.mark.parametrize(
    "artist, shown, utf8",
    [
        (
            b"M\xfcller",
            UNDECODABLE_MARK + "M\\xfcller",
            False,
        ),  # Latin-1, as older cameras write it
        ("Müller".encode(), "Müller", True),
        (b"", "", True),
    ],
)
def test_read_text(tmp_path, artist, shown, utf8):
    other = open_raw(small_dng(tmp_path / "a.dng", artist=artist)).imgdata.other
    assert read_text(other, "artist") == (shown, artist, utf8)
