"""`zub-raw catalogue FOLDER...`: one table of every raw file, kept current as files arrive."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import textwrap
from typing import Any

from zub_libraw_tools.catalogue.catalogue import DEFAULT_CONNECT_TIMEOUT, Catalogue
from zub_libraw_tools.catalogue.rows import (
    FINE,
    SCHEMA_VERSION,
    STATUS_HELP,
    STATUSES,
    PictureSizes,
    Result,
    Task,
)
from zub_libraw_tools.catalogue.store import NEW, REASONS
from zub_libraw_tools.catalogue.tree import root_name
from zub_libraw_tools.catalogue.update import Plan, Report
from zub_libraw_tools.cli import UsageError, complain
from zub_libraw_tools.cli.options import (
    add_catalogue_location,
    add_timeout,
    needs_extra,
    positive,
)
from zub_libraw_tools.names import display_name, fs_name
from zub_libraw_tools.sources import is_url
from zub_libraw_tools.text import terminal_text

DEFAULT_SIZES = PictureSizes(thumbnail=256, large=1280)


def pixels_or_none(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 (none) or more pixels, not {text}")
    return value


def status_help() -> str:
    lines = [
        textwrap.fill(meaning, 78, initial_indent=f"  {status:<12} ", subsequent_indent=" " * 15)
        for status, meaning in STATUS_HELP.items()
    ]
    return "\n".join(
        [
            "every file found ends in one row, with one of these statuses:",
            *lines,
            "",
            "timeout, crashed and unreadable files are read again by every run.",
            "exit status: 0 when every file is ok or unsupported, 1 when any is not",
            "(or the catalogue cannot be written), 2 for a usage mistake.",
        ]
    )


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.epilog = status_help()
    parser.add_argument(
        "folders",
        nargs="+",
        metavar="FOLDER",
        help="folders (or files) to catalogue, or URL prefixes of object storage"
        " (s3://bucket/prefix: the storage extra)",
    )
    add_catalogue_location(parser, "SQLite database", "write a Parquet dataset instead")
    parser.add_argument(
        "--jobs", type=positive(int), help="reader processes on this machine (default: one per CPU)"
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="read on a Dask distributed cluster: HOST:PORT, tcp://HOST:PORT, or local:N to"
        " start one of N workers here",
    )
    parser.add_argument(
        "--connect-timeout",
        metavar="SECONDS",
        type=positive(float),
        default=DEFAULT_CONNECT_TIMEOUT,
        help="how long to wait for the --scheduler to answer (default %(default)g)",
    )
    add_timeout(parser, "seconds one file may take before it is recorded as timeout")
    parser.add_argument(
        "--unpack", action="store_true", help="also unpack, for black and maximum after unpack"
    )
    parser.add_argument("--prune", action="store_true", help="remove rows of files that are gone")
    parser.add_argument(
        "--prune-empty",
        action="store_true",
        help="with --prune, also remove every row under a FOLDER where none of their files is"
        " found any more (without it, asked on a terminal; else those rows stay: an"
        " unmounted drive leaves an empty folder)",
    )
    parser.add_argument(
        "--thumbnails",
        action="store_true",
        help="also keep an upright JPEG thumbnail and large view of every readable file, from"
        " its embedded preview, or the half-size picture of its raw data where it has none or"
        " one smaller than the large view (table thumbnails; Parquet: columns of the rows); later"
        " runs make only missing or stale ones, and try a file that has none again only once"
        " it changes",
    )
    parser.add_argument(
        "--thumbnail-size",
        metavar="N",
        type=positive(int),
        default=DEFAULT_SIZES.thumbnail,
        help="the thumbnail's long edge in pixels (default %(default)s)",
    )
    parser.add_argument(
        "--large-size",
        metavar="N",
        type=pixels_or_none,
        default=DEFAULT_SIZES.large,
        help="the large view's long edge in pixels, 0 for none (default %(default)s)",
    )
    parser.add_argument(
        "--quiet",
        action="store_true",
        help="no progress bar (it is drawn only when stderr is a terminal anyway)",
    )


def run(args: argparse.Namespace) -> int:
    from zub_libraw_tools.catalogue import CatalogueError

    mistake = usage_mistake(args)
    if mistake is not None:
        raise UsageError(mistake)
    where = args.parquet if args.parquet is not None else args.db
    try:
        catalogue = Catalogue.open(
            where,
            parquet=args.parquet is not None,
            waiting=lambda said: complain("catalogue", said),
        )
    except CatalogueError as error:
        complain("catalogue", error)
        return 2
    with catalogue:
        if catalogue.upgraded_from is not None:
            complain(
                "catalogue",
                f"{where} was of schema version {catalogue.upgraded_from}, now"
                f" {SCHEMA_VERSION}: new columns added, every file is read again",
            )
        report = update(catalogue, args)
    # The summary comes once every row is written, as closing the catalogue writes them.
    print(f"{where}: {summary(report, args.thumbnails)}")
    for path, result in report.failures:
        failed = f"{display_name(path)}: {result.get('message') or ''}"
        print(f"  {result['status']:<11} {terminal_text(failed)}")
    return 0 if not report.failures else 1


def summary(report: Report, thumbnails: bool) -> str:
    """What a run read, and why when not every file it read was new; what it skipped,
    pruned and pictured."""
    counts, reasons = report.counts, report.reasons
    read = f"read {sum(counts.values())} files"
    statuses = ", ".join(f"{counts[status]} {status}" for status in STATUSES if counts[status])
    if statuses:
        read += f" ({statuses})"
    if any(count for reason, count in reasons.items() if reason != NEW):
        read += ": " + ", ".join(f"{reasons[why]} {why}" for why in REASONS if reasons[why])
    said = f"{read}; skipped {report.skipped} unchanged; pruned {report.pruned}"
    if thumbnails:
        said += f"; thumbnails made for {report.pictured}"
        if report.pictureless:
            said += f"; no picture to make for {report.pictureless}"
    return said


def usage_mistake(args: argparse.Namespace) -> str | None:
    """What is wrong with the command line that argparse cannot see, checked before the
    catalogue is touched."""
    if args.scheduler is not None and args.jobs is not None:
        return "--jobs is for the local pool; a cluster has its own workers"
    missing = [
        folder
        for folder in args.folders
        if not is_url(folder) and not os.path.lexists(fs_name(folder))
    ]
    if missing:
        return f"no such file or folder: {display_name(missing[0])}"
    for root in filter(is_url, args.folders):
        try:
            root_name(root)
        except ValueError as error:
            return str(error)
    for option, value, module in (
        ("--scheduler", args.scheduler, "distributed"),
        ("--parquet", args.parquet, "pyarrow"),
    ):
        lacking = None if value is None else needs_extra(option, module)
        if lacking is not None:
            return lacking
    if args.scheduler is not None:
        from zub_libraw_tools.catalogue.cluster import BadAddress, check_address

        try:
            check_address(args.scheduler)
        except BadAddress as error:
            return str(error)
    return None


def update(catalogue: Catalogue, args: argparse.Namespace) -> Report:
    """One run, its progress drawn as a bar on a terminal, emptied roots asked about there."""
    from tqdm import tqdm

    bars = contextlib.ExitStack()
    bar: Any = None
    failed = 0

    def on_plan(found: Plan) -> None:
        nonlocal bar, failed
        for folder in found.unlisted:
            complain("catalogue", f"cannot list {display_name(folder)}; its files keep their rows")
        # disable=None: drawn only on a terminal, never into a log
        bar = bars.enter_context(
            tqdm(
                total=len(found.todo),
                unit="files",
                desc="catalogue",
                smoothing=0.1,
                disable=True if args.quiet else None,
            )
        )
        failed = len(found.unreadable)
        if failed:
            bar.set_postfix_str(f"{failed} failed", refresh=False)

    def on_row(task: Task, result: Result) -> None:
        nonlocal failed
        if result["status"] not in FINE:
            failed += 1
            bar.set_postfix_str(f"{failed} failed", refresh=False)
        bar.update()

    def on_emptied(root: bytes, rows: list[bytes]) -> bool:
        shown = f"none of the {len(rows)} files catalogued under {display_name(root)} is there now"
        if confirmed(f"zub-raw catalogue: {shown}; remove their rows? [y/N] "):
            return True
        complain("catalogue", f"{shown}; their rows stay (--prune-empty removes them)")
        return False

    sizes = PictureSizes(args.thumbnail_size, args.large_size) if args.thumbnails else None
    with bars:
        return catalogue.update(
            args.folders,
            unpack=args.unpack,
            prune=args.prune,
            prune_empty=args.prune_empty,
            pictures=sizes,
            jobs=args.jobs,
            scheduler=args.scheduler,
            connect_timeout=args.connect_timeout,
            timeout=args.timeout,
            on_plan=on_plan,
            on_row=on_row,
            on_emptied=on_emptied,
        )


def confirmed(question: str) -> bool:
    """A yes from the person at the terminal; False without one (a cron job, a pipe)."""
    if not (sys.stdin.isatty() and sys.stderr.isatty()):
        return False
    print(question, end="", file=sys.stderr, flush=True)
    return sys.stdin.readline().strip().lower() in ("y", "yes")
