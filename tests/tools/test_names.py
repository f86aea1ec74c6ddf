"""Opening any name the file system holds, and LibRaw's refusal of it."""

from __future__ import annotations

import os
import pathlib

import pytest
from tools_support import NON_UTF8_NAME, small_dng

from zub_libraw_tools.libraw_calls import LibRawFailure, open_raw
from zub_libraw_tools.names import display_name, fs_name


@pytest.mark.parametrize("kind", [bytes, os.fsdecode, lambda name: pathlib.Path(os.fsdecode(name))])
def test_opens_a_name_that_is_not_utf8_in_every_form(tmp_path, kind):
    path = os.path.join(os.fsencode(tmp_path), NON_UTF8_NAME)
    small_dng(path)
    name = kind(path)
    assert fs_name(name) == path
    assert display_name(name).endswith("caf\\xe9.dng")
    assert open_raw(name).imgdata.idata.model == "Synthetic"


def test_refusal_carries_the_code(tmp_path):
    with pytest.raises(LibRawFailure) as refused:
        open_raw(tmp_path / "missing.dng")
    assert refused.value.code == -100009
    assert str(refused.value) == "open_file: -100009 (LIBRAW_IO_ERROR: Input/output error)"
    refused.value.file = "missing.dng"  # named once known, as develop() names it
    assert str(refused.value).startswith("missing.dng: open_file: -100009")
