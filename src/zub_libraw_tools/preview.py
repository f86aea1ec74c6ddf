"""`zub-raw preview [FILE] -o OUT.png`: the half-size picture, as LibRaw's half-size mode
makes it (each 2x2 Bayer or 6x6 X-Trans block one pixel), in sRGB."""

from __future__ import annotations

import argparse

from zub_libraw_tools import render


def add_arguments(parser: argparse.ArgumentParser) -> None:
    render.add_arguments(parser, "preview.png")


def run(args: argparse.Namespace) -> int:
    return render.run(args, "preview", half=True)
