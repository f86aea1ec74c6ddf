"""`zub-raw thumbnail [FILE] [-o OUT] [--size N] [--fallback]`: the camera's embedded
preview, through `thumbnails.thumbnail`. Without --size a JPEG preview is written as
LibRaw hands it out (what `simple_dcraw -e` writes) and a bitmap one as PNG; with --size
it is scaled to fit N pixels on its long edge and turned upright, as a viewer shows it."""

from __future__ import annotations

import argparse
import os
import sys

from zub_libraw_tools.cli import UsageError
from zub_libraw_tools.cli.options import STDOUT, add_timeout, input_file, positive, refused
from zub_libraw_tools.errors import ToolkitError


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
        type=positive(int),
        metavar="N",
        help="scaled to fit N pixels on its long edge and turned upright",
    )
    parser.add_argument(
        "--fallback",
        action="store_true",
        help="without a preview, the half-size picture from the raw data (as zub-raw preview)",
    )
    add_timeout(parser, "seconds a file may take in its reader process before that is killed")


def run(args: argparse.Namespace) -> int:
    from zub_libraw_tools.libraw_calls import LibRawFailure
    from zub_libraw_tools.names import display_name
    from zub_libraw_tools.pictures import refuse_input, write_bytes
    from zub_libraw_tools.text import terminal_text
    from zub_libraw_tools.thumbnails import EMBEDDED, JPEG, PNG, NoPreview, thumbnail

    suffixes = {".jpg": JPEG, ".jpeg": JPEG, ".png": PNG}
    format = None
    if args.output not in (None, STDOUT):
        format = suffixes.get(os.path.splitext(args.output)[1].lower())
        if format is None:
            raise UsageError(
                f"{display_name(args.output)}: the output must end in .jpg, .jpeg or .png, "
                "or be - for standard output"
            )
    with input_file(args.file) as name:
        shown = display_name(name)
        if args.output not in (None, STDOUT):
            refuse_input(name, args.output)
        try:
            made = thumbnail(
                name, args.size, fallback=args.fallback, format=format, timeout=args.timeout
            )
        except NoPreview as failure:
            if args.fallback:
                raise
            hint = "--fallback makes the half-size picture from the raw data instead"
            raise ToolkitError(f"{failure}; {hint}") from None
        except LibRawFailure as failure:  # at open_file
            raise refused(name, failure) from None
        if args.output == STDOUT:
            sys.stdout.buffer.write(made.data)
            sys.stdout.buffer.flush()
            return 0
        # The default name hangs on the preview's format, known only now.
        output = args.output or f"thumbnail.{'jpg' if made.format == JPEG else 'png'}"
        refuse_input(name, output)
        write_bytes(made.data, output)
        what = "the camera's preview" if made.source == EMBEDDED else "the raw data, half size"
        said = f"wrote {display_name(output)} ({made.width} x {made.height}, {what}) from {shown}"
        print(terminal_text(said))
    return 0
