"""LibRaw's dcraw_emu as the oracle of develop: the same LibRaw build, the matching flags."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
from typing import NamedTuple

import numpy as np
import tifffile
from support import libraw_tool


class Written(NamedTuple):
    pixels: np.ndarray  # (height, width, colours), as develop() shapes them
    profile: bytes | None  # the ICC profile it embeds


def dcraw_emu(source: os.PathLike[str], flags: list[str], folder: pathlib.Path) -> Written:
    """dcraw_emu -T FLAGS on a copy of `source` (it writes beside its input): its TIFF."""
    copy = folder / f"in{pathlib.Path(source).suffix}"
    shutil.copyfile(source, copy)
    out = folder / "dcraw_emu.tiff"
    done = subprocess.run(
        [libraw_tool("dcraw_emu"), "-T", *flags, "-Z", str(out), str(copy)],
        capture_output=True,
        text=True,
    )
    assert done.returncode == 0 and out.is_file(), done.stderr
    with tifffile.TiffFile(out) as tiff:
        page = tiff.pages[0]
        array = page.asarray()
        profile = page.tags.get("InterColorProfile")
        return Written(
            array if array.ndim == 3 else array[..., None],
            None if profile is None else bytes(profile.value),
        )
