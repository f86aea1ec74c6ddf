"""`zub-raw thumbnail [FILE] [-o OUT] [--size N] [--fallback]`: the camera's embedded
preview. Without --size a JPEG preview is written as LibRaw hands it out (what
`simple_dcraw -e` writes) and a bitmap one as PNG; with --size it is scaled to fit N
pixels on its long edge and turned upright, as a viewer shows it."""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import io
import math
import os
import pathlib
import sys
from collections.abc import Iterator, Sequence
from typing import Any

from zub_libraw_tools.cli.options import add_timeout
from zub_libraw_tools.core import FileName, LibRawFailure, display_name, open_raw, unpack
from zub_libraw_tools.errors import ToolkitError
from zub_libraw_tools.reader.protocol import crossing

__all__ = ["EMBEDDED", "JPEG", "PNG", "RAW", "BrokenPreview", "Thumbnail", "make", "upright_jpegs"]

#: The formats `make` writes (Thumbnail.format).
JPEG, PNG = "jpeg", "png"
SUFFIXES = {".jpg": JPEG, ".jpeg": JPEG, ".png": PNG}
STDOUT = "-"
JPEG_QUALITY = 90
#: Thumbnail.source: the camera's embedded preview, or the half-size picture of the raw data.
EMBEDDED, RAW = "embedded", "raw"
# LibRaw's flip as the Exif orientation it writes into a preview's Exif block.
EXIF_ORIENTATION = "12435867"


def positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number of pixels")
    return value


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "file", nargs="?", metavar="FILE", help="raw camera file (default: the built-in sample)"
    )
    parser.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="a .jpg or .png file, or - for standard output (default thumbnail.jpg, or "
        "thumbnail.png for a bitmap preview); the suffix chooses the format",
    )
    parser.add_argument(
        "--size",
        type=positive,
        metavar="N",
        help="scaled to fit N pixels on its long edge and turned upright",
    )
    parser.add_argument(
        "--fallback",
        action="store_true",
        help="without a preview, the half-size picture from the raw data (as zub-raw preview)",
    )
    add_timeout(parser, "seconds a file may take in its reader process before that is killed")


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


def make(name: FileName, size: int | None, fallback: bool, format: str | None) -> Thumbnail:
    """The thumbnail of a file in `format` (None: the preview's own, JPEG or PNG).

    Everything that reads the file happens here, LibRaw's decoders and Pillow's on the
    file's preview alike, and the result is plain bytes: the command runs it in the
    isolated reader, so a crafted preview cannot crash it. `size` fits the picture to
    that many pixels on its long edge and turns it upright; without it a JPEG preview
    comes as LibRaw hands it out. A file without a preview raises LibRawFailure (or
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
    keeps them: from the embedded preview where LibRaw reads one that decodes, else from
    the half-size picture (`source` says which). Like `make`, it opens the file itself
    and returns plain bytes, so the isolated reader (or a Dask worker) can run it."""
    from zub_libraw_tools import embedded

    processor = open_raw(name)
    try:
        preview = embedded.read_preview(processor)
        with _decoding():
            image = _upright(_scaled(_image(preview), max(sizes)), processor.imgdata.sizes.flip)
        source = EMBEDDED
    except (LibRawFailure, BrokenPreview):
        image, source = _half_size(open_raw(name)), RAW
    return [_encoded(_scaled(image.copy(), size), JPEG, source) for size in sizes]


@contextlib.contextmanager
def _decoding() -> Iterator[None]:
    """Pillow's failures on a file's preview as BrokenPreview."""
    from PIL import Image

    try:
        yield
    except (OSError, SyntaxError, ValueError, Image.DecompressionBombError) as error:
        raise BrokenPreview(f"the embedded preview does not decode: {error}") from None


@crossing
class BrokenPreview(ToolkitError):
    """The file's preview is not a picture Pillow can decode."""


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


# The LibRaw calls of the fallback only: their failures mean it made no picture.
FALLBACK_CALLS = ("unpack", "dcraw_process")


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


def _fail(name: FileName, message: object) -> int:
    print(f"zub-raw thumbnail: {display_name(name)}: {message}", file=sys.stderr)
    return 1


def run(args: argparse.Namespace) -> int:
    from zub_libraw_tools.reader import IsolatedReader, ReaderError, ReaderFile
    from zub_libraw_tools.render import _input, is_input, write_atomically

    format = None
    if args.output not in (None, STDOUT):
        format = SUFFIXES.get(os.path.splitext(args.output)[1].lower())
        if format is None:
            print(
                f"zub-raw thumbnail: {display_name(args.output)}: the output must end in "
                ".jpg, .jpeg or .png, or be - for standard output",
                file=sys.stderr,
            )
            return 2
    with _input(args.file) as name:
        if args.output is not None and is_input(os.fsencode(name), args.output):
            return _fail(name, "the output names the input; choose another OUT")
        try:
            with IsolatedReader(processes=1, timeout=args.timeout) as reader:
                made = reader.call(
                    make, ReaderFile(name), args.size, args.fallback, format, name=name
                ).value
        except ReaderError as failure:  # it names the file
            print(f"zub-raw thumbnail: {failure}", file=sys.stderr)
            return 1
        except (LibRawFailure, BrokenPreview) as failure:
            if isinstance(failure, LibRawFailure) and failure.call == "open_file":
                return _fail(name, failure)
            if isinstance(failure, LibRawFailure) and failure.call in FALLBACK_CALLS:
                return _fail(
                    name, f"no embedded preview, nor a picture from the raw data: {failure}"
                )
            said = f"no embedded preview LibRaw reads ({failure})"
            if isinstance(failure, BrokenPreview):
                said = str(failure)
            if not args.fallback:
                said += "; --fallback makes the half-size picture from the raw data instead"
            return _fail(name, said)
        except MemoryError:
            return _fail(name, "not enough memory for a picture of this size")
        if args.output == STDOUT:
            sys.stdout.buffer.write(made.data)
            sys.stdout.buffer.flush()
            return 0
        # The default name hangs on the preview's format, known only now.
        output = args.output or f"thumbnail.{'jpg' if made.format == JPEG else 'png'}"
        if is_input(os.fsencode(name), output):
            return _fail(name, f"the output {display_name(output)} names the input; give -o OUT")
        try:
            write_atomically(pathlib.Path(output), lambda partial: partial.write_bytes(made.data))
        except OSError as error:
            return _fail(output, f"cannot write it: {error.strerror or error}")
        what = "the camera's preview" if made.source == EMBEDDED else "the raw data, half size"
        print(
            f"wrote {display_name(output)} ({made.width} x {made.height}, {what}) "
            f"from {display_name(name)}"
        )
    return 0
