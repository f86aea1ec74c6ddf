"""`zub-raw gallery --db FILE -o DIR`: a web page of the catalogue, opened from the file system."""

from __future__ import annotations

import argparse
import os

from zub_libraw_tools.cli import complain
from zub_libraw_tools.cli.options import add_catalogue_location, needs_extra
from zub_libraw_tools.names import display_name, fs_name


def add_arguments(parser: argparse.ArgumentParser) -> None:
    add_catalogue_location(parser, "SQLite catalogue", "a Parquet catalogue instead")
    parser.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="DIR",
        help="folder of the gallery: new, empty, or a gallery written before (replaced)",
    )


def run(args: argparse.Namespace) -> int:
    from zub_libraw_tools.catalogue import Catalogue
    from zub_libraw_tools.gallery import write_gallery

    parquet = args.parquet is not None
    where = args.parquet if parquet else args.db
    if not os.path.exists(fs_name(where)):
        complain("gallery", f"no such {'folder' if parquet else 'file'}: {display_name(where)}")
        return 2
    lacking = needs_extra("--parquet", "pyarrow") if parquet else None
    if lacking is not None:
        complain("gallery", lacking)
        return 2
    with Catalogue.open(where, parquet=parquet, read_only=True) as catalogue:
        written = write_gallery(catalogue, args.output)
    if written.left_out is not None:
        complain("gallery", written.left_out)
    print(f"{written.page}: {written.files} files, {written.pictures} with a picture")
    return 0
