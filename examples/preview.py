"""Write a quick colour preview of a raw file as a PNG.

    python examples/preview.py [RAW-FILE] [-o OUT.png]

Each 2x2 block of the Bayer mosaic (6x6 for X-Trans) becomes one colour pixel,
its cells sorted into red, green and blue by LibRaw's COLOR. Then the black level
is removed, the values are scaled to LibRaw's maximum, white-balanced with the
camera's multipliers and given a display gamma of 2.2. No demosaicing, no colour
matrix: a picture to look at, not a rendering. Needs NumPy and Pillow only.
Without a file it previews the project's built-in colour chart.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np
from identify import return_code
from numpy.typing import NDArray
from PIL import Image
from sample_dng import builtin_sample_file

import zub_libraw

DISPLAY_GAMMA = 2.2
# LibRaw's flip code to quarter turns counter-clockwise, as numpy.rot90 counts them.
QUARTER_TURNS = {0: 0, 3: 2, 5: 1, 6: 3}


def mosaic_period(processor: zub_libraw.LibRaw) -> int:
    """Side of the smallest square block that holds every colour of the filter layout."""
    span = 12
    colours = np.array([[processor.COLOR(r, c) for c in range(span)] for r in range(span)])
    for period in (2, 6):
        tile = np.tile(colours[:period, :period], (span // period, span // period))
        found = {1 if c == 3 else int(c) for c in tile.flat}  # 3 is the second green
        if np.array_equal(colours, tile) and found == {0, 1, 2}:
            return period
    raise ValueError("the filter layout repeats neither every 2 nor every 6 photosites")


def white_balance(cam_mul: NDArray[np.float32]) -> NDArray[np.float64]:
    """The camera's red, green and blue multipliers relative to green; none when unknown."""
    rgb = cam_mul[:3].astype(np.float64)
    return rgb / rgb[1] if np.all(rgb > 0) else np.ones(3)


def collapse(processor: zub_libraw.LibRaw) -> NDArray[np.float64]:
    """Mean red, green and blue of each block of the visible area, in raw units."""
    data = processor.imgdata
    sizes = data.sizes
    period = mosaic_period(processor)
    height, width = sizes.height // period * period, sizes.width // period * period
    # A view of LibRaw's memory; astype copies the visible area out of it.
    raw = np.asarray(data.rawdata)
    visible = raw[
        sizes.top_margin : sizes.top_margin + height, sizes.left_margin : sizes.left_margin + width
    ]
    blocks = visible.astype(np.float64).reshape(height // period, period, width // period, period)
    # COLOR counts rows and columns from the visible area's corner.
    colours = np.array([[processor.COLOR(r, c) for c in range(period)] for r in range(period)])
    colours[colours == 3] = 1
    cells = np.stack([colours == channel for channel in range(3)], axis=-1)  # (period, period, 3)
    rgb: NDArray[np.float64] = np.einsum("ipjq,pqc->ijc", blocks, cells / cells.sum(axis=(0, 1)))
    return rgb


def preview(processor: zub_libraw.LibRaw) -> Image.Image:
    """The preview of an unpacked processor's raw image."""
    data = processor.imgdata
    if data.idata.filters == 0:
        raise ValueError("not a colour mosaic (a linear or full-colour raw): nothing to collapse")
    color, sizes = data.color, data.sizes
    black, maximum = color.black, color.maximum
    if maximum <= black:
        raise ValueError(f"maximum {maximum} is not above the black level {black}")
    linear = (collapse(processor) - black) / (maximum - black) * white_balance(color.cam_mul)
    display = np.clip(linear, 0, 1) ** (1 / DISPLAY_GAMMA)
    image = Image.fromarray(np.round(display * 255).astype(np.uint8))
    if abs(sizes.pixel_aspect - 1) > 0.005:
        image = image.resize((round(image.width * sizes.pixel_aspect), image.height))
    turns = QUARTER_TURNS.get(sizes.flip, 0)
    return Image.fromarray(np.rot90(np.asarray(image), turns)) if turns else image


def write_preview(raw_file: str, out: pathlib.Path) -> int:
    processor = zub_libraw.LibRaw()
    step, code = "open_file", processor.open_file(raw_file)
    if code == zub_libraw.LibRaw_errors.LIBRAW_SUCCESS:
        step, code = "unpack", processor.unpack()
    if code != zub_libraw.LibRaw_errors.LIBRAW_SUCCESS:
        print(f"{raw_file}: {step} returned {return_code(code)}", file=sys.stderr)
        return 1
    try:
        image = preview(processor)
    except ValueError as error:
        print(f"{raw_file}: {error}", file=sys.stderr)
        return 1
    image.save(out)
    print(f"wrote {out} ({image.width} x {image.height}) from {raw_file}")
    return 0


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "raw_file", nargs="?", help="raw camera file (default: the built-in sample)"
    )
    parser.add_argument("-o", "--output", type=pathlib.Path, default=pathlib.Path("preview.png"))
    args = parser.parse_args(argv[1:])
    if args.raw_file:
        return write_preview(args.raw_file, args.output)
    with builtin_sample_file() as sample:
        return write_preview(str(sample), args.output)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
