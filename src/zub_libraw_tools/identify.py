"""`zub-raw identify FILE...`: what LibRaw finds in raw files."""

from __future__ import annotations

import argparse

from zub_libraw_tools.core import LibRawFailure, display_name, open_raw, read_text

HELP = "show what LibRaw reads from raw files"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE")


def run(args: argparse.Namespace) -> int:
    status = 0
    for name in args.files:
        print(f"file: {display_name(name)}")
        try:
            processor = open_raw(name)
        except LibRawFailure as failure:
            print(failure)
            status = 1
            continue
        idata = processor.imgdata.idata
        print(f"camera: {read_text(idata, 'make').shown} {read_text(idata, 'model').shown}")
    return status
