"""Writing developed pictures: what `develop()` returns as an 8-bit PNG or an 8- or
16-bit TIFF that says its colour space, written whole or not at all.

A PNG in sRGB with LibRaw's default curve carries the sRGB chunk; every other PNG, and
every TIFF as dcraw_emu's do, LibRaw's ICC profile of the options' colour space and
curve (raw colour has none). The picture is upright already, and a TIFF's Orientation
tag says so. Pillow and tifffile load only when a picture is written.
"""

from __future__ import annotations

import io
import os
import pathlib
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from zub_libraw_tools.errors import ToolkitError
from zub_libraw_tools.names import FileName, display_name, fs_name

if TYPE_CHECKING:
    import numpy as np

    from zub_libraw_tools.developing import DevelopOptions

__all__ = [
    "PNG",
    "TIFF",
    "BadOutput",
    "OutputError",
    "RefusedOutput",
    "encoded",
    "format_of",
    "names_input",
    "output_format",
    "refuse_input",
    "write_bytes",
    "write_picture",
]

#: The formats a picture is written in.
PNG, TIFF = "png", "tiff"
_FORMAT_OF_SUFFIX = {".png": PNG, ".tif": TIFF, ".tiff": TIFF}
_SRGB_INTENT = b"\x00"  # the sRGB chunk's rendering intent: perceptual
_ORIENTATION_TOP_LEFT = (274, 3, 1, 1, False)  # the orientation is applied already


class OutputError(ToolkitError):
    """A picture not written, naming the output: nothing of it is left behind."""


class RefusedOutput(OutputError):
    """The output names the input file (under any name, or through a link)."""


class BadOutput(OutputError, ValueError):
    """A format the output's name or the picture cannot have (16 bits or deflate in a PNG,
    a name ending in neither .png nor .tiff); `problem` says which, as one of
    BadOutput.FORMAT, SUFFIX, CONTRADICTION, DEPTH or DEFLATE."""

    FORMAT, SUFFIX, CONTRADICTION = "format", "suffix", "contradiction"
    DEPTH, DEFLATE = "depth", "deflate"

    def __init__(self, message: str, problem: str) -> None:
        super().__init__(message)
        self.problem = problem


def format_of(output: FileName) -> str | None:
    """PNG or TIFF by the name's suffix (.png, .tif, .tiff), None for any other."""
    return _FORMAT_OF_SUFFIX.get(pathlib.Path(os.fsdecode(output)).suffix.lower())


def names_input(source: FileName, output: FileName) -> bool:
    """Whether writing `output` would replace `source`: the same file under any name."""
    try:
        return os.path.samefile(fs_name(source), fs_name(output))
    except OSError:  # one of them does not exist (yet)
        return False


def refuse_input(source: FileName, output: FileName) -> None:
    """RefusedOutput when `output` names `source`: checked before the work, and again
    when the picture is written."""
    if names_input(source, output):
        raise RefusedOutput(f"{display_name(output)}: names the input file: nothing written")


def output_format(
    output: FileName | None, format: str | None = None, *, bits: int = 8, deflate: bool = False
) -> str:
    """PNG or TIFF: the format a picture of `bits` bits goes into `output` in (None: a
    stream, where `format` chooses, or the depth: TIFF for 16 bits). Checked before any
    work, and again when the picture is written: BadOutput when the name, `format`, the
    depth and deflate rule each other out."""
    shown = "the picture" if output is None else display_name(output)
    if format not in (None, PNG, TIFF):
        message = f"{shown}: format {format!r} is neither {PNG} nor {TIFF}"
        raise BadOutput(message, BadOutput.FORMAT)
    if output is not None:
        by_suffix = format_of(output)
        if by_suffix is None:
            raise BadOutput(f"{shown}: the output must end in .png or .tiff", BadOutput.SUFFIX)
        if format not in (None, by_suffix):
            message = f"{shown}: format {format} contradicts the name's suffix"
            raise BadOutput(message, BadOutput.CONTRADICTION)
        format = by_suffix
    chosen = format or (TIFF if bits > 8 else PNG)
    if chosen == PNG and bits > 8:
        message = f"{shown}: a PNG holds 8 bits; 16-bit pictures go into a TIFF"
        raise BadOutput(message, BadOutput.DEPTH)
    if chosen == PNG and deflate:
        raise BadOutput(f"{shown}: deflate compresses TIFFs only", BadOutput.DEFLATE)
    return chosen


def _save(
    image: np.ndarray, target: Any, format: str, options: DevelopOptions | None, deflate: bool
) -> None:
    from zub_libraw_tools.developing import BT709, DevelopOptions, output_profile

    options = DevelopOptions() if options is None else options
    levels = image[..., 0] if image.shape[2] == 1 else image  # monochrome
    srgb = options.colour_space == "srgb" and options.gamma == BT709
    if format == PNG:
        from PIL import Image, PngImagePlugin

        chunks = PngImagePlugin.PngInfo()
        extra: dict[str, Any] = {}
        if srgb:
            chunks.add(b"sRGB", _SRGB_INTENT)
        else:
            profile = output_profile(options)
            if profile:
                extra["icc_profile"] = profile
        # zlib's default level takes about eight times as long on a large picture.
        Image.fromarray(levels).save(
            target, format="PNG", compress_level=1, pnginfo=chunks, **extra
        )
        return
    import tifffile

    tifffile.imwrite(
        target,
        levels,
        photometric="rgb" if levels.ndim == 3 else "minisblack",
        compression="zlib" if deflate else None,
        iccprofile=output_profile(options) or None,
        extratags=[_ORIENTATION_TOP_LEFT],
    )


def encoded(
    image: np.ndarray,
    format: str | None = None,
    *,
    options: DevelopOptions | None = None,
    deflate: bool = False,
) -> bytes:
    """The picture's file as bytes (for standard output): PNG for 8 bits and TIFF for 16
    unless `format` says; `options` are those it was developed with (its colour marks),
    None the defaults. BadOutput for a format the picture cannot have."""
    chosen = output_format(None, format, bits=8 * image.dtype.itemsize, deflate=deflate)
    buffer = io.BytesIO()  # a TIFF needs a stream it can seek in, which a pipe is not
    _save(image, buffer, chosen, options, deflate)
    return buffer.getvalue()


def write_picture(
    image: np.ndarray,
    output: FileName,
    *,
    format: str | None = None,
    options: DevelopOptions | None = None,
    deflate: bool = False,
    source: FileName | None = None,
) -> None:
    """`image` (as `develop()` returns it) into the file `output`, atomically: a PNG or a
    TIFF by the name's suffix (`format` may say it too, and must agree), marked with the
    colour space of `options`, those it was developed with (None: the defaults),
    deflate-compressed if asked (TIFF only). With `source`, the raw file, an output that
    names it is refused (RefusedOutput). BadOutput for a format the name or the picture
    cannot have, OutputError when the file system refuses the file."""
    chosen = output_format(output, format, bits=8 * image.dtype.itemsize, deflate=deflate)
    if source is not None:
        refuse_input(source, output)
    _atomically(output, lambda partial: _save(image, partial, chosen, options, deflate))


def write_bytes(data: bytes, output: FileName) -> None:
    """An encoded picture into the file `output`, atomically; OutputError when the file
    system refuses it."""
    _atomically(output, lambda partial: partial.write_bytes(data))


def _atomically(output: FileName, fill: Callable[[pathlib.Path], object]) -> None:
    """`fill` writes a temporary file beside `output`, which then replaces it: a failure
    leaves nothing behind."""
    import tempfile

    target = pathlib.Path(os.fsdecode(output))
    try:
        handle, partial = tempfile.mkstemp(
            prefix=".zub-raw-", suffix=target.suffix, dir=target.parent
        )
    except OSError as error:
        shown = display_name(output)
        raise OutputError(f"{shown}: cannot write it: {error.strerror or error}") from None
    os.close(handle)
    mode = os.umask(0)
    os.umask(mode)
    try:
        os.chmod(partial, 0o666 & ~mode)  # mkstemp makes it private; the picture is not
        fill(pathlib.Path(partial))
        os.replace(partial, target)
    except BaseException as error:
        os.unlink(partial)
        if isinstance(error, OSError):
            shown = display_name(output)
            raise OutputError(f"{shown}: cannot write it: {error.strerror or error}") from None
        raise
