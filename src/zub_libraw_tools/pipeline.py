"""From an unpacked raw image to sRGB, from the records alone, the way LibRaw's
dcraw_process does it: black and maximum, white balance, demosaic, rgb_cam, stretch
and flip. Values are float32 with 1.0 for LibRaw's 65535.

Memory: the visible mosaic (one plane), the demosaiced image (three planes) and a
few planes of temporaries, under four image-sized (three-plane) float32 arrays.
"""

from __future__ import annotations

import dataclasses
import warnings
from collections.abc import Sequence

import numpy as np
import zub_libraw
from numpy.typing import NDArray

Floats = NDArray[np.float32]

# LibRaw's adjust_maximum: a data maximum above this share of the maximum replaces it.
ADJUST_MAXIMUM_THRESHOLD = 0.75
# LibRaw's automatic white balance looks at blocks of this side and skips any block
# with a value this close to the maximum.
GREY_BLOCK = 8
GREY_SATURATION_MARGIN = 25
SECOND_GREEN = 3
LIBRAW_SCALE = 65535.0
# White balance choices besides four explicit multipliers.
AS_SHOT, DAYLIGHT, NO_BALANCE = "as-shot", "daylight", "none"
WhiteBalance = str | tuple[float, float, float, float]


class NotRenderable(Exception):
    """The file holds nothing this pipeline can turn into a picture."""


@dataclasses.dataclass(frozen=True)
class Layout:
    """The filter colours (0 R, 1 G, 2 B, 3 second G) of one period of the mosaic."""

    colours: NDArray[np.int64]

    @property
    def period(self) -> int:
        return len(self.colours)

    def cells(self, colour: int) -> list[tuple[int, int]]:
        return [
            (i, j)
            for i in range(self.period)
            for j in range(self.period)
            if self.colours[i, j] == colour
        ]


def mosaic_layout(processor: zub_libraw.LibRaw) -> Layout:
    """The layout read through COLOR; a mosaic repeating every 2 (Bayer) or 6 (X-Trans)."""
    if processor.imgdata.idata.filters == 0:
        raise NotRenderable("no colour mosaic (filters 0: a linear or full-colour raw file)")
    span = 12
    colours = np.array([[processor.COLOR(r, c) for c in range(span)] for r in range(span)])
    for period in (2, 6):
        tile = colours[:period, :period]
        found = {1 if c == SECOND_GREEN else int(c) for c in tile.flat}
        if np.array_equal(colours, np.tile(tile, (span // period, span // period))) and found == {
            0,
            1,
            2,
        }:
            return Layout(tile.copy())
    raise NotRenderable("a filter layout that repeats neither every 2 nor every 6 photosites")


def visible_mosaic(processor: zub_libraw.LibRaw) -> NDArray[np.uint16]:
    """The visible area of the raw image: a view of LibRaw's memory."""
    data = processor.imgdata
    sizes = data.sizes
    raw = np.asarray(data.rawdata)
    if raw.size == 0:
        raise NotRenderable(
            "no raw image after unpack (LibRaw keeps this one in a form no record carries)"
        )
    visible = raw[
        sizes.top_margin : sizes.top_margin + sizes.height,
        sizes.left_margin : sizes.left_margin + sizes.width,
    ]
    if visible.shape != (sizes.height, sizes.width) or visible.size == 0:
        raise NotRenderable(
            f"the visible area {sizes.width} x {sizes.height} is not inside the raw image"
        )
    return visible


def levels(visible: NDArray[np.uint16], black: int, maximum: int) -> tuple[Floats, float]:
    """The mosaic less black, in raw units, and the maximum LibRaw scales to: its
    maximum less black, or the data's maximum when that is just below it."""
    mosaic = visible.astype(np.float32)
    mosaic -= black
    np.maximum(mosaic, 0, out=mosaic)
    white = float(maximum - black)
    if white <= 0:
        raise NotRenderable(f"maximum {maximum} is not above the black level {black}")
    data_maximum = float(mosaic.max())
    if ADJUST_MAXIMUM_THRESHOLD * white < data_maximum < white:
        white = data_maximum
    return mosaic, white


def grey_multipliers(mosaic: Floats, layout: Layout, white: float) -> NDArray[np.float64]:
    """LibRaw's automatic white balance: 1 / mean of each colour over the 8x8 blocks
    that hold no value near saturation."""
    height, width = mosaic.shape
    rows, cols = -(-height // GREY_BLOCK), -(-width // GREY_BLOCK)
    padded = np.full((rows * GREY_BLOCK, cols * GREY_BLOCK), np.nan, np.float32)
    padded[:height, :width] = mosaic
    peaks = np.nanmax(padded.reshape(rows, GREY_BLOCK, cols, GREY_BLOCK), axis=(1, 3))
    del padded
    unsaturated = peaks <= white - GREY_SATURATION_MARGIN
    keep = np.repeat(np.repeat(unsaturated, GREY_BLOCK, 0), GREY_BLOCK, 1)[:height, :width]
    period = layout.period
    colours = np.tile(layout.colours.astype(np.int8), (-(-height // period), -(-width // period)))
    kept_colours = colours[:height, :width][keep]
    sums = np.bincount(kept_colours, weights=mosaic[keep], minlength=4)
    counts = np.bincount(kept_colours, minlength=4)
    multipliers = np.zeros(4)
    found = sums > 0
    multipliers[found] = counts[found] / sums[found]
    return multipliers


def white_balance(
    processor: zub_libraw.LibRaw, choice: WhiteBalance, mosaic: Floats, layout: Layout, white: float
) -> NDArray[np.float64]:
    """LibRaw's pre_mul for `choice`, normalised as scale_colors does (smallest 1)."""
    if isinstance(choice, tuple):
        multipliers = np.array(choice, float)
    elif choice == NO_BALANCE:
        multipliers = np.ones(4)
    elif choice == AS_SHOT:
        cam_mul = processor.imgdata.color.cam_mul.astype(np.float64)
        if cam_mul[0] > 0.00001 and cam_mul[2] > 0.00001:
            multipliers = cam_mul
        else:  # no as-shot balance in the file: LibRaw falls back to its automatic one
            multipliers = grey_multipliers(mosaic, layout, white)
    else:
        raise NotRenderable(
            f"white balance {choice!r}: LibRaw's daylight multipliers (pre_mul) are in no record"
        )
    if multipliers[1] == 0:
        multipliers[1] = 1
    if multipliers[3] == 0:
        multipliers[3] = multipliers[1]
    smallest = multipliers.min()
    if smallest <= 0.00001:
        return np.ones(4)
    return multipliers / smallest


def scale(mosaic: Floats, layout: Layout, multipliers: NDArray[np.float64], white: float) -> None:
    """In place: each colour times its multiplier, 1.0 at `white`, clipped there."""
    period = layout.period
    for i in range(period):
        for j in range(period):
            mosaic[i::period, j::period] *= np.float32(multipliers[layout.colours[i, j]] / white)
    np.minimum(mosaic, 1, out=mosaic)


def half_size(mosaic: Floats, layout: Layout) -> Floats:
    """Each block of one period becomes one pixel: the mean of each colour in it.

    A last row or column that fills no whole block is left out, as LibRaw's half size
    does for Bayer mosaics.
    """
    period = layout.period
    rows, cols = mosaic.shape[0] // period, mosaic.shape[1] // period
    mosaic = mosaic[: rows * period, : cols * period]
    image = np.zeros((rows, cols, 3), np.float32)
    for colour in range(3):
        cells = layout.cells(colour) + (layout.cells(SECOND_GREEN) if colour == 1 else [])
        for i, j in cells:
            image[..., colour] += mosaic[i::period, j::period]
        image[..., colour] /= len(cells)
    return image


def _smoothed(plane: Floats) -> Floats:
    """`plane` convolved with [1 2 1] x [1 2 1], zeros beyond its edges."""
    padded = np.pad(plane, 1)
    rows = padded[:, :-2] + padded[:, 2:]
    rows += 2 * padded[:, 1:-1]
    del padded
    out = rows[:-2] + rows[2:]
    out += 2 * rows[1:-1]
    return out


def _smoothed_line(mask: NDArray[np.float32]) -> NDArray[np.float32]:
    padded = np.pad(mask, 1)
    result: NDArray[np.float32] = padded[:-2] + 2 * padded[1:-1] + padded[2:]
    return result


def bilinear(mosaic: Floats, layout: Layout) -> Floats:
    """LibRaw's lin_interpolate on a Bayer mosaic: each missing colour the mean of its
    neighbours in the 3x3 square, the nearest four weighing twice the diagonal ones."""
    height, width = mosaic.shape
    image = np.empty((height, width, 3), np.float32)
    for colour in range(3):
        cells = layout.cells(colour) + (layout.cells(SECOND_GREEN) if colour == 1 else [])
        own = np.zeros((height, width), np.float32)
        weights = np.zeros((height, width), np.float32)
        for i, j in cells:
            own[i::2, j::2] = mosaic[i::2, j::2]
            rows = np.zeros(height, np.float32)
            rows[i::2] = 1
            cols = np.zeros(width, np.float32)
            cols[j::2] = 1
            weights += np.multiply.outer(_smoothed_line(rows), _smoothed_line(cols))
        total = _smoothed(own)
        del own
        np.divide(total, weights, out=image[..., colour])
        del total, weights
        for i, j in cells:
            image[i::2, j::2, colour] = mosaic[i::2, j::2]
    return image


def library_demosaic(mosaic: Floats, layout: Layout, method: str) -> Floats:
    """colour-demosaicing's Malvar (2004) or Menon (2007) on a Bayer mosaic."""
    try:
        with warnings.catch_warnings():  # colour-science warns that it lacks Matplotlib
            warnings.simplefilter("ignore")
            import colour_demosaicing
    except ImportError as error:
        raise NotRenderable(
            f"--demosaic {method} needs colour-demosaicing: pip install 'zub_libraw[demosaic]'"
        ) from error
    letters = "RGBG"
    pattern = "".join(letters[c] for c in layout.colours.flat)
    functions = {
        "malvar2004": colour_demosaicing.demosaicing_CFA_Bayer_Malvar2004,
        "menon2007": colour_demosaicing.demosaicing_CFA_Bayer_Menon2007,
    }
    image = np.asarray(functions[method](mosaic, pattern), np.float32)
    np.clip(image, 0, 1, out=image)
    return image


def to_srgb_primaries(image: Floats, rgb_cam: NDArray[np.float32]) -> Floats:
    """Camera RGB to linear sRGB through rgb_cam, clipped to [0, 1] as LibRaw's CLIP does."""
    matrix = np.ascontiguousarray(rgb_cam[:, :3].T, np.float32)
    out = image.reshape(-1, 3) @ matrix
    np.clip(out, 0, 1, out=out)
    return out.reshape(image.shape)


def stretch(image: Floats, pixel_aspect: float) -> Floats:
    """LibRaw's stretch: non-square pixels made square by linear interpolation, widening
    the image when pixels are wide and heightening it when they are tall."""
    if abs(pixel_aspect - 1) < 1e-6:
        return image
    axis, factor = (1, pixel_aspect) if pixel_aspect > 1 else (0, 1 / pixel_aspect)
    size = image.shape[axis]
    new_size = int(size * factor + 0.5)
    positions = np.arange(new_size) / factor
    first = positions.astype(np.int64)
    fraction = (positions - first).astype(np.float32)
    second = np.minimum(first + 1, size - 1)
    shape = [1, 1, 1]
    shape[axis] = new_size
    fraction = fraction.reshape(shape)
    stretched: Floats = np.take(image, first, axis=axis) * (1 - fraction)
    stretched += np.take(image, second, axis=axis) * fraction
    return stretched


def flipped(image: Floats, flip: int) -> Floats:
    """The image as LibRaw writes it for `flip` (bit 4 swaps rows and columns, then
    2 turns the rows and 1 the columns upside down)."""
    if flip & 2:
        image = image[::-1]
    if flip & 1:
        image = image[:, ::-1]
    if flip & 4:
        image = image.swapaxes(0, 1)
    return image


def srgb_curve(linear: Floats) -> Floats:
    """The sRGB transfer curve, in place, on values in [0, 1]."""
    low = linear <= 0.0031308
    curved = np.power(linear, 1 / 2.4, dtype=np.float32)
    curved *= 1.055
    curved -= 0.055
    curved[low] = linear[low] * 12.92
    return curved


def render(
    processor: zub_libraw.LibRaw,
    *,
    half: bool,
    choice: WhiteBalance = AS_SHOT,
    demosaic: str = "bilinear",
) -> Floats:
    """Linear sRGB of an unpacked processor's raw image, as LibRaw would write it."""
    data = processor.imgdata
    layout = mosaic_layout(processor)
    if not half and layout.period != 2:
        raise NotRenderable(
            "full-size develop demosaics Bayer mosaics only; use preview for X-Trans"
        )
    color, sizes = data.color, data.sizes
    mosaic, white = levels(visible_mosaic(processor), color.black, color.maximum)
    multipliers = white_balance(processor, choice, mosaic, layout, white)
    scale(mosaic, layout, multipliers, white)
    if half:
        image = half_size(mosaic, layout)
    elif demosaic == "bilinear":
        image = bilinear(mosaic, layout)
    else:
        image = library_demosaic(mosaic, layout, demosaic)
    del mosaic
    image = to_srgb_primaries(image, color.rgb_cam)
    image = stretch(image, sizes.pixel_aspect)
    return flipped(image, sizes.flip)


def parse_white_balance(text: str) -> WhiteBalance:
    """`as-shot`, `daylight`, `none` or four multipliers `R,G,B,G2`."""
    if text in (AS_SHOT, DAYLIGHT, NO_BALANCE):
        return text
    parts = text.split(",")
    try:
        values = tuple(float(part) for part in parts)
    except ValueError:
        values = ()
    if len(values) != 4 or not all(0 < v < 1e6 for v in values):
        raise ValueError(
            f"white balance {text!r}: give as-shot, daylight, none or four positive "
            "multipliers R,G,B,G2"
        )
    red, green, blue, green2 = values
    return red, green, blue, green2


def to_levels(image: Floats, bits: int) -> NDArray[np.uint8] | NDArray[np.uint16]:
    top = 2**bits - 1
    scaled = image * np.float32(top)
    scaled += 0.5
    if bits == 8:
        return scaled.astype(np.uint8)
    return scaled.astype(np.uint16)


__all__: Sequence[str] = [
    "NotRenderable",
    "render",
    "parse_white_balance",
    "srgb_curve",
    "to_levels",
]
