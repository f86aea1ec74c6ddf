"""Open and unpack a raw file with LibRaw and print what it found.

    python examples/identify.py [RAW-FILE]

Without a file it runs on the project's built-in sample.
"""

from __future__ import annotations

import pathlib
import sys

import zub_libraw

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from sample_dng import builtin_sample_file  # noqa: E402

COLOUR_LETTERS = "RGBG"


def return_code(code: int) -> str:
    name = zub_libraw.LibRaw_errors(code).name
    return str(code) if name == "???" else f"{code} ({name})"


def filter_pattern(processor: zub_libraw.LibRaw, rows: int, cols: int) -> list[str]:
    cdesc = processor.imgdata.idata.cdesc or COLOUR_LETTERS
    letters = cdesc + "?" * (7 - len(cdesc))
    return ["".join(letters[processor.COLOR(r, c)] for c in range(cols)) for r in range(rows)]


def identify(path: str) -> int:
    processor = zub_libraw.LibRaw()
    opened = processor.open_file(path)
    print(f"file:          {path}")
    print(f"open_file:     {return_code(opened)}")
    if opened != zub_libraw.LibRaw_errors.LIBRAW_SUCCESS:
        return 1
    data = processor.imgdata
    idata, sizes, color, other = data.idata, data.sizes, data.color, data.other
    print(f"camera:        {idata.make} {idata.model}")
    print(f"normalised:    {idata.normalized_make} {idata.normalized_model}")
    print(f"software:      {idata.software}")
    print(f"raw size:      {sizes.raw_width} x {sizes.raw_height}")
    print(
        f"visible size:  {sizes.width} x {sizes.height} "
        f"at left {sizes.left_margin}, top {sizes.top_margin}"
    )
    print(
        f"output size:   {sizes.iwidth} x {sizes.iheight}, "
        f"pixel aspect {sizes.pixel_aspect:g}, flip {sizes.flip}"
    )
    print(f"colours:       {idata.cdesc}, filters 0x{idata.filters:08x}")
    print("pattern:       " + "\n               ".join(filter_pattern(processor, 6, 6)))
    print("camera mul:    " + " ".join(f"{m:.4g}" for m in color.cam_mul))
    print(f"ISO:           {other.iso_speed:g}")
    shutter = f"1/{1 / other.shutter:.4g} s" if 0 < other.shutter < 1 else f"{other.shutter:g} s"
    print(f"shutter:       {shutter}")
    print(f"aperture:      f/{other.aperture:g}")
    print(f"focal length:  {other.focal_len:g} mm")
    try:
        taken = other.timestamp
    except ValueError as error:
        taken = f"unknown ({error})"
    print(f"taken:         {taken}")
    print(f"artist:        {other.artist}")
    print(f"description:   {other.desc}")
    print(f"black/maximum: {color.black} / {color.maximum} after open")

    unpacked = processor.unpack()
    print(f"unpack:        {return_code(unpacked)}")
    if unpacked != zub_libraw.LibRaw_errors.LIBRAW_SUCCESS:
        return 1
    print(
        f"black/maximum: {color.black} / {color.maximum} after unpack, "
        f"{color.raw_bps} bits per sample"
    )
    return 0


def main(argv: list[str]) -> int:
    if len(argv) > 1:
        return identify(argv[1])
    with builtin_sample_file() as sample:
        return identify(str(sample))


if __name__ == "__main__":
    sys.exit(main(sys.argv))
