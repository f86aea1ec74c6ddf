"""Options and arguments that several subcommands share, so they read and behave alike."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, TypeVar

from zub_libraw_tools.errors import ToolkitError

if TYPE_CHECKING:
    from zub_libraw_tools.libraw_calls import LibRawFailure
    from zub_libraw_tools.names import FileName
    from zub_libraw_tools.sources import Fetched

#: What --timeout takes for no time limit.
NO_LIMIT = "none"
#: The output that names standard output.
STDOUT = "-"
#: The FILE argument that reads standard input.
STDIN = "-"

Number = TypeVar("Number", int, float)


def positive(kind: Callable[[str], Number]) -> Callable[[str], Number]:
    """An argparse type: a number of `kind` above 0 (and finite), else argparse's mistake."""

    def parse(text: str) -> Number:
        try:
            value = kind(text)
        except ValueError:
            value = kind("0")
        if not 0 < value < math.inf:  # nan, 0, negatives and inf
            raise argparse.ArgumentTypeError(f"must be above 0: {text!r} is not a positive number")
        return value

    return parse


def input_source(text: str) -> FileName | Fetched:
    """A FILE argument as the library takes it: `-` for standard input, a URL as it is,
    any other text as the file system's name (bytes, so never taken for a URL: `./-` is
    the file named `-`)."""
    import sys

    from zub_libraw_tools.sources import FileObject, Remote, is_url

    if text == STDIN:
        return FileObject(sys.stdin.buffer, "<stdin>")
    return Remote(text) if is_url(text) else os.fsencode(text)


@contextlib.contextmanager
def input_files(names: list[str]) -> Iterator[list[FileName | Fetched]]:
    """The FILE arguments as the library takes them (`input_source`), or the built-in
    sample's name while the block lasts when there are none."""
    if names:
        yield [input_source(name) for name in names]
        return
    from zub_libraw_tools.sample import builtin_sample_file

    with builtin_sample_file() as sample:
        yield [os.fsencode(sample)]


@contextlib.contextmanager
def input_file(name: str | None) -> Iterator[FileName | Fetched]:
    """An optional FILE argument, as `input_files` gives it."""
    with input_files([] if name is None else [name]) as (file,):
        yield file


def refused(name: FileName | Fetched, failure: LibRawFailure) -> ToolkitError:
    """LibRaw's refusal of the file, said with its name: the file system's reason where
    open_file found no file to read."""
    from zub_libraw_tools.names import display_name, file_system_reason

    reason = file_system_reason(name) if failure.call == "open_file" else None
    if reason:
        return ToolkitError(f"{display_name(name)}: {reason}")
    failure.file = display_name(name)
    return ToolkitError(str(failure))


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
