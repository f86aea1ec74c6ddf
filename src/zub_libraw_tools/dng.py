"""Small uncompressed single-strip CFA DNG files that LibRaw opens, written with tifffile.

The raw image is IFD0, as DNG 1.4 files of cameras have it, with its EXIF IFD before
the image data (a cut file keeps it); an embedded preview goes into IFD0's one SubIFD.
tifffile writes all of it but the EXIF IFD's contents, which go into the room tifffile
keeps for them.
"""

from __future__ import annotations

import io
import os
import pathlib
import struct
from collections.abc import Callable, Sequence
from fractions import Fraction

import numpy as np
import tifffile
from numpy.typing import ArrayLike

__all__ = ["CAMERA_FROM_XYZ", "XTRANS_CFA", "Matrix", "Rational", "cfa_indices", "write_dng"]

#: A number, or an exact (numerator, denominator) pair, for a TIFF rational.
Rational = float | tuple[int, int]
#: Rows of numbers, 3 x 3 for a colour matrix.
Matrix = Sequence[Sequence[float]]

#: Fujifilm's usual X-Trans layout, a string of colour letters per row.
XTRANS_CFA = ["GGRGGB", "GGBGGR", "BRGRBG", "GGBGGR", "GGRGGB", "RBGBRG"]

#: XYZ (D65) to camera RGB: a plausible daylight colour matrix of a Bayer camera, the
#: one a DNG gets unless given another.
CAMERA_FROM_XYZ = (
    (0.6461, -0.0907, -0.0882),
    (-0.4300, 1.2184, 0.2378),
    (-0.0819, 0.1944, 0.5931),
)

_COLOUR_INDEX = {"R": 0, "G": 1, "B": 2}
# TIFF field types
_BYTE, _ASCII, _SHORT, _LONG, _RATIONAL, _UNDEFINED, _SRATIONAL = 1, 2, 3, 4, 5, 7, 10


def cfa_indices(cfa: str | Sequence[str]) -> list[list[int]]:
    """The colour (R=0, G=1, B=2) of each photosite of a CFA's repeating block, row by
    row: `cfa` is 'RGGB' and the like for 2x2, or 6 strings of 6 letters (X-Trans)."""
    if isinstance(cfa, str) and len(cfa) != 4:
        raise ValueError("a Bayer CFA string has 4 letters, e.g. 'RGGB'")
    rows = [cfa[:2], cfa[2:]] if isinstance(cfa, str) else list(cfa)
    size = len(rows)
    if size not in (2, 6) or any(len(r) != size for r in rows):
        raise ValueError("cfa must be 2x2 (e.g. 'RGGB') or 6x6 (6 strings of 6)")
    try:
        return [[_COLOUR_INDEX[c] for c in r.upper()] for r in rows]
    except KeyError as exc:
        raise ValueError(f"unknown CFA colour {exc.args[0]!r}") from None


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


def _rationals(values: Sequence[Rational], signed: bool = False) -> tuple[int, int, list[int]]:
    """A rational field as tifffile takes it: its type, count and flattened pairs."""
    pairs = [part for value in values for part in _ratio(value, signed)]
    return (_SRATIONAL if signed else _RATIONAL), len(values), pairs


def _text(value: str | bytes) -> bytes:
    """An ASCII field's bytes: a str must be ASCII, bytes go as they are (any encoding)."""
    return value.encode("ascii") if isinstance(value, str) else bytes(value)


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

    `cfa` as `cfa_indices` takes it; `white` defaults to the top of `bits`;
    `color_matrix` (XYZ to camera) to CAMERA_FROM_XYZ. Rationals may be given as
    (num, den) pairs or as numbers; `artist` and `description` may be bytes in any
    encoding, as cameras write them. `preview`, an (H, W, 3) array of 8-bit RGB or a
    baseline JPEG file's bytes, goes into a SubIFD as the file's embedded preview, as
    cameras' DNGs carry one. Bad arguments raise ValueError and write nothing.
    """
    target = pathlib.Path(os.fsdecode(path))
    if bits not in (8, 16):
        raise ValueError("bits must be 8 or 16")
    arr = np.asarray(pixels)
    if arr.ndim != 2 or arr.size == 0:
        raise ValueError("pixels must be a non-empty 2-D array")
    if not np.issubdtype(arr.dtype, np.integer) or arr.min() < 0 or arr.max() >= 2**bits:
        raise ValueError(f"pixels must be integers in [0, {2**bits - 1}]")
    pattern = cfa_indices(cfa)
    if white is None:
        white = 2**bits - 1
    matrix = [v for row in (color_matrix or CAMERA_FROM_XYZ) for v in row]
    if len(matrix) != 9:
        raise ValueError("color_matrix must be 3x3")
    if len(datetime) != 19:
        raise ValueError("datetime must look like 'YYYY:MM:DD HH:MM:SS'")
    if preview is not None:
        _check_preview(preview)

    exif = _exif_directory(
        [
            (33434, *_rationals([exposure])),
            (33437, *_rationals([fnumber])),
            (34855, _SHORT, 1, [int(iso)]),
            (36864, _UNDEFINED, 4, list(b"0230")),
            (36867, _ASCII, 20, list(_text(datetime) + b"\0")),
            (37386, *_rationals([focal_length])),
        ]
    )
    room = len(exif(0))
    # (code, type, count, value, first page only), as TiffWriter.write takes them
    raw_tags: list[tuple[int | str, int, int, object, bool]] = [
        (271, _ASCII, 0, _text(make), False),
        (272, _ASCII, 0, _text(model), False),
        (274, _SHORT, 1, orientation, False),
        *([(315, _ASCII, 0, _text(artist), False)] if artist else []),
        (33421, _SHORT, 2, (len(pattern), len(pattern)), False),
        (33422, _BYTE, len(pattern) ** 2, [c for row in pattern for c in row], False),
        # Room for the EXIF IFD, which _fill_exif writes; named, as tifffile leaves
        # numbered IFD pointers out.
        ("ExifTag", _UNDEFINED, room, bytes(room), False),
        (50706, _BYTE, 4, (1, 4, 0, 0), False),
        (50707, _BYTE, 4, (1, 3, 0, 0), False),
        (50708, _ASCII, 0, _text(f"{make} {model}"), False),
        (50710, _BYTE, 3, (0, 1, 2), False),
        (50711, _SHORT, 1, 1, False),
        (50713, _SHORT, 2, (1, 1), False),
        (50714, _LONG, 1, int(black), False),
        (50717, _LONG, 1, int(white), False),
        (50721, *_rationals(matrix, signed=True), False),
        (50728, *_rationals(as_shot_neutral), False),
        (50730, *_rationals([baseline_exposure], signed=True), False),
        (50778, _SHORT, 1, 21, False),  # D65
    ]
    buffer = io.BytesIO()
    with tifffile.TiffWriter(buffer, byteorder="<") as tiff:
        tiff.write(
            arr.astype(np.uint16 if bits == 16 else np.uint8, copy=False),
            photometric="cfa",
            subfiletype=0,
            description=description or None,
            software=software or False,
            datetime=datetime,
            subifds=0 if preview is None else 1,
            metadata=None,
            extratags=raw_tags,
        )
        if preview is not None:
            _write_preview(tiff, preview)
    with buffer.getbuffer() as contents:
        if isinstance(preview, bytes):
            _mark_jpeg(contents)
        _fill_exif(contents, exif)
        target.write_bytes(contents)
    return target


def _write_preview(tiff: tifffile.TiffWriter, preview: ArrayLike | bytes) -> None:
    """The embedded preview as a reduced-resolution page: RGB pixels, or a JPEG's bytes
    as one strip, marked Deflate here (see _mark_jpeg)."""
    if isinstance(preview, bytes):
        width, height = _jpeg_size(preview)
        tiff.write(
            iter([preview]),
            shape=(height, width, 3),
            dtype=np.uint8,
            photometric="rgb",
            compression="zlib",
            rowsperstrip=height,
            subfiletype=1,
            software=False,
            metadata=None,
        )
    else:
        tiff.write(preview, photometric="rgb", subfiletype=1, software=False, metadata=None)


def _check_preview(preview: ArrayLike | bytes) -> None:
    if isinstance(preview, bytes):
        _jpeg_size(preview)
        return
    pixels = np.asarray(preview)
    if pixels.ndim != 3 or pixels.shape[2] != 3 or pixels.dtype != np.uint8:
        raise ValueError("a preview is an (H, W, 3) uint8 array or a JPEG file's bytes")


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


def _entry(tiff: memoryview, directory: int, tag: int) -> int:
    """The offset of `tag`'s 12-byte entry in the little-endian IFD at `directory`."""
    (count,) = struct.unpack_from("<H", tiff, directory)
    return next(
        at
        for at in range(directory + 2, directory + 2 + 12 * count, 12)
        if struct.unpack_from("<H", tiff, at)[0] == tag
    )


def _mark_jpeg(tiff: memoryview) -> None:
    """Set the preview's Compression and PhotometricInterpretation to JPEG, YCbCr.

    tifffile wants imagecodecs' JPEG encoder for a JPEG page even when its data come
    encoded; a Deflate page, which needs none, takes the JPEG's bytes as they are.
    """
    (ifd0,) = struct.unpack_from("<I", tiff, 4)
    (preview,) = struct.unpack_from("<I", tiff, _entry(tiff, ifd0, 330) + 8)
    struct.pack_into("<H", tiff, _entry(tiff, preview, 259) + 8, 7)
    struct.pack_into("<H", tiff, _entry(tiff, preview, 262) + 8, 6)


_FIELD_FORMAT = {_BYTE: "B", _ASCII: "B", _SHORT: "H", _LONG: "I", _UNDEFINED: "B"}


def _exif_directory(entries: list[tuple[int, int, int, list[int]]]) -> Callable[[int], bytes]:
    """The bytes of an EXIF IFD of `entries` (tag, type, count, values) placed at an
    offset: a function of that offset, whose result is as long for any offset."""
    fields = []
    for tag, kind, count, numbers in entries:
        code = "i" if kind == _SRATIONAL else "I" if kind == _RATIONAL else _FIELD_FORMAT[kind]
        fields.append((tag, kind, count, struct.pack(f"<{len(numbers)}{code}", *numbers)))

    def at(offset: int) -> bytes:
        values_at = offset + 2 + 12 * len(fields) + 4
        directory, values = struct.pack("<H", len(fields)), b""
        for tag, kind, count, data in fields:
            if len(data) > 4:
                field = struct.pack("<I", values_at + len(values))
                values += data + b"\0" * (len(data) & 1)
            else:
                field = data.ljust(4, b"\0")
            directory += struct.pack("<HHI", tag, kind, count) + field
        return directory + b"\0\0\0\0" + values

    return at


def _fill_exif(tiff: memoryview, exif: Callable[[int], bytes]) -> None:
    """Write the EXIF IFD into the room IFD0's ExifTag holds, and make the tag the IFD
    pointer it is: tifffile writes no EXIF IFD, but it places an ExifTag of bytes among
    IFD0's values, before the image data, as cameras place their EXIF IFD."""
    (ifd0,) = struct.unpack_from("<I", tiff, 4)
    entry = _entry(tiff, ifd0, 34665)
    _, _, offset = struct.unpack_from("<HII", tiff, entry + 2)
    directory = exif(offset)
    tiff[offset : offset + len(directory)] = directory
    struct.pack_into("<HI", tiff, entry + 2, _LONG, 1)
