"""`zub-raw develop [FILE] -o OUT.{png,tiff}`: the full-size picture of a Bayer raw file,
demosaiced as LibRaw's bilinear (-q 0) or by colour-demosaicing, in sRGB."""

from __future__ import annotations

import argparse

from zub_libraw_tools import render

DEMOSAIC = ("bilinear", "malvar2004", "menon2007")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    render.add_arguments(parser, "developed.png")
    parser.add_argument(
        "--demosaic",
        choices=DEMOSAIC,
        default="bilinear",
        help="bilinear (LibRaw's -q 0, default), or Malvar 2004 / Menon 2007 "
        "from colour-demosaicing (the [demosaic] extra)",
    )


def run(args: argparse.Namespace) -> int:
    return render.run(args, "develop", half=False, demosaic=args.demosaic)
