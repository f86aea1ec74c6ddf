"""`zub-raw develop [FILE] -o OUT.{png,tiff}`: the picture LibRaw's `dcraw_process` makes
of a raw file with every option of `DevelopOptions`, through `develop()` and
`pictures.write_picture`; and what `preview` (the same with half_size) shares with it.

The library (NumPy, Pillow, tifffile) loads only when a picture is made, so `zub-raw
--help` stays fast.
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Mapping
from typing import Any

from zub_libraw_tools import developing, pictures
from zub_libraw_tools.cli import UsageError, complain
from zub_libraw_tools.cli.options import STDOUT, add_timeout, input_file, refused

#: What LibRaw's half size does, said by develop's and preview's help.
HALF_SIZE = (
    "each 2x2 block one pixel, no demosaic (dcraw_emu -h); a linear DNG (no mosaic, as "
    "an iPhone's ProRAW) stays at its full size"
)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """develop's arguments: every option, half_size among them."""
    add_picture_arguments(parser, "developed.png")
    parser.add_argument(
        "--half-size",
        action="store_true",
        help=f"{HALF_SIZE}: what preview makes",
    )


def run(args: argparse.Namespace) -> int:
    return make_picture(args, "develop", half_size=args.half_size)


def _by_number(names: Mapping[str, int], text: str) -> str:
    """A name of `names`, or LibRaw's number for one (dcraw_emu's flag takes the number)."""
    return next((name for name, number in names.items() if text == str(number)), text)


def _demosaic(text: str) -> str:
    return _by_number(developing.CHOICES["demosaic"], text)


def _highlights(text: str) -> str | int:
    named = _by_number(developing.CHOICES["highlights"], text)
    return int(named) if named.isdigit() else named


def _white_balance(text: str) -> str | tuple[float, ...]:
    if "," not in text:
        return text
    try:
        return tuple(float(part) for part in text.split(","))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r}: multipliers are numbers R,G,B,G2") from None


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
        choices=(pictures.PNG, pictures.TIFF),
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
        help=f"{', '.join(developing.CHOICES['demosaic'])} (default ahd), or -q's number",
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
        choices=tuple(developing.CHOICES["camera_matrix"]),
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
    from zub_libraw_tools.colour_spaces import linked_colour_spaces

    add(
        "--colour-space",
        choices=linked_colour_spaces(),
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
    fbdd = tuple(developing.CHOICES["fbdd"])
    add("--fbdd", choices=fbdd, help="FBDD noise reduction (-fbdd 0/1/2)")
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


def develop_options(args: argparse.Namespace, half_size: bool) -> developing.DevelopOptions:
    """The DevelopOptions the command line asks for; UsageError on a value they refuse."""
    import dataclasses

    names = {f.name for f in dataclasses.fields(developing.DevelopOptions)}
    fields: dict[str, Any] = {"half_size": half_size}
    for field, value in vars(args).items():  # the options' destinations are the fields
        if field in names and value is not None and field != "half_size":
            fields[field] = tuple(value) if isinstance(value, list) else value
    try:
        return developing.DevelopOptions(**fields)
    except developing.InvalidOptions as error:
        raise UsageError(str(error)) from None


# The command's words for each problem of pictures.output_format: its options by name.
OUTPUT_PROBLEMS = {
    pictures.BadOutput.SUFFIX: "{output}: the output must end in .png or .tiff, or be - for "
    "standard output",
    pictures.BadOutput.CONTRADICTION: "{output}: --format {format} contradicts the name's suffix",
    pictures.BadOutput.DEPTH: "--bits 16 needs a TIFF: name a .tiff output or give --format tiff",
    pictures.BadOutput.DEFLATE: "--deflate compresses TIFFs only: name a .tiff output",
}


def output_format(args: argparse.Namespace) -> str:
    """The picture's format as the output, --format, --bits and --deflate ask (png for
    standard output unless --format says); UsageError when they rule each other out."""
    output = None if args.output == STDOUT else args.output
    chosen = args.format or (pictures.PNG if output is None else None)
    try:
        return pictures.output_format(output, chosen, bits=args.bits, deflate=args.deflate)
    except pictures.BadOutput as error:
        said = OUTPUT_PROBLEMS[error.problem].format(output=output, format=chosen)
        raise UsageError(said) from None


def make_picture(args: argparse.Namespace, command: str, *, half_size: bool) -> int:
    """develop and preview: the picture of args.file as args ask, written to args.output."""
    from zub_libraw_tools.libraw_calls import LibRawFailure, warning_text
    from zub_libraw_tools.names import display_name
    from zub_libraw_tools.text import terminal_text

    output = str(args.output)
    picture_format = output_format(args)
    options = develop_options(args, half_size)
    with input_file(args.file) as name:
        shown = display_name(name)
        if output != STDOUT:
            pictures.refuse_input(name, output)

        def warn(warning: str) -> None:  # what LibRaw wrote to stderr while reading it
            complain(command, f"{shown}: {warning_text(warning, name)}")

        try:
            image = developing.develop(name, options, timeout=args.timeout, on_warning=warn)
        except LibRawFailure as failure:
            raise refused(name, failure) from None
    height, width = image.shape[:2]
    summary = f"({width} x {height}) from {shown}"
    if output == STDOUT:
        data = pictures.encoded(image, picture_format, options=options, deflate=args.deflate)
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        said = f"wrote {picture_format.upper()} to standard output {summary}"
        print(terminal_text(said), file=sys.stderr)
        return 0
    pictures.write_picture(image, output, options=options, deflate=args.deflate, source=name)
    print(terminal_text(f"wrote {display_name(output)} {summary}"))
    return 0
