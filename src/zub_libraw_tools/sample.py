"""Small uncompressed single-strip DNG files that LibRaw opens, and the built-in sample.

The built-in sample is a 24-patch colour chart shot through an RGGB mosaic, made so
that LibRaw's own processing (black, as-shot white balance, the camera-to-sRGB matrix
it derives from the file's colour matrix) gives back the chart's sRGB colours with the
sRGB curve and no auto-brightening (`dcraw_emu -w -g 2.4 12.92 -W`). Needs only NumPy
and the standard library.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import struct
import tempfile
from collections.abc import Iterator, Sequence
from fractions import Fraction

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = [
    "CHART_BLACK",
    "CHART_COLOURS",
    "CHART_NEUTRAL",
    "CHART_SIZE",
    "CHART_WHITE",
    "XTRANS_CFA",
    "builtin_sample",
    "builtin_sample_file",
    "chart_box",
    "chart_display",
    "chart_preview",
    "chart_mosaic",
    "srgb_to_linear",
    "write_dng",
]

Rational = float | tuple[int, int]
Matrix = Sequence[Sequence[float]]

# TIFF field types
_BYTE, _ASCII, _SHORT, _LONG, _RATIONAL, _UNDEFINED, _SRATIONAL = 1, 2, 3, 4, 5, 7, 10
_TYPE_SIZE = {_BYTE: 1, _ASCII: 1, _SHORT: 2, _LONG: 4, _RATIONAL: 8, _UNDEFINED: 1, _SRATIONAL: 8}
_TYPE_FMT = {_BYTE: "B", _SHORT: "H", _LONG: "I", _UNDEFINED: "B"}

_COLOR_INDEX = {"R": 0, "G": 1, "B": 2}

#: Fujifilm's usual X-Trans layout, a string of colour letters per row.
XTRANS_CFA = ["GGRGGB", "GGBGGR", "BRGRBG", "GGBGGR", "GGRGGB", "RBGBRG"]

# XYZ(D65) -> camera, a plausible daylight matrix of a Bayer camera.
DEFAULT_COLOR_MATRIX = (
    (0.6461, -0.0907, -0.0882),
    (-0.4300, 1.2184, 0.2378),
    (-0.0819, 0.1944, 0.5931),
)
# linear sRGB -> XYZ(D65), as LibRaw has it.
XYZ_RGB = np.array(
    [
        [0.4124564, 0.3575761, 0.1804375],
        [0.2126729, 0.7151522, 0.0721750],
        [0.0193339, 0.1191920, 0.9503041],
    ]
)


def _ratio(value: Rational, signed: bool) -> tuple[int, int]:
    """(num, den) from a number or a (num, den) pair, within 32-bit range."""
    if isinstance(value, tuple):
        num, den = value
    else:
        frac = Fraction(value).limit_denominator(10000)
        num, den = frac.numerator, frac.denominator
    lo, hi = (-(2**31), 2**31 - 1) if signed else (0, 2**32 - 1)
    if not (lo <= num <= hi and 0 < den <= 2**32 - 1):
        raise ValueError(f"rational {value!r} out of range")
    return int(num), int(den)


def _pack(ftype: int, values: Sequence[Rational]) -> bytes:
    if ftype in (_RATIONAL, _SRATIONAL):
        code = "i" if ftype == _SRATIONAL else "I"
        out = b""
        for v in values:
            out += struct.pack("<" + code * 2, *_ratio(v, ftype == _SRATIONAL))
        return out
    return struct.pack(f"<{len(values)}{_TYPE_FMT[ftype]}", *values)


def _text(value: str | bytes) -> bytes:
    """An ASCII field's bytes: a str must be ASCII, bytes go as they are (any encoding)."""
    raw = value.encode("ascii") if isinstance(value, str) else bytes(value)
    return raw + b"\0"


def _even(n: int) -> int:
    return n + (n & 1)


class _Ifd:
    def __init__(self) -> None:
        self.entries: dict[int, tuple[int, int, bytes]] = {}

    def add(self, tag: int, ftype: int, values: int | Sequence[Rational]) -> None:
        listed: Sequence[Rational] = [values] if isinstance(values, int) else values
        data = _pack(ftype, listed)
        self.entries[tag] = (ftype, len(data) // _TYPE_SIZE[ftype], data)

    def add_text(self, tag: int, value: str | bytes) -> None:
        data = _text(value)
        self.entries[tag] = (_ASCII, len(data), data)

    def add_bytes(self, tag: int, value: bytes) -> None:
        self.entries[tag] = (_UNDEFINED, len(value), value)

    def size(self) -> int:
        return 2 + 12 * len(self.entries) + 4

    def blob_size(self) -> int:
        return sum(_even(len(d)) for _, _, d in self.entries.values() if len(d) > 4)

    def serialise(self, blob_offset: int) -> tuple[bytes, bytes]:
        """IFD bytes with its long values at `blob_offset`, and those values."""
        head = struct.pack("<H", len(self.entries))
        blobs = b""
        for tag in sorted(self.entries):
            ftype, count, data = self.entries[tag]
            if len(data) <= 4:
                field = data.ljust(4, b"\0")
            else:
                field = struct.pack("<I", blob_offset + len(blobs))
                blobs += data.ljust(_even(len(data)), b"\0")
            head += struct.pack("<HHI", tag, ftype, count) + field
        return head + struct.pack("<I", 0), blobs


def _cfa_rows(cfa: str | Sequence[str]) -> list[list[int]]:
    if isinstance(cfa, str) and len(cfa) != 4:
        raise ValueError("a Bayer CFA string has 4 letters, e.g. 'RGGB'")
    rows = [cfa[:2], cfa[2:]] if isinstance(cfa, str) else list(cfa)
    size = len(rows)
    if size not in (2, 6) or any(len(r) != size for r in rows):
        raise ValueError("cfa must be 2x2 (e.g. 'RGGB') or 6x6 (6 strings of 6)")
    try:
        return [[_COLOR_INDEX[c] for c in r.upper()] for r in rows]
    except KeyError as exc:
        raise ValueError(f"unknown CFA colour {exc.args[0]!r}") from None


def write_dng(
    path: str | os.PathLike[str] | bytes,
    pixels: ArrayLike,
    *,
    bits: int = 16,
    cfa: str | Sequence[str] = "RGGB",
    make: str = "Zub",
    model: str = "Synthetic",
    software: str = "",
    artist: str | bytes = "",
    description: str | bytes = "",
    iso: int = 100,
    exposure: Rational = (1, 250),
    fnumber: Rational = (28, 10),
    focal_length: Rational = (50, 1),
    datetime: str = "2024:01:02 03:04:05",
    black: int = 0,
    white: int | None = None,
    orientation: int = 1,
    as_shot_neutral: Sequence[Rational] = (0.5, 1.0, 0.75),
    baseline_exposure: Rational = 0.0,
    color_matrix: Matrix | None = None,
    preview: ArrayLike | bytes | None = None,
) -> pathlib.Path:
    """Write `pixels` (H, W) as an uncompressed CFA DNG and return its path.

    Rationals may be given as (num, den) pairs or as numbers; `artist` and
    `description` may be bytes in any encoding, as cameras write them. `preview`, an
    (H, W, 3) array of 8-bit RGB or a baseline JPEG file's bytes, goes into a sub-IFD
    as the file's embedded preview, as cameras' DNGs carry one.
    """
    target = pathlib.Path(os.fsdecode(path))
    if bits not in (8, 16):
        raise ValueError("bits must be 8 or 16")
    arr = np.asarray(pixels)
    if arr.ndim != 2 or arr.size == 0:
        raise ValueError("pixels must be a non-empty 2-D array")
    if not np.issubdtype(arr.dtype, np.integer) or arr.min() < 0 or arr.max() >= 2**bits:
        raise ValueError(f"pixels must be integers in [0, {2**bits - 1}]")
    height, width = arr.shape
    strip = arr.astype("<u2" if bits == 16 else "u1").tobytes()
    pattern = _cfa_rows(cfa)
    if white is None:
        white = 2**bits - 1
    matrix = [v for row in (color_matrix or DEFAULT_COLOR_MATRIX) for v in row]
    if len(matrix) != 9:
        raise ValueError("color_matrix must be 3x3")
    if len(datetime) != 19:
        raise ValueError("datetime must look like 'YYYY:MM:DD HH:MM:SS'")

    ifd0 = _Ifd()
    ifd0.add(254, _LONG, 0)  # main image
    ifd0.add(256, _LONG, width)
    ifd0.add(257, _LONG, height)
    ifd0.add(258, _SHORT, bits)
    ifd0.add(259, _SHORT, 1)
    ifd0.add(262, _SHORT, 32803)
    if description:
        ifd0.add_text(270, description)
    ifd0.add_text(271, make)
    ifd0.add_text(272, model)
    ifd0.add(273, _LONG, 0)  # patched below once the layout is known
    ifd0.add(274, _SHORT, orientation)
    ifd0.add(277, _SHORT, 1)
    ifd0.add(278, _LONG, height)
    ifd0.add(279, _LONG, len(strip))
    ifd0.add(284, _SHORT, 1)
    if software:
        ifd0.add_text(305, software)
    ifd0.add_text(306, datetime)
    if artist:
        ifd0.add_text(315, artist)
    ifd0.add(33421, _SHORT, [len(pattern), len(pattern)])
    ifd0.add(33422, _BYTE, [c for row in pattern for c in row])
    ifd0.add(34665, _LONG, 0)  # EXIF IFD offset, patched below
    ifd0.add(50706, _BYTE, [1, 4, 0, 0])
    ifd0.add(50707, _BYTE, [1, 3, 0, 0])
    ifd0.add_text(50708, f"{make} {model}")
    ifd0.add(50710, _BYTE, [0, 1, 2])
    ifd0.add(50711, _SHORT, 1)
    ifd0.add(50713, _SHORT, [1, 1])
    ifd0.add(50714, _LONG, int(black))
    ifd0.add(50717, _LONG, int(white))
    ifd0.add(50721, _SRATIONAL, matrix)
    ifd0.add(50728, _RATIONAL, list(as_shot_neutral))
    ifd0.add(50730, _SRATIONAL, [baseline_exposure])
    ifd0.add(50778, _SHORT, 21)  # D65

    exif = _Ifd()
    exif.add(33434, _RATIONAL, [exposure])
    exif.add(33437, _RATIONAL, [fnumber])
    exif.add(34855, _SHORT, int(iso))
    exif.add_bytes(36864, b"0230")
    exif.add_text(36867, datetime)
    exif.add(37386, _RATIONAL, [focal_length])

    ifds = [ifd0, exif]
    preview_data = b""
    if preview is not None:
        preview_ifd, preview_data = _preview_ifd(preview)
        ifd0.add(330, _LONG, 0)  # SubIFDs, patched below
        ifds.append(preview_ifd)

    # Layout: header, IFD0, EXIF IFD, preview IFD, their long values, the strip, the preview.
    offsets = [8]
    for ifd in ifds:
        offsets.append(offsets[-1] + ifd.size())
    blobs_off = offsets[len(ifds)]
    strip_off = blobs_off + sum(ifd.blob_size() for ifd in ifds)
    ifd0.add(273, _LONG, strip_off)
    ifd0.add(34665, _LONG, offsets[1])
    if preview is not None:
        ifd0.add(330, _LONG, offsets[2])
        ifds[2].add(273, _LONG, strip_off + len(strip))
    heads, blobs = b"", b""
    for ifd in ifds:
        head, blob = ifd.serialise(blobs_off + len(blobs))
        heads += head
        blobs += blob

    data = b"II*\0" + struct.pack("<I", offsets[0]) + heads + blobs
    assert len(data) == strip_off
    target.write_bytes(data + strip + preview_data)
    return target


def _preview_ifd(preview: ArrayLike | bytes) -> tuple[_Ifd, bytes]:
    """A reduced-resolution IFD for an embedded preview, and its single strip."""
    if isinstance(preview, bytes):
        width, height = _jpeg_size(preview)
        data, compression, photometric = preview, 7, 6  # JPEG, YCbCr
    else:
        pixels = np.asarray(preview)
        if pixels.ndim != 3 or pixels.shape[2] != 3 or pixels.dtype != np.uint8:
            raise ValueError("a preview is an (H, W, 3) uint8 array or a JPEG file's bytes")
        height, width = pixels.shape[:2]
        data, compression, photometric = pixels.tobytes(), 1, 2  # uncompressed RGB
    ifd = _Ifd()
    ifd.add(254, _LONG, 1)  # reduced-resolution image
    ifd.add(256, _LONG, width)
    ifd.add(257, _LONG, height)
    ifd.add(258, _SHORT, [8, 8, 8])
    ifd.add(259, _SHORT, compression)
    ifd.add(262, _SHORT, photometric)
    ifd.add(273, _LONG, 0)  # patched once the layout is known
    ifd.add(277, _SHORT, 3)
    ifd.add(278, _LONG, height)
    ifd.add(279, _LONG, len(data))
    ifd.add(284, _SHORT, 1)
    return ifd, data


def _jpeg_size(jpeg: bytes) -> tuple[int, int]:
    """(width, height) from a JPEG's start-of-frame marker."""
    position = 2
    while jpeg[:2] == b"\xff\xd8" and position + 9 <= len(jpeg) and jpeg[position] == 0xFF:
        marker = jpeg[position + 1]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", jpeg[position + 5 : position + 9])
            return width, height
        position += 2 + struct.unpack(">H", jpeg[position + 2 : position + 4])[0]
    raise ValueError("a preview's bytes must be a baseline or progressive JPEG file")


#: The chart: display (sRGB, 8-bit) colours of the classic 24-patch checker, 4 rows
#: of 6, in reading order.
CHART_COLOURS = (
    (
        (115, 82, 68),
        (194, 150, 130),
        (98, 122, 157),
        (87, 108, 67),
        (133, 128, 177),
        (103, 189, 170),
    ),
    ((214, 126, 44), (80, 91, 166), (193, 90, 99), (94, 60, 108), (157, 188, 64), (224, 163, 46)),
    ((56, 61, 150), (70, 148, 73), (175, 54, 60), (231, 199, 31), (187, 86, 149), (8, 133, 161)),
    (
        (243, 243, 242),
        (200, 200, 200),
        (160, 160, 160),
        (122, 122, 121),
        (85, 85, 85),
        (52, 52, 52),
    ),
)
CHART_SIZE = (192, 256)  #: height, width in photosites
CHART_BLACK = 64  #: the black level of its samples
CHART_WHITE = 4095  #: their white level
#: As shot white balance: the camera saw red at half and blue at 0.7 of green.
CHART_NEUTRAL = (0.5, 1.0, 0.7)
_CELL = (48, 42)  # every patch sits in its own cell, with a dark frame around it
_ORIGIN = (0, 2)
_INSET = 4
_FRAME = (20, 20, 20)


def chart_box(row: int, col: int) -> tuple[int, int, int, int]:
    """Photosite rows and columns (top, left, bottom, right; end exclusive) of one patch."""
    top = _ORIGIN[0] + row * _CELL[0] + _INSET
    left = _ORIGIN[1] + col * _CELL[1] + _INSET
    return top, left, top + _CELL[0] - 2 * _INSET, left + _CELL[1] - 2 * _INSET


def srgb_to_linear(display: NDArray[np.float64]) -> NDArray[np.float64]:
    """The sRGB transfer curve undone, on values in [0, 1]."""
    linear: NDArray[np.float64] = np.where(
        display <= 0.04045, display / 12.92, ((display + 0.055) / 1.055) ** 2.4
    )
    return linear


def camera_from_srgb(color_matrix: Matrix) -> NDArray[np.float64]:
    """linear sRGB -> white-balanced camera RGB, the inverse of the rgb_cam LibRaw
    derives from an XYZ -> camera matrix: its rows normalised to sum to one."""
    cam_rgb = np.asarray(color_matrix, float) @ XYZ_RGB
    normalised: NDArray[np.float64] = cam_rgb / cam_rgb.sum(axis=1, keepdims=True)
    return normalised


def chart_display() -> NDArray[np.float64]:
    """The chart's sRGB colours (0-255) at each photosite, (H, W, 3)."""
    height, width = CHART_SIZE
    display = np.broadcast_to(np.array(_FRAME, float), (height, width, 3)).copy()
    for i, row in enumerate(CHART_COLOURS):
        for j, colour in enumerate(row):
            top, left, bottom, right = chart_box(i, j)
            display[top:bottom, left:right] = colour
    return display


def chart_preview() -> NDArray[np.uint8]:
    """The chart at half size in 8-bit sRGB: the built-in sample's embedded preview, as a
    camera keeps one of its own rendering beside the raw data."""
    return chart_display()[::2, ::2].astype(np.uint8)


def chart_mosaic(
    cfa: str | Sequence[str] = "RGGB",
    neutral: Sequence[float] = CHART_NEUTRAL,
    color_matrix: Matrix = DEFAULT_COLOR_MATRIX,
) -> NDArray[np.uint16]:
    """The chart's photosites through `cfa`, black CHART_BLACK, white CHART_WHITE.

    Each holds black + (white - black) * camera * neutral of its own colour, where
    camera is the patch's linear sRGB colour in white-balanced camera RGB; the as-shot
    multipliers (1 / neutral) and rgb_cam then give back the patch's sRGB colour.
    The top-left block is a clipped highlight at the white level: without one, LibRaw
    would take the brightest patch for its maximum (adjust_maximum).
    """
    height, width = CHART_SIZE
    camera = srgb_to_linear(chart_display() / 255) @ camera_from_srgb(color_matrix).T
    seen = np.clip(camera * np.asarray(neutral, float), 0, 1)
    pattern = np.array(_cfa_rows(cfa))
    size = len(pattern)
    channel = pattern[np.arange(height)[:, None] % size, np.arange(width)[None, :] % size]
    mosaic = np.take_along_axis(seen, channel[..., None], axis=2)[..., 0]
    mosaic[:size, :size] = 1
    return np.round(CHART_BLACK + mosaic * (CHART_WHITE - CHART_BLACK)).astype(np.uint16)


def builtin_sample(path: str | os.PathLike[str] | bytes) -> pathlib.Path:
    """Write the project's built-in sample, the colour chart through an RGGB mosaic, with
    the chart itself as its embedded preview."""
    return write_dng(
        path,
        chart_mosaic(),
        bits=16,
        cfa="RGGB",
        make="Zub",
        model="Synthetic Chart",
        software="zub_libraw sample",
        artist="zub_libraw",
        description="Synthetic colour checker",
        black=CHART_BLACK,
        white=CHART_WHITE,
        as_shot_neutral=CHART_NEUTRAL,
        preview=chart_preview(),
    )


@contextlib.contextmanager
def builtin_sample_file() -> Iterator[pathlib.Path]:
    """The built-in sample in a temporary folder that lasts as long as the context."""
    with tempfile.TemporaryDirectory() as folder:
        yield builtin_sample(pathlib.Path(folder) / "zub_sample.dng")
