"""What `preview` and `develop` share: their options, reading the file (in a reader
process, so no file can crash or hang the command), writing the picture.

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

from zub_libraw_tools.cli import UsageError
from zub_libraw_tools.core import LibRawFailure, display_name, file_system_reason, warning_text
from zub_libraw_tools.options import add_timeout

PNG, TIFF = "png", "tiff"
FORMAT_OF_SUFFIX = {".png": PNG, ".tif": TIFF, ".tiff": TIFF}
STDOUT = "-"


def _white_balance(text: str) -> object:
    from zub_libraw_tools import pipeline

    try:
        return pipeline.parse_white_balance(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_arguments(parser: argparse.ArgumentParser, default_output: str) -> None:
    parser.add_argument(
        "file", nargs="?", metavar="FILE", help="raw camera file (default: the built-in sample)"
    )
    parser.add_argument(
        "-o",
        "--output",
        default=default_output,
        metavar="OUT",
        help=f"8-bit sRGB .png or 16-bit .tiff, - for standard output (default {default_output})",
    )
    parser.add_argument(
        "--format",
        choices=(PNG, TIFF),
        help="the picture's format: by OUT's suffix, png for standard output",
    )
    parser.add_argument(
        "--wb",
        type=_white_balance,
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
    add_timeout(parser, "seconds a file may take in its reader process before that is killed")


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


def output_format(output: str, chosen: str | None) -> str:
    """PNG or TIFF, by the output's suffix unless it is standard output; UsageError when
    the name says neither or contradicts --format."""
    if output == STDOUT:
        return chosen or PNG
    by_suffix = FORMAT_OF_SUFFIX.get(pathlib.Path(output).suffix.lower())
    if by_suffix is None:
        raise UsageError(
            f"{output}: the output must end in .png or .tiff, or be - for standard output"
        )
    if chosen not in (None, by_suffix):
        raise UsageError(f"{output}: --format {chosen} contradicts the name's suffix")
    return by_suffix


def is_input(name: bytes, output: str) -> bool:
    """Whether writing `output` would replace the input: the same file under any name."""
    try:
        return output != STDOUT and os.path.samefile(name, output)
    except OSError:  # one of them does not exist (yet)
        return False


def run(args: argparse.Namespace, command: str, *, half: bool, demosaic: str = "bilinear") -> int:
    from zub_libraw_tools import pipeline
    from zub_libraw_tools.reader import IsolatedReader, ReaderError, ReaderFile

    output = str(args.output)
    picture_format = output_format(output, args.format)
    if args.linear and picture_format != TIFF:
        raise UsageError("--linear writes 16-bit values: name a .tiff output or give --format tiff")
    choice = args.wb
    with _input(args.file) as name, IsolatedReader(1, timeout=args.timeout) as reader:
        if is_input(os.fsencode(name), output):
            return _fail(command, output, "is the input file: nothing written")
        try:
            # What the pipeline cannot render is refused from open_file's records, unpacked never.
            opened = reader.read(name)
            assert opened.records is not None  # read raises when open_file fails
            pipeline.mosaic_layout(opened.records["idata"]["filters"], opened.colours, half=half)
            raw = reader.read(name, unpack=True, image=True, check=True)
            assert raw.unpacked is not None  # and with check, when unpack fails
            for warning in raw.warnings:  # what LibRaw wrote to stderr while reading it
                shown = warning_text(warning, name)
                print(f"zub-raw {command}: {display_name(name)}: {shown}", file=sys.stderr)
            if choice == pipeline.DAYLIGHT:
                daylight = reader.call(pipeline.dng_daylight, ReaderFile(name), name=name)
                choice = daylight.value or choice
            unpacked = pipeline.Unpacked.of_records(raw.unpacked, raw.colours, raw.image)
            del raw
            image = pipeline.render(unpacked, half=half, choice=choice, demosaic=demosaic)
            del unpacked
            height, width = image.shape[1:]
            levels = pipeline.encode(image, 8 if picture_format == PNG else 16, linear=args.linear)
            del image
        except ReaderError as error:  # the message names the file
            print(f"zub-raw {command}: {error}", file=sys.stderr)
            return 1
        except LibRawFailure as failure:
            reason = file_system_reason(name) if failure.call == "open_file" else None
            return _fail(command, name, reason or failure)
        except pipeline.NotRenderable as failure:
            return _fail(command, name, failure)
        except MemoryError:
            return _fail(command, name, "not enough memory for a picture of this size")
        summary = f"({width} x {height}) from {display_name(name)}"
        if output == STDOUT:
            sys.stdout.buffer.write(encoded(levels, picture_format))
            sys.stdout.buffer.flush()
            print(f"wrote {picture_format.upper()} to standard output {summary}", file=sys.stderr)
            return 0
        try:
            write(levels, pathlib.Path(output), picture_format)
        except OSError as error:
            return _fail(command, output, f"cannot write it: {error.strerror or error}")
        print(f"wrote {display_name(output)} {summary}")
    return 0


def save(levels: Any, target: Any, picture_format: str) -> None:
    """8-bit levels as a PNG, 16-bit ones as a TIFF, into a file name or a binary stream."""
    if picture_format == PNG:
        from PIL import Image

        # zlib's default level takes about eight times as long on a large picture.
        Image.fromarray(levels).save(target, format="PNG", compress_level=1)
    else:
        import tifffile

        tifffile.imwrite(target, levels, photometric="rgb")


def encoded(levels: Any, picture_format: str) -> bytes:
    """The whole picture's bytes: TIFF needs a stream it can seek in, a pipe is not one."""
    import io

    buffer = io.BytesIO()
    save(levels, buffer, picture_format)
    return buffer.getvalue()


def write(levels: Any, output: pathlib.Path, picture_format: str) -> None:
    """The picture into `output` through a temporary file: a failure leaves nothing behind."""
    write_atomically(output, lambda partial: save(levels, partial, picture_format))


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
