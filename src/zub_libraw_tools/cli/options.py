"""Options that several subcommands share, so they read and behave alike."""

from __future__ import annotations

import argparse
import math
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from zub_libraw_tools.core import FileName
    from zub_libraw_tools.sources import Fetched

#: What --timeout takes for no time limit.
NO_LIMIT = "none"


def add_catalogue_location(
    parser: argparse.ArgumentParser, db_help: str, parquet_help: str
) -> None:
    """`--db FILE` (default catalogue.sqlite) or `--parquet DIR`: where a catalogue lives."""
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--db", default="catalogue.sqlite", help=f"{db_help} (default %(default)s)")
    where.add_argument("--parquet", metavar="DIR", help=f"{parquet_help} (needs the cluster extra)")


def needs_extra(option: str, module: str) -> str | None:
    """What `option` lacks when `module` of the cluster extra is not installed; None when
    it is there."""
    import importlib.util

    if importlib.util.find_spec(module) is None:
        return (
            f"{option} needs {module}, of the cluster extra: pip install 'zub_libraw[cluster]'"
            " (in a clone: ZUB_EXTRAS=cluster bash scripts/setup.sh)"
        )
    return None


def timeout_seconds(text: str) -> float | None:
    """A --timeout: a positive, finite number of seconds, or `none` (no limit: None)."""
    if text.strip().lower() == NO_LIMIT:
        return None
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not 0 < seconds < math.inf:  # nan, 0, negatives, inf and numbers too large for a float
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a number of seconds above 0, nor {NO_LIMIT}"
        )
    return seconds


def add_timeout(parser: argparse.ArgumentParser, help: str) -> None:
    """`--timeout SECONDS|none`: how long a file may keep its reader before it is killed."""
    from zub_libraw_tools.reader import DEFAULT_TIMEOUT

    parser.add_argument(
        "--timeout",
        type=timeout_seconds,
        default=DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help=f"{help}, or {NO_LIMIT} for no limit (default {DEFAULT_TIMEOUT:g})",
    )


#: A FILE argument that reads standard input.
STDIN = "-"


def input_source(text: str) -> FileName | Fetched:
    """A FILE argument as the library takes it: `-` for standard input, a URL as it is,
    any other text as the file system's name (bytes, so never taken for a URL: `./-` is
    the file named `-`)."""
    import os
    import sys

    from zub_libraw_tools.sources import FileObject, Remote, is_url

    if text == STDIN:
        return FileObject(sys.stdin.buffer, "<stdin>")
    return Remote(text) if is_url(text) else os.fsencode(text)
