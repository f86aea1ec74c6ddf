"""`zub-raw develop [FILE] -o OUT.{png,tiff}`: the picture LibRaw's `dcraw_process` makes
of a raw file, with every option of `DevelopOptions`; and what `preview` (the same with
half_size) shares with it: the options, reading the file in a reader process (so no file
can crash or hang the command), writing the picture with its colour space.

NumPy, the image writers (Pillow, tifffile) and tempfile load only when a picture is
made, so `zub-raw --help` stays fast.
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
from zub_libraw_tools.cli.options import add_timeout
from zub_libraw_tools.core import LibRawFailure, display_name, file_system_reason, warning_text

PNG, TIFF = "png", "tiff"
FORMAT_OF_SUFFIX = {".png": PNG, ".tif": TIFF, ".tiff": TIFF}
STDOUT = "-"
# Copied from processing, which imports the native part: --help must not load it.
DEMOSAICS = ("linear", "vng", "ppg", "ahd", "dcb", "dht", "aahd")
COLOUR_SPACES = ("raw", "srgb", "adobe", "wide", "prophoto", "xyz", "aces", "p3", "rec2020")
SRGB_INTENT = b"\x00"  # the sRGB chunk's rendering intent: perceptual


def _demosaic(text: str) -> str:
    """A name, or dcraw_emu's -q number for one."""
    numbers = {"0": "linear", "1": "vng", "2": "ppg", "3": "ahd", "4": "dcb", "11": "dht"}
    return {**numbers, "12": "aahd"}.get(text, text)


def _highlights(text: str) -> str | int:
    named = {"0": "clip", "1": "unclip", "2": "blend"}.get(text, text)
    return int(named) if named.isdigit() else named


def _white_balance(text: str) -> str | tuple[float, ...]:
    if "," not in text:
        return text
    try:
        return tuple(float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: multipliers are numbers R,G,B,G2") from None


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """develop's arguments: every option, half_size among them."""
    add_picture_arguments(parser, "developed.png")
    parser.add_argument(
        "--half-size",
        action="store_true",
        help="each 2x2 block one pixel, no demosaic (dcraw_emu -h): what preview makes",
    )


def run(args: argparse.Namespace) -> int:
    return make_picture(args, "develop", half_size=args.half_size)


def add_picture_arguments(parser: argparse.ArgumentParser, default_output: str) -> None:
    """The file, the output and the options of DevelopOptions but half_size, with
    dcraw_emu's letters where its letter is free here (-h is help, -o the output)."""
    parser.add_argument(
        "file", nargs="?", metavar="FILE", help="raw camera file (default: the built-in sample)"
    )
    parser.add_argument(
        "-o",
        "--output",
        default=default_output,
        metavar="OUT",
        help=f"8-bit .png or 8/16-bit .tiff, - for standard output (default {default_output})",
    )
    parser.add_argument(
        "--format",
        choices=(PNG, TIFF),
        help="the picture's format: by OUT's suffix, png for standard output",
    )
    parser.add_argument(
        "--deflate", action="store_true", help="a deflate-compressed TIFF (default uncompressed)"
    )
    parser.add_argument(
        "--bits", type=int, choices=(8, 16), default=8, help="8 (default) or 16 (-6; TIFF only)"
    )
    add_timeout(parser, "seconds a file may take in its reader process before that is killed")
    group = parser.add_argument_group("LibRaw's processing (dcraw_emu's flag in brackets)")
    add = group.add_argument
    add(
        "-q",
        "--demosaic",
        type=_demosaic,
        metavar="METHOD",
        help=f"{', '.join(DEMOSAICS)} (default ahd), or -q's number",
    )
    add("--dcb-iterations", type=int, metavar="N", help="DCB's extra passes (-dcbi)")
    add("--dcb-enhance", action="store_true", default=None, help="DCB's colour enhancement (-dcbe)")
    add(
        "-f",
        "--four-colour-rgb",
        action="store_true",
        default=None,
        help="the two greens apart through the demosaic",
    )
    wb = group.add_mutually_exclusive_group()
    wb.add_argument(
        "--white-balance",
        type=_white_balance,
        metavar="BALANCE",
        help="camera (as shot, default; -w), auto (-a), daylight (LibRaw's own "
        "default: the camera's pre-multipliers) or R,G,B,G2 (-r)",
    )
    wb.add_argument(
        "-a", dest="white_balance", action="store_const", const="auto", help="--white-balance auto"
    )
    wb.add_argument(
        "-r",
        dest="white_balance",
        nargs=4,
        type=float,
        metavar="M",
        help="--white-balance R,G,B,G2",
    )
    add(
        "-M",
        "--camera-matrix",
        choices=("never", "dng", "always"),
        help="the file's colour matrix: dng (default), always (+M) or never (-M)",
    )
    add(
        "-H",
        "--highlights",
        type=_highlights,
        metavar="MODE",
        help="clip (default), unclip, blend, or 3-9 to reconstruct (or -H's number)",
    )
    add("--exposure", type=float, metavar="EV", help="exposure shift, -2 to +3 EV (-aexpo)")
    add(
        "--preserve-highlights",
        type=float,
        metavar="P",
        help="highlights kept by a brightening shift, 0 to 1 (-aexpo's second value)",
    )
    add(
        "-W",
        "--no-auto-bright",
        action="store_true",
        default=None,
        help="no brightening to the histogram",
    )
    add(
        "-U",
        "--auto-bright-threshold",
        type=float,
        metavar="SHARE",
        help="share of pixels auto-brightening clips (default 0.01)",
    )
    add("-b", "--bright", type=float, metavar="B", help="brightness (default 1.0)")
    add(
        "--colour-space",
        choices=COLOUR_SPACES,
        help="the output's colours (-o's number): srgb by default",
    )
    add(
        "-g",
        "--gamma",
        type=float,
        nargs=2,
        metavar=("POWER", "SLOPE"),
        help="the curve's power and toe slope (default 2.222 4.5)",
    )
    add(
        "--linear",
        dest="gamma",
        action="store_const",
        const="linear",
        help="linear values (-g 1 1)",
    )
    add(
        "-t",
        "--flip",
        type=int,
        metavar="FLIP",
        help="0 not turned, 3 by 180, 5 counter-clockwise, 6 clockwise (default: the file's)",
    )
    add(
        "-j",
        "--no-stretch",
        dest="stretch",
        action="store_false",
        default=None,
        help="non-square pixels and Fuji's turned sensors left as they are",
    )
    add(
        "-n",
        "--denoise",
        dest="denoise_threshold",
        type=float,
        metavar="THRESHOLD",
        help="wavelet denoise threshold (100-1000; default off)",
    )
    add("-m", "--median-passes", type=int, metavar="N", help="3x3 median filter passes")
    add("--fbdd", choices=("off", "light", "full"), help="FBDD noise reduction (-fbdd 0/1/2)")
    add(
        "-C",
        "--chromatic-aberration",
        type=float,
        nargs=2,
        metavar=("RED", "BLUE"),
        help="the red and blue layers' scales",
    )
    add(
        "-k",
        "--black",
        dest="user_black",
        type=int,
        metavar="LEVEL",
        help="black level instead of the file's",
    )
    add(
        "-S",
        "--saturation",
        dest="user_saturation",
        type=int,
        metavar="LEVEL",
        help="saturation level instead of the file's",
    )
    add(
        "-c",
        "--adjust-maximum",
        dest="adjust_maximum_threshold",
        type=float,
        metavar="SHARE",
        help="lower the maximum to the brightest value above this share of it (default 0.75)",
    )
    add(
        "-G",
        "--green-matching",
        action="store_true",
        default=None,
        help="match the two greens' levels",
    )


def develop_options(args: argparse.Namespace, half_size: bool) -> Any:
    """The DevelopOptions the command line asks for; UsageError on a value they refuse."""
    import dataclasses

    from zub_libraw_tools.processing import DevelopOptions

    names = {f.name for f in dataclasses.fields(DevelopOptions)}
    fields: dict[str, Any] = {"half_size": half_size}
    for field, value in vars(args).items():  # the options' destinations are the fields
        if field in names and value is not None and field != "half_size":
            fields[field] = tuple(value) if isinstance(value, list) else value
    try:
        return DevelopOptions(**fields)
    except ValueError as error:
        raise UsageError(str(error)) from None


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


def make_picture(args: argparse.Namespace, command: str, *, half_size: bool) -> int:
    """develop and preview: the picture of args.file as args ask, written to args.output."""
    from zub_libraw_tools.processing import developed, output_profile
    from zub_libraw_tools.reader import IsolatedReader, ReaderError, ReaderFile

    output = str(args.output)
    picture_format = output_format(output, args.format)
    if args.bits == 16 and picture_format != TIFF:
        raise UsageError("--bits 16 needs a TIFF: name a .tiff output or give --format tiff")
    if args.deflate and picture_format != TIFF:
        raise UsageError("--deflate compresses TIFFs only: name a .tiff output")
    options = develop_options(args, half_size)
    with _input(args.file) as name, IsolatedReader(1, timeout=args.timeout) as reader:
        if is_input(os.fsencode(name), output):
            return _fail(command, output, "is the input file: nothing written")
        try:
            outcome = reader.call(developed, ReaderFile(name), options, name=name)
        except ReaderError as error:  # the message names the file
            print(f"zub-raw {command}: {error}", file=sys.stderr)
            return 1
        except LibRawFailure as failure:
            reason = file_system_reason(name) if failure.call == "open_file" else None
            return _fail(command, name, reason or failure)
        for warning in outcome.warnings:  # what LibRaw wrote to stderr while reading it
            shown = warning_text(warning, name)
            print(f"zub-raw {command}: {display_name(name)}: {shown}", file=sys.stderr)
    picture = Picture(outcome.value, _colour_marks(options, output_profile), args.deflate)
    height, width = picture.levels.shape[:2]
    summary = f"({width} x {height}) from {display_name(name)}"
    if output == STDOUT:
        sys.stdout.buffer.write(encoded(picture, picture_format))
        sys.stdout.buffer.flush()
        print(f"wrote {picture_format.upper()} to standard output {summary}", file=sys.stderr)
        return 0
    try:
        write(picture, pathlib.Path(output), picture_format)
    except OSError as error:
        return _fail(command, output, f"cannot write it: {error.strerror or error}")
    print(f"wrote {display_name(output)} {summary}")
    return 0


class Picture:
    """Developed levels, with how the file marks their colours: `srgb` for the sRGB
    chunk, or `profile`, LibRaw's ICC profile, for every other space (b'' for raw)."""

    def __init__(self, levels: Any, marks: tuple[bool, bytes], deflate: bool = False) -> None:
        self.levels = levels[..., 0] if levels.shape[2] == 1 else levels  # monochrome
        self.srgb, self.profile = marks
        self.deflate = deflate


def _colour_marks(options: Any, profile_of: Callable[[Any], bytes]) -> tuple[bool, bytes]:
    """(sRGB chunk, ICC profile): a PNG in sRGB with BT.709's curve says sRGB; TIFFs, as
    dcraw_emu's, carry LibRaw's profile of every space."""
    from zub_libraw_tools.processing import BT709

    srgb = options.colour_space == "srgb" and options.gamma == BT709
    return srgb, profile_of(options)


def save(picture: Picture, target: Any, picture_format: str) -> None:
    """The picture as a PNG or a TIFF, into a file name or a binary stream: upright
    already (a TIFF says so in its Orientation tag), its colour space marked."""
    levels = picture.levels
    if picture_format == PNG:
        from PIL import Image, PngImagePlugin

        chunks = PngImagePlugin.PngInfo()
        extra: dict[str, Any] = {}
        if picture.srgb:
            chunks.add(b"sRGB", SRGB_INTENT)
        elif picture.profile:
            extra["icc_profile"] = picture.profile
        # zlib's default level takes about eight times as long on a large picture.
        Image.fromarray(levels).save(
            target, format="PNG", compress_level=1, pnginfo=chunks, **extra
        )
    else:
        import tifffile

        tifffile.imwrite(
            target,
            levels,
            photometric="rgb" if levels.ndim == 3 else "minisblack",
            compression="zlib" if picture.deflate else None,
            iccprofile=picture.profile or None,
            extratags=[(274, 3, 1, 1, False)],  # top-left: the orientation is applied
        )


def encoded(picture: Picture, picture_format: str) -> bytes:
    """The whole picture's bytes: TIFF needs a stream it can seek in, a pipe is not one."""
    import io

    buffer = io.BytesIO()
    save(picture, buffer, picture_format)
    return buffer.getvalue()


def write(picture: Picture, output: pathlib.Path, picture_format: str) -> None:
    """The picture into `output` through a temporary file: a failure leaves nothing behind."""
    write_atomically(output, lambda partial: save(picture, partial, picture_format))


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
