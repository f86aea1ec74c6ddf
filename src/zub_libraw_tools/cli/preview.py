"""`zub-raw preview [FILE] -o OUT.png`: the half-size picture, as LibRaw's half-size mode
makes it (each 2x2 Bayer block one pixel, no demosaic), with develop's other options."""

from __future__ import annotations

import argparse

from zub_libraw_tools.cli import develop


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.description = f"{parser.description}: {develop.HALF_SIZE}"
    develop.add_picture_arguments(parser, "preview.png")


def run(args: argparse.Namespace) -> int:
    return develop.make_picture(args, "preview", half_size=True)
