"""Thumbnails: the camera's embedded preview of a raw file, as LibRaw hands it out or
scaled and turned upright, or the half-size picture of its raw data where it has none.

`thumbnail(path)` reads the file in a reader process, LibRaw's decoders and libjpeg's on
the preview alike, so a preview crafted to crash either costs an exception naming the
file; Pillow here only scales and encodes the pixels the reader hands over.
`isolated=False` reads it in this process, for files the caller trusts. Every
failure is a ToolkitError: LibRawFailure when LibRaw refuses the file at open_file,
NoPreview (BrokenPreview when the preview does not decode) when it has no preview LibRaw
reads, NoPicture when the half-size picture of the fallback fails too, TooLarge when the
picture does not fit in memory, a ReaderError when the file crashes or hangs its reader.
"""

from __future__ import annotations

import dataclasses
import io
import typing
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from zub_libraw_tools.errors import ToolkitError
from zub_libraw_tools.libraw_calls import LibRawFailure, open_raw
from zub_libraw_tools.names import FileName, display_name, fs_name
from zub_libraw_tools.reader import DEFAULT_TIMEOUT

if TYPE_CHECKING:
    import zub_libraw
from zub_libraw_tools.sources import Source, source

__all__ = [
    "EMBEDDED",
    "JPEG",
    "PNG",
    "RAW",
    "BrokenPreview",
    "NoPicture",
    "NoPreview",
    "Thumbnail",
    "TooLarge",
    "make",
    "thumbnail",
    "upright_jpegs",
]

#: The formats of a thumbnail (Thumbnail.format).
JPEG, PNG = "jpeg", "png"
JPEG_QUALITY = 90
#: Thumbnail.source: the camera's embedded preview, or the half-size picture of the raw data.
EMBEDDED, RAW = "embedded", "raw"
# LibRaw's flip as the Exif orientation it writes into a preview's Exif block.
EXIF_ORIENTATION = "12435867"
# The LibRaw calls of the fallback only: their failures mean it made no picture.
FALLBACK_CALLS = ("unpack", "dcraw_process")


@dataclasses.dataclass(frozen=True)
class Thumbnail:
    """An encoded picture and where it came from: EMBEDDED (the camera's preview) or RAW
    (the half-size picture from the raw data)."""

    #: JPEG or PNG.
    format: str
    #: The encoded file's bytes.
    data: bytes
    #: Its width in pixels.
    width: int
    #: Its height in pixels.
    height: int
    #: EMBEDDED or RAW.
    source: str


class NoPreview(ToolkitError):
    """The file has no embedded preview LibRaw reads, or one that does not decode."""


class BrokenPreview(NoPreview):
    """The file's preview is not a picture that decodes."""


class NoPicture(ToolkitError):
    """Neither the embedded preview nor the half-size picture of the raw data (the
    fallback) could be made."""


class TooLarge(ToolkitError, MemoryError):
    """The picture does not fit in memory."""


def thumbnail(
    path: Source,
    size: int | None = None,
    *,
    fallback: bool = False,
    format: str | None = None,
    isolated: bool = True,
    timeout: float | None = DEFAULT_TIMEOUT,
) -> Thumbnail:
    """The thumbnail of the raw file `path`, in `format` (JPEG or PNG; None: the
    preview's own, PNG for a bitmap one). Without `size` a JPEG preview comes as LibRaw
    hands it out, byte for byte; with it the picture is scaled to fit `size` pixels on
    its long edge (never enlarged) and turned upright by the file's orientation.
    `fallback` makes the half-size picture of the raw data when the file has no preview
    that decodes. In a reader process unless `isolated` is False; `timeout` is the
    seconds the reader may take, None for no limit. `path` may also be a binary file
    object, a buffer or a URL (see `sources`)."""
    if format not in (None, JPEG, PNG):
        raise ValueError(f"format {format!r} is neither {JPEG} nor {PNG}")
    if size is not None and (not isinstance(size, int) or isinstance(size, bool) or size < 1):
        raise ValueError(f"size {size!r} is not a positive number of pixels")
    path = source(path)
    shown = display_name(path)
    try:
        args = _thumbnail_args(size, fallback, format)
        if isolated:
            from zub_libraw_tools.reader.pool import shared_reader

            answer = shared_reader().ask("thumbnail", path, timeout=timeout, **args)
        else:
            from zub_libraw_tools.reader.pool import answer_here

            answer = answer_here("thumbnail", path, **args)
        return finished(answer.value, size, format)
    except BrokenPreview as broken:
        raise BrokenPreview(f"{shown}: {broken}") from None
    except LibRawFailure as failure:
        if failure.call == "open_file":
            failure.file = failure.file or shown
            raise
        if failure.call in FALLBACK_CALLS:
            said = (
                f"{shown}: no embedded preview, nor a picture from the raw data: {failure.detail}"
            )
            raise NoPicture(said) from None
        raise NoPreview(f"{shown}: no embedded preview LibRaw reads ({failure.detail})") from None
    except MemoryError:
        raise TooLarge(f"{shown}: not enough memory for a picture of this size") from None


def make(name: FileName, size: int | None, fallback: bool, format: str | None) -> Thumbnail:
    """The thumbnail of a file in `format` (None: the preview's own, JPEG or PNG), in
    this process, by the `thumbnail` operation: LibRaw's failures as they come.

    What comes from the file is read natively: LibRaw's decoders, and libjpeg's on the
    file's JPEG preview, which hand over pixels, or the JPEG's own bytes once they are
    known to decode; Pillow only scales and encodes those pixels. `size` fits the
    picture to that many pixels on its long edge and turns it upright; without it a
    JPEG preview comes as LibRaw hands it out. A file without a preview raises
    LibRawFailure (or BrokenPreview when it does not decode), unless `fallback` asks for
    the half-size picture of the raw data instead.
    """
    from zub_libraw_tools.reader.pool import answer_here

    answer = answer_here("thumbnail", name, **_thumbnail_args(size, fallback, format))
    return finished(answer.value, size, format)


def _thumbnail_args(size: int | None, fallback: bool, format: str | None) -> dict[str, Any]:
    """The `thumbnail` operation's args: a JPEG preview's own bytes when neither a size
    nor another format is asked for (`as_stored`), and how the fallback develops."""
    return {
        "size": size,
        "fallback": fallback,
        "as_stored": size is None and format in (None, JPEG),
        "half_size": half_size_params(),
    }


def upright_jpegs(
    name: FileName, sizes: Sequence[int], processor: zub_libraw.LibRaw | None = None
) -> list[Thumbnail]:
    """Upright JPEGs that fit each of `sizes` pixels on their long edge, as a catalogue
    keeps them, all from the one picture of the catalogue's rule (`source` says which):
    the embedded preview unless its long edge is shorter than the largest of `sizes`
    (the large view's), then the half-size picture where that is larger. Read
    from `processor` (the file opened, and maybe unpacked, for the row's values: one
    open serves both) or, without it, from a fresh open of `name`."""
    from zub_libraw_tools import _native

    largest = max(sizes)
    if processor is None:
        processor = open_raw(name)
    status, value = _native.row_picture_of(processor, fs_name(name), largest, half_size_params())
    return upright_jpegs_of(answered(status, value), sizes)


def upright_jpegs_of(picture: dict[str, Any], sizes: Sequence[int]) -> list[Thumbnail]:
    """The upright JPEGs of `sizes` of a row's picture as a reader answers it: an
    embedded preview fitted to the largest of `sizes` and turned upright first, or the
    half-size picture (upright already)."""
    image = _pixels(picture)
    if picture["source"] == EMBEDDED:
        image = _upright(_scaled(image, max(sizes)), picture["flip"])
    return [_encoded(_scaled(image.copy(), size), JPEG, picture["source"]) for size in sizes]


def answered(status: int, value: Any) -> dict[str, Any]:
    """The value of `_native.row_picture_of`; LibRawFailure for LibRaw's refusal,
    MemoryError when the picture had no room."""
    if status == 1:
        raise LibRawFailure(value["call"], value["code"])
    if status == 2:
        raise MemoryError("no room for the picture")
    return typing.cast(dict[str, Any], value)


def finished(value: dict[str, Any], size: int | None, format: str | None) -> Thumbnail:
    """The thumbnail of a reply's picture: its JPEG bytes as stored, or its pixels scaled
    to `size` (an embedded preview turned upright too) and encoded in `format` (None: a
    JPEG preview's JPEG, else PNG). BrokenPreview for a preview that does not decode."""
    if value.get("broken") is not None:
        raise BrokenPreview(f"the embedded preview does not decode: {value['broken']}")
    if value["jpeg"]:
        return Thumbnail(JPEG, value["data"], value["width"], value["height"], EMBEDDED)
    image = _pixels(value)
    if value["source"] == RAW:
        if size is not None:
            image = _scaled(image, size)
        return _encoded(image, format or PNG, RAW)
    if size is not None:
        image = _upright(_scaled(image, size), value["flip"])
    chosen = format or (JPEG if value["preview_jpeg"] else PNG)
    return _encoded(image, chosen, EMBEDDED)


def half_size_params() -> dict[str, float]:
    """What the half-size picture is developed with: the defaults, at half size."""
    from zub_libraw_tools.developing import DevelopOptions

    return DevelopOptions(half_size=True).params()


def _pixels(value: dict[str, Any]) -> Any:
    """A reply's pixels as a Pillow image: rows of 8-bit samples, never an encoded file."""
    from PIL import Image

    modes = {1: "L", 3: "RGB", 4: "CMYK"}
    return Image.frombytes(
        modes[value["colours"]], (value["width"], value["height"]), value["data"]
    )


def _scaled(image: Any, size: int) -> Any:
    from PIL import Image

    image.thumbnail((size, size), Image.Resampling.LANCZOS, reducing_gap=None)
    return image


def _upright(image: Any, flip: int) -> Any:
    from PIL import Image

    if not 0 <= flip < len(EXIF_ORIENTATION):
        return image
    transposes = {
        2: Image.Transpose.FLIP_LEFT_RIGHT,
        3: Image.Transpose.ROTATE_180,
        4: Image.Transpose.FLIP_TOP_BOTTOM,
        5: Image.Transpose.TRANSPOSE,
        6: Image.Transpose.ROTATE_270,
        7: Image.Transpose.TRANSVERSE,
        8: Image.Transpose.ROTATE_90,
    }
    transpose = transposes.get(int(EXIF_ORIENTATION[flip]))
    return image if transpose is None else image.transpose(transpose)


def _encoded(image: Any, format: str, source: str) -> Thumbnail:
    out = io.BytesIO()
    if format == JPEG:
        image.convert("RGB").save(out, format="JPEG", quality=JPEG_QUALITY)
    else:
        image.save(out, format="PNG")
    width, height = image.size
    return Thumbnail(format, out.getvalue(), width, height, source)
