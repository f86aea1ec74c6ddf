"""Thumbnails: the camera's embedded preview of a raw file, as LibRaw hands it out or
scaled and turned upright, or the half-size picture of its raw data where it has none.

`thumbnail(path)` reads the file in a reader process, LibRaw's decoders and Pillow's on
the preview alike, so a preview crafted to crash either costs an exception naming the
file; `isolated=False` reads it in this process, for files the caller trusts. Every
failure is a ToolkitError: LibRawFailure when LibRaw refuses the file at open_file,
NoPreview (BrokenPreview when Pillow cannot decode it) when it has no preview LibRaw
reads, NoPicture when the half-size picture of the fallback fails too, TooLarge when the
picture does not fit in memory, a ReaderError when the file crashes or hangs its reader.
"""

from __future__ import annotations

import contextlib
import dataclasses
import io
import math
from collections.abc import Callable, Iterator, Sequence
from typing import Any

from zub_libraw_tools.core import FileName, LibRawFailure, display_name, open_raw, unpack
from zub_libraw_tools.errors import ToolkitError
from zub_libraw_tools.reader import DEFAULT_TIMEOUT
from zub_libraw_tools.reader.protocol import crossing
from zub_libraw_tools.sources import Source, local_name, source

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


@crossing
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


@crossing
class BrokenPreview(NoPreview):
    """The file's preview is not a picture Pillow can decode."""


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
    name = source(path)
    shown = display_name(name)
    try:
        if not isolated:
            with local_name(name) as opened:
                return make(opened, size, fallback, format)
        from zub_libraw_tools.answers import check_failure, check_thumbnail
        from zub_libraw_tools.reader import ReaderFile
        from zub_libraw_tools.reader.pool import shared_reader

        try:
            outcome = shared_reader().call(
                make, ReaderFile(name), size, fallback, format, name=name, timeout=timeout
            )
        except LibRawFailure as failure:
            raise check_failure(shown, failure) from None
        return check_thumbnail(shown, outcome.value, size, format, fallback, outcome.warnings)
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
    this process: LibRaw's failures as they come.

    Everything that reads the file happens here, LibRaw's decoders and Pillow's on the
    file's preview alike, and the result is plain bytes: `thumbnail()` runs it in a
    reader process, so a crafted preview cannot crash the caller. `size` fits the
    picture to that many pixels on its long edge and turns it upright; without it a JPEG
    preview comes as LibRaw hands it out. A file without a preview raises LibRawFailure (or
    BrokenPreview when Pillow cannot decode it), unless `fallback` asks for the
    half-size picture of the raw data instead.
    """
    from zub_libraw_tools import embedded

    processor = open_raw(name)
    try:
        return _from_preview(embedded.read_preview(processor), processor, size, format)
    except (LibRawFailure, BrokenPreview):
        if not fallback:
            raise
        # Afresh: a fatal code closed the file, and zub_libraw's unpack refuses a processor
        # whose progress flags changed since open_file, as unpack_thumb's do.
        return from_raw(open_raw(name), size, format or PNG)


def _from_preview(preview: Any, processor: Any, size: int | None, format: str | None) -> Thumbnail:
    from zub_libraw_tools import embedded

    with _decoding():
        image = _image(preview)
        if preview.format == embedded.JPEG and size is None and format in (None, JPEG):
            width, height = image.size
            return Thumbnail(JPEG, preview.data, width, height, EMBEDDED)
        if size is not None:
            image = _upright(_scaled(image, size), processor.imgdata.sizes.flip)
        chosen = format or (JPEG if preview.format == embedded.JPEG else PNG)
        return _encoded(image, chosen, EMBEDDED)


def upright_jpegs(name: FileName, sizes: Sequence[int]) -> list[Thumbnail]:
    """Upright JPEGs that fit each of `sizes` pixels on their long edge, as a catalogue
    keeps them, all from the one picture `sharpest` chooses (`source` says which). Like
    `make`, it opens the file itself and returns plain bytes, so the isolated reader (or
    a Dask worker) can run it."""
    from zub_libraw_tools import embedded

    largest = max(sizes)
    processor = open_raw(name)
    try:
        preview = embedded.read_preview(processor)
        with _decoding():
            image = _upright(_scaled(_image(preview), largest), processor.imgdata.sizes.flip)
    except (LibRawFailure, BrokenPreview):
        image = None
    # Afresh: zub_libraw's unpack refuses a processor whose flags unpack_thumb changed.
    image, source = sharpest(image, largest, lambda: _half_size(open_raw(name)))
    return [_encoded(_scaled(image.copy(), size), JPEG, source) for size in sizes]


def sharpest(preview: Any, shown: int, half_size: Callable[[], Any]) -> tuple[Any, str]:
    """The rule for a file's picture in the catalogue, and so in the gallery: the embedded
    preview (a Pillow image, None where the file has none that decodes), unless it is
    smaller than the `shown` pixels of the large view's long edge; then the half-size
    picture of the raw data, where that is larger. (picture, EMBEDDED or RAW); the
    half-size picture's LibRawFailure when there is no preview."""
    if preview is not None and max(preview.size) >= shown:
        return preview, EMBEDDED
    try:
        raw = half_size()
    except LibRawFailure:
        if preview is None:
            raise
        return preview, EMBEDDED
    if preview is not None and max(raw.size) <= max(preview.size):
        return preview, EMBEDDED
    return raw, RAW


@contextlib.contextmanager
def _decoding() -> Iterator[None]:
    """Pillow's failures on a file's preview as BrokenPreview."""
    from PIL import Image

    try:
        yield
    except (OSError, SyntaxError, ValueError, Image.DecompressionBombError) as error:
        raise BrokenPreview(f"the embedded preview does not decode: {error}") from None


def _image(preview: Any) -> Any:
    """The preview as a Pillow image; a JPEG's header only, until its pixels are used."""
    from PIL import Image

    from zub_libraw_tools import embedded

    if preview.format == embedded.JPEG:
        return Image.open(io.BytesIO(preview.data), formats=["JPEG"])
    modes = {1: "L", 3: "RGB"}
    if (
        preview.colours not in modes
        or len(preview.data) != preview.width * preview.height * preview.colours
    ):
        raise ValueError(
            f"a bitmap of {len(preview.data)} bytes for {preview.width} x {preview.height} "
            f"pixels of {preview.colours} colours"
        )
    return Image.frombytes(modes[preview.colours], (preview.width, preview.height), preview.data)


def _scaled(image: Any, size: int) -> Any:
    from PIL import Image

    if image.format == "JPEG":  # decodes at 1/2, 1/4 or 1/8 scale, to no less than the box
        scale = size / max(image.size)
        image.draft("RGB", tuple(math.ceil(side * scale) for side in image.size))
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


def from_raw(processor: Any, size: int | None, format: str) -> Thumbnail:
    """The half-size picture preview makes, upright already."""
    image = _half_size(processor)
    if size is not None:
        image = _scaled(image, size)
    return _encoded(image, format, RAW)


def _half_size(processor: Any) -> Any:
    """The half-size picture of an opened processor as a Pillow image: LibRaw's
    dcraw_process in half-size mode, upright, in sRGB."""
    from PIL import Image

    from zub_libraw_tools.processing import develop_processor

    unpack(processor)
    image = develop_processor(processor, half_size=True)
    return Image.fromarray(image[..., 0] if image.shape[2] == 1 else image)


def _encoded(image: Any, format: str, source: str) -> Thumbnail:
    out = io.BytesIO()
    if format == JPEG:
        image.convert("RGB").save(out, format="JPEG", quality=JPEG_QUALITY)
    else:
        image.save(out, format="PNG")
    width, height = image.size
    return Thumbnail(format, out.getvalue(), width, height, source)
