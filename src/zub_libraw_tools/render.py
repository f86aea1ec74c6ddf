"""What `preview` and `develop` share: their options, opening the file, writing the picture.

The pipeline (NumPy) and the image writers (Pillow, tifffile) load only when a picture is
made, so `zub-raw --help` stays fast.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import sys
import tempfile
from collections.abc import Iterator

from zub_libraw_tools.core import LibRawFailure, display_name, open_raw, unpack

PNG_SUFFIXES = (".png",)
TIFF_SUFFIXES = (".tif", ".tiff")


def add_arguments(parser: argparse.ArgumentParser, default_output: str) -> None:
    parser.add_argument(
        "file", nargs="?", metavar="FILE", help="raw camera file (default: the built-in sample)"
    )
    parser.add_argument(
        "-o",
        "--output",
        default=default_output,
        metavar="OUT",
        help=f"8-bit sRGB .png or 16-bit .tiff (default {default_output})",
    )
    parser.add_argument(
        "--wb",
        default="as-shot",
        metavar="BALANCE",
        help="white balance: as-shot (default; LibRaw's automatic one when the file "
        "has none), none, or four multipliers R,G,B,G2. daylight is refused: "
        "LibRaw's daylight multipliers are in no record",
    )
    parser.add_argument(
        "--linear",
        action="store_true",
        help="linear 16-bit values in a .tiff, without the sRGB curve",
    )


@contextlib.contextmanager
def _input(name: str | None) -> Iterator[str | bytes]:
    if name is not None:
        yield os.fsencode(name)
        return
    from zub_libraw_tools.sample import builtin_sample_file

    with builtin_sample_file() as sample:
        yield os.fsencode(sample)


def _fail(command: str, name: str | bytes, message: object) -> int:
    print(f"zub-raw {command}: {display_name(name)}: {message}", file=sys.stderr)
    return 1


def run(args: argparse.Namespace, command: str, *, half: bool, demosaic: str = "bilinear") -> int:
    from zub_libraw_tools import pipeline

    output = pathlib.Path(args.output)
    suffix = output.suffix.lower()
    if suffix not in PNG_SUFFIXES + TIFF_SUFFIXES:
        return _fail(command, args.output, "the output must end in .png or .tiff")
    if args.linear and suffix not in TIFF_SUFFIXES:
        return _fail(command, args.output, "--linear writes 16-bit values: name a .tiff output")
    try:
        choice = pipeline.parse_white_balance(args.wb)
    except ValueError as error:
        return _fail(command, args.output, error)
    with _input(args.file) as name:
        try:
            processor = open_raw(name)
            unpack(processor)
            image = pipeline.render(processor, half=half, choice=choice, demosaic=demosaic)
        except (LibRawFailure, pipeline.NotRenderable) as failure:
            return _fail(command, name, failure)
        del processor
        if not args.linear:
            image = pipeline.srgb_curve(image)
        try:
            write(image, output, bits=8 if suffix in PNG_SUFFIXES else 16)
        except OSError as error:
            return _fail(command, args.output, f"cannot write it: {error.strerror or error}")
        height, width = image.shape[:2]
        print(f"wrote {display_name(args.output)} ({width} x {height}) from {display_name(name)}")
    return 0


def write(image: object, output: pathlib.Path, bits: int) -> None:
    """The picture into `output`, through a temporary file: a failure leaves nothing behind."""
    import numpy as np

    from zub_libraw_tools import pipeline

    levels = pipeline.to_levels(np.asarray(image, np.float32), bits)
    handle, partial = tempfile.mkstemp(
        prefix=".zub-raw-", suffix=output.suffix, dir=output.parent if str(output.parent) else "."
    )
    os.close(handle)
    try:
        if bits == 8:
            from PIL import Image

            Image.fromarray(levels).save(partial, format="PNG")
        else:
            import tifffile

            tifffile.imwrite(partial, levels, photometric="rgb")
        os.replace(partial, output)
    except BaseException:
        os.unlink(partial)
        raise
