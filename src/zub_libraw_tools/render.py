"""What `preview` and `develop` share: their options, opening the file, writing the picture.

The pipeline (NumPy), the image writers (Pillow, tifffile) and tempfile load only when a
picture is made, so `zub-raw --help` stays fast.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import sys
from collections.abc import Callable, Iterator
from typing import Any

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
        "has none), daylight (DNG files only, from their colour matrix), none, or four "
        "multipliers R,G,B,G2",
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
            if choice == pipeline.DAYLIGHT:
                choice = pipeline.dng_daylight(os.fsdecode(name)) or choice
            image = pipeline.render(processor, half=half, choice=choice, demosaic=demosaic)
            del processor
            height, width = image.shape[1:]
            bits = 8 if suffix in PNG_SUFFIXES else 16
            levels = pipeline.encode(image, bits, linear=args.linear)
            del image
        except (LibRawFailure, pipeline.NotRenderable) as failure:
            return _fail(command, name, failure)
        except MemoryError:
            return _fail(command, name, "not enough memory for a picture of this size")
        try:
            write(levels, output)
        except OSError as error:
            return _fail(command, args.output, f"cannot write it: {error.strerror or error}")
        print(f"wrote {display_name(args.output)} ({width} x {height}) from {display_name(name)}")
    return 0


def write(levels: Any, output: pathlib.Path) -> None:
    """8-bit levels into a PNG, 16-bit ones into a TIFF."""

    def fill(partial: pathlib.Path) -> None:
        if levels.dtype.itemsize == 1:
            from PIL import Image

            # zlib's default level takes about eight times as long on a large picture.
            Image.fromarray(levels).save(partial, format="PNG", compress_level=1)
        else:
            import tifffile

            tifffile.imwrite(partial, levels, photometric="rgb")

    write_atomically(output, fill)


def write_atomically(output: pathlib.Path, fill: Callable[[pathlib.Path], object]) -> None:
    """`fill` writes a temporary file beside `output`, which then replaces it: a failure
    leaves nothing behind."""
    import tempfile

    handle, partial = tempfile.mkstemp(
        prefix=".zub-raw-", suffix=output.suffix, dir=output.parent if str(output.parent) else "."
    )
    os.close(handle)
    mode = os.umask(0)
    os.umask(mode)
    try:
        os.chmod(partial, 0o666 & ~mode)  # mkstemp makes it private; the picture is not
        fill(pathlib.Path(partial))
        os.replace(partial, output)
    except BaseException:
        os.unlink(partial)
        raise
