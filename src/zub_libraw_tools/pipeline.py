"""From an unpacked raw image to sRGB, from the records alone, the way LibRaw's
dcraw_process does it: black and maximum, white balance, demosaic, rgb_cam, stretch
and flip. Values are float32 with 1.0 for LibRaw's 65535.

It reads values, not a processor (`Unpacked`: the records after unpack, COLOR over one
period and the raw image), so the file can be read in another process.

Images are planar (colour, row, column). Memory: the visible mosaic (one plane), the
demosaiced image (three planes) and a few planes of temporaries, under four image-sized
(three-plane) float32 arrays.
"""

from __future__ import annotations

import dataclasses
import warnings
from collections.abc import Mapping
from typing import Any

import numpy as np
from numpy.typing import NDArray

import zub_libraw
from zub_libraw_tools.core import COLOUR_PERIOD, colour_table
from zub_libraw_tools.reader.protocol import crossing

Floats = NDArray[np.float32]

# LibRaw's adjust_maximum: a data maximum above this share of the maximum replaces it.
ADJUST_MAXIMUM_THRESHOLD = 0.75
# LibRaw's automatic white balance looks at blocks of this side and skips any block
# with a value this close to the maximum.
GREY_BLOCK = 8
GREY_SATURATION_MARGIN = 25
SECOND_GREEN = 3
# White balance choices besides four explicit multipliers.
AS_SHOT, DAYLIGHT, NO_BALANCE = "as-shot", "daylight", "none"
WhiteBalance = str | tuple[float, float, float, float]


@crossing
class NotRenderable(Exception):
    """The file holds nothing this pipeline can turn into a picture."""


# The fields of the records the pipeline reads.
SIZES = ("top_margin", "left_margin", "height", "width", "mask", "pixel_aspect", "flip")
COLOR = ("black", "maximum", "cam_mul", "rgb_cam")


@dataclasses.dataclass(frozen=True)
class Unpacked:
    """What the pipeline reads of an unpacked file: COLOR over one period, the raw
    image (raw_height x raw_width, empty when LibRaw keeps none) and records as values."""

    colours: NDArray[np.integer[Any]]
    image: NDArray[np.uint16] | NDArray[np.uint8]
    filters: int
    sizes: Mapping[str, Any]
    color: Mapping[str, Any]

    @classmethod
    def of_records(
        cls, records: Mapping[str, Mapping[str, Any]], colours: Any, image: Any
    ) -> Unpacked:
        """From the records after unpack as values (the reader's), COLOR and the raw image
        (None when LibRaw keeps none)."""
        return cls(
            np.asarray(colours),
            np.empty((0, 0), np.uint16) if image is None else np.asarray(image),
            int(records["idata"]["filters"]),
            {field: records["sizes"][field] for field in SIZES},
            {field: records["color"][field] for field in COLOR},
        )

    @classmethod
    def of_processor(cls, processor: zub_libraw.LibRaw) -> Unpacked:
        """From an unpacked processor of this process."""
        data = processor.imgdata
        return cls.of_records(
            {
                "idata": {"filters": data.idata.filters},
                "sizes": {field: getattr(data.sizes, field) for field in SIZES},
                "color": {field: getattr(data.color, field) for field in COLOR},
            },
            colour_table(processor),
            np.asarray(data.rawdata),
        )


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


def mosaic_layout(filters: int, colour_table: Any, *, half: bool) -> Layout:
    """The layout read through COLOR over one period (known after open_file): a mosaic
    repeating every 2 (Bayer) or 6 (X-Trans, half size only); NotRenderable otherwise."""
    if filters == 0:
        raise NotRenderable("no colour mosaic (filters 0: a linear or full-colour raw file)")
    colours = np.asarray(colour_table, np.int64)
    for period in (2, 6):
        tile = colours[:period, :period]
        found = {1 if c == SECOND_GREEN else int(c) for c in tile.flat}
        if np.array_equal(colours, np.tile(tile, (COLOUR_PERIOD // period,) * 2)) and found == {
            0,
            1,
            2,
        }:
            if not half and period != 2:
                raise NotRenderable(
                    "full-size develop demosaics Bayer mosaics only; use preview for X-Trans"
                )
            return Layout(tile.copy())
    raise NotRenderable("a filter layout that repeats neither every 2 nor every 6 photosites")


def visible_mosaic(raw_file: Unpacked) -> NDArray[np.uint16] | NDArray[np.uint8]:
    """The visible area of the raw image: a view of it."""
    sizes = raw_file.sizes
    raw = raw_file.image
    if raw.size == 0:
        raise NotRenderable(
            "no raw image after unpack (LibRaw keeps this one in a form no record carries)"
        )
    top, left = sizes["top_margin"], sizes["left_margin"]
    height, width = sizes["height"], sizes["width"]
    visible = raw[top : top + height, left : left + width]
    if visible.shape != (height, width) or visible.size == 0:
        raise NotRenderable(f"the visible area {width} x {height} is not inside the raw image")
    return visible


def masked_black(raw_file: Unpacked) -> NDArray[np.float64] | None:
    """The black level of each colour (0-3) as LibRaw measures it during unpack: the
    mean of the masked photosites in the rectangles of sizes.mask, taken only when its
    smallest is the common black the record holds (LibRaw keeps no other trace of it)."""
    filters = raw_file.filters
    if filters <= 1000:
        return None
    raw = raw_file.image
    sums, counts, zeros = np.zeros(4), np.zeros(4), 0
    for top, left, bottom, right in np.asarray(raw_file.sizes["mask"]).tolist():
        area = raw[max(top, 0) : min(bottom, raw.shape[0]), max(left, 0) : min(right, raw.shape[1])]
        if area.size == 0:
            continue
        rows = np.arange(max(top, 0), max(top, 0) + area.shape[0])[:, None]
        cols = np.arange(max(left, 0), max(left, 0) + area.shape[1])[None, :]
        # LibRaw's FC over the whole frame, whose filter layout is that of the visible area.
        colours = (filters >> ((((rows << 1) & 14) | (cols & 1)) << 1)) & 3
        sums += np.bincount(colours.ravel(), weights=area.ravel().astype(np.float64), minlength=4)
        counts += np.bincount(colours.ravel(), minlength=4)
        zeros += int(np.count_nonzero(area == 0))
    if not (counts.all() and zeros < counts[0]):
        return None
    blacks = sums // counts
    return blacks if blacks.min() == raw_file.color["black"] else None


def levels(raw_file: Unpacked, layout: Layout) -> tuple[Floats, float]:
    """The visible mosaic less black, in raw units, and the maximum LibRaw scales to:
    its maximum less the common black, or the data's maximum when just below that."""
    black, maximum = raw_file.color["black"], raw_file.color["maximum"]
    mosaic = visible_mosaic(raw_file).astype(np.float32)
    blacks = masked_black(raw_file)
    if blacks is None:
        mosaic -= black
    else:
        period = layout.period
        for i in range(period):
            for j in range(period):
                mosaic[i::period, j::period] -= np.float32(blacks[layout.colours[i, j]])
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
    raw_file: Unpacked, choice: WhiteBalance, mosaic: Floats, layout: Layout, white: float
) -> NDArray[np.float64]:
    """LibRaw's pre_mul for `choice`, normalised as scale_colors does (smallest 1)."""
    if isinstance(choice, tuple):
        multipliers = np.array(choice, float)
    elif choice == NO_BALANCE:
        multipliers = np.ones(4)
    elif choice == AS_SHOT:
        cam_mul = np.asarray(raw_file.color["cam_mul"], np.float64)
        if cam_mul[0] > 0.00001 and cam_mul[2] > 0.00001:
            multipliers = cam_mul
        else:  # no as-shot balance in the file: LibRaw falls back to its automatic one
            multipliers = grey_multipliers(mosaic, layout, white)
    else:
        raise NotRenderable(
            f"white balance {choice!r}: LibRaw's daylight multipliers (pre_mul) are in no record; "
            "only a DNG's own colour matrix gives them"
        )
    if multipliers[1] == 0:
        multipliers[1] = 1
    if multipliers[3] == 0:
        multipliers[3] = multipliers[1]
    smallest = multipliers.min()
    if smallest <= 0.00001:
        return np.ones(4)
    return multipliers / smallest


DNG_D65 = 21  # the CalibrationIlluminant of daylight


def _rationals(tag: object, count: int) -> NDArray[np.float64] | None:
    values = np.asarray(getattr(tag, "value", ()), np.float64).ravel()
    if values.size != 2 * count or not np.all(values[1::2]):
        return None
    ratio: NDArray[np.float64] = values[0::2] / values[1::2]
    return ratio


def dng_daylight(path: str | bytes) -> tuple[float, float, float, float] | None:
    """LibRaw's daylight multipliers (pre_mul) of a DNG, from the file's own colour
    matrix as LibRaw derives them: 1 / the row sums of camera <- XYZ <- linear sRGB.

    No record carries them; other files take them from LibRaw's camera table, so None.
    """
    import tifffile

    try:
        # Opened here: tifffile would resolve a handed file's /proc/self/fd name to a path
        # that a confined reader cannot see.
        with open(path, "rb") as handle, tifffile.TiffFile(handle) as tiff:
            tags = tiff.pages[0].tags  # type: ignore[union-attr]  # the first is a page
            found = {i: _rationals(tags.get(f"ColorMatrix{i}"), 9) for i in (1, 2)}
            illuminant = {
                i: getattr(tags.get(f"CalibrationIlluminant{i}"), "value", 0) for i in (1, 2)
            }
            chosen = next(
                (i for i in (1, 2) if found[i] is not None and illuminant[i] == DNG_D65), 1
            )
            matrix = found[chosen]
            calibration = _rationals(tags.get(f"CameraCalibration{chosen}"), 9)
            balance = _rationals(tags.get("AnalogBalance"), 3)
    except (OSError, ValueError, KeyError, IndexError, TypeError, tifffile.TiffFileError):
        return None
    if matrix is None:
        return None
    camera_xyz = matrix.reshape(3, 3)
    if calibration is not None:
        camera_xyz = calibration.reshape(3, 3) @ camera_xyz
    if balance is not None:
        camera_xyz = np.diag(balance) @ camera_xyz
    from zub_libraw_tools.sample import XYZ_RGB

    sums = (camera_xyz @ XYZ_RGB).sum(axis=1)
    if not np.all(sums > 0.00001):
        return None
    red, green, blue = (float(v) for v in 1 / sums)
    return red, green, blue, green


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
    image = np.zeros((3, rows, cols), np.float32)
    for colour in range(3):
        cells = colour_cells(layout, colour)
        for i, j in cells:
            image[colour] += mosaic[i::period, j::period]
        image[colour] /= len(cells)
    return image


def colour_cells(layout: Layout, colour: int) -> list[tuple[int, int]]:
    """The cells of a colour, the second green counted as green."""
    return layout.cells(colour) + (layout.cells(SECOND_GREEN) if colour == 1 else [])


def bilinear(mosaic: Floats, layout: Layout) -> Floats:
    """LibRaw's lin_interpolate on a Bayer mosaic: each missing colour the mean of its
    neighbours of that colour in the 3x3 square (on a Bayer mosaic they are all nearest
    or all diagonal ones, so they weigh the same), and on the border the mean of the
    neighbours there are, as LibRaw's border_interpolate takes it.

    Worked on the four quarter planes of the 2x2 layout: each site of one takes its
    neighbours from shifted views of the others, padded with zeros.
    """
    height, width = mosaic.shape
    quarters = {(i, j): mosaic[i::2, j::2] for i in range(2) for j in range(2)}
    padded = {cell: np.pad(quarter, 1) for cell, quarter in quarters.items()}
    image = np.empty((3, height, width), np.float32)
    for colour in range(3):
        own = colour_cells(layout, colour)
        for (i, j), quarter in quarters.items():
            target = image[colour, i::2, j::2]
            if (i, j) in own:
                target[...] = quarter
                continue
            rows, cols = quarter.shape
            total = np.zeros((rows, cols), np.float32)
            row_counts, col_counts = [], []  # per neighbour: which rows and columns have it
            for dy in (-1, 0, 1):
                for dx in (-1, 0, 1):
                    source = ((i + dy) % 2, (j + dx) % 2)
                    if (dy, dx) == (0, 0) or source not in own:
                        continue
                    top, left = 1 + (i + dy) // 2, 1 + (j + dx) // 2
                    total += padded[source][top : top + rows, left : left + cols]
                    source_rows, source_cols = quarters[source].shape
                    row_counts.append(_inside(top, rows, source_rows))
                    col_counts.append(_inside(left, cols, source_cols))
            # Inside the frame every neighbour is there; on it, count those that are.
            np.divide(total, np.float32(len(row_counts)), out=target)
            for row in {0, rows - 1}:
                present = sum(r[row] * c for r, c in zip(row_counts, col_counts, strict=True))
                target[row] = total[row] / present
            for col in {0, cols - 1}:
                present = sum(r * c[col] for r, c in zip(row_counts, col_counts, strict=True))
                target[:, col] = total[:, col] / present
    return image


def _inside(start: int, length: int, size: int) -> NDArray[np.float32]:
    """1 where padded index start + k (k < length) falls inside a plane of `size`."""
    index = np.arange(start, start + length)
    inside: NDArray[np.float32] = ((index >= 1) & (index <= size)).astype(np.float32)
    return inside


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
    planar = np.ascontiguousarray(np.moveaxis(image, -1, 0))
    np.clip(planar, 0, 1, out=planar)
    return planar


def to_srgb_primaries(image: Floats, rgb_cam: NDArray[np.float32]) -> Floats:
    """Camera RGB to linear sRGB through rgb_cam, clipped to [0, 1] as LibRaw's CLIP does."""
    matrix = np.ascontiguousarray(rgb_cam[:, :3], np.float32)
    out = (matrix @ image.reshape(3, -1)).reshape(image.shape)
    np.clip(out, 0, 1, out=out)
    return out


def stretch(image: Floats, pixel_aspect: float) -> Floats:
    """LibRaw's stretch: non-square pixels made square by linear interpolation, widening
    the image when pixels are wide and heightening it when they are tall."""
    if abs(pixel_aspect - 1) < 1e-6:
        return image
    axis, factor = (2, pixel_aspect) if pixel_aspect > 1 else (1, 1 / pixel_aspect)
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
        image = image[:, ::-1]
    if flip & 1:
        image = image[:, :, ::-1]
    if flip & 4:
        image = image.swapaxes(1, 2)
    return image


def srgb_curve(linear: NDArray[np.floating]) -> NDArray[np.float64]:
    """The sRGB transfer curve on values in [0, 1]."""
    values = np.asarray(linear, np.float64)
    curved: NDArray[np.float64] = np.where(
        values <= 0.0031308, values * 12.92, 1.055 * np.power(values, 1 / 2.4) - 0.055
    )
    return curved


def render(
    raw_file: Unpacked,
    *,
    half: bool,
    choice: WhiteBalance = AS_SHOT,
    demosaic: str = "bilinear",
) -> Floats:
    """Linear sRGB of an unpacked file's raw image, as LibRaw would write it;
    planar (colour, row, column)."""
    layout = mosaic_layout(raw_file.filters, raw_file.colours, half=half)
    mosaic, white = levels(raw_file, layout)
    multipliers = white_balance(raw_file, choice, mosaic, layout, white)
    scale(mosaic, layout, multipliers, white)
    if half:
        image = half_size(mosaic, layout)
    elif demosaic == "bilinear":
        image = bilinear(mosaic, layout)
    else:
        image = library_demosaic(mosaic, layout, demosaic)
    del mosaic
    image = to_srgb_primaries(image, np.asarray(raw_file.color["rgb_cam"], np.float32))
    image = stretch(image, float(raw_file.sizes["pixel_aspect"]))
    return flipped(image, int(raw_file.sizes["flip"]))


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


def encode(image: Floats, bits: int, linear: bool) -> NDArray[np.uint8] | NDArray[np.uint16]:
    """Levels of `bits` (8 or 16), pixels interleaved, from a planar linear image, which
    this uses up; through the sRGB curve unless `linear` (a table on 16-bit levels)."""
    image *= np.float32(65535)
    image += np.float32(0.5)
    levels = np.moveaxis(image, 0, -1).astype(np.uint16, order="C")
    del image
    top = 2**bits - 1
    if linear:
        if bits != 16:
            raise ValueError("linear levels are 16-bit")
        return levels
    table = np.round(srgb_curve(np.arange(65536) / 65535) * top)
    if bits == 8:
        return table.astype(np.uint8)[levels]
    return table.astype(np.uint16)[levels]
