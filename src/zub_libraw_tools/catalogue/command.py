"""`zub-raw catalogue FOLDER...`: one table of every raw file, kept current as files arrive."""

from __future__ import annotations

import argparse
import importlib.util
import os
import sys
from collections.abc import Callable, Iterable
from typing import Any

from zub_libraw_tools.catalogue.pool import DEFAULT_TIMEOUT, Pool
from zub_libraw_tools.catalogue.rows import OK, STATUSES, UNSUPPORTED, Result, Task
from zub_libraw_tools.catalogue.sqlite import SqliteCatalogue
from zub_libraw_tools.catalogue.store import Catalogue, CatalogueError
from zub_libraw_tools.catalogue.update import Read, Report, carry_out, plan
from zub_libraw_tools.core import display_name, fs_name


def positive(kind: Callable[[str], float]) -> Callable[[str], Any]:
    def parse(text: str) -> float:
        value = kind(text)
        if value <= 0:
            raise argparse.ArgumentTypeError(f"must be above 0, not {text}")
        return value

    parse.__name__ = kind.__name__
    return parse


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "folders", nargs="+", metavar="FOLDER", help="folders (or files) to catalogue"
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "--db", default="catalogue.sqlite", help="SQLite database (default %(default)s)"
    )
    where.add_argument(
        "--parquet", metavar="DIR", help="write a Parquet dataset instead (needs the cluster extra)"
    )
    parser.add_argument(
        "--jobs", type=positive(int), help="worker processes on this machine (default: one per CPU)"
    )
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="read on a Dask distributed cluster (local:N starts one of N workers here)",
    )
    parser.add_argument(
        "--timeout",
        type=positive(float),
        default=DEFAULT_TIMEOUT,
        help="seconds one file may take before it is recorded as timeout (default %(default)g)",
    )
    parser.add_argument(
        "--unpack", action="store_true", help="also unpack, for black and maximum after unpack"
    )
    parser.add_argument("--prune", action="store_true", help="remove rows of files that are gone")


def open_catalogue(args: argparse.Namespace) -> Catalogue:
    if args.parquet is not None:
        from zub_libraw_tools.catalogue.parquet import ParquetCatalogue

        return ParquetCatalogue(args.parquet)
    return SqliteCatalogue(args.db)


def reading(args: argparse.Namespace) -> Read:
    """How the files are read: on the cluster named, or by a pool here."""

    def read(tasks: list[Task]) -> Iterable[tuple[Task, Result]]:
        if args.scheduler is not None:
            from zub_libraw_tools.catalogue.cluster import read_on_cluster

            yield from read_on_cluster(args.scheduler, tasks, args.timeout, args.unpack)
            return
        with Pool(args.jobs or os.cpu_count() or 1) as pool:
            yield from pool.read(tasks, args.timeout, args.unpack)

    return read


def run(args: argparse.Namespace) -> int:
    if args.scheduler is not None and args.jobs is not None:
        print(
            "zub-raw catalogue: --jobs is for the local pool; a cluster has its own workers",
            file=sys.stderr,
        )
        return 2
    missing = [folder for folder in args.folders if not os.path.lexists(fs_name(folder))]
    if missing:
        print(
            f"zub-raw catalogue: no such file or folder: {display_name(missing[0])}",
            file=sys.stderr,
        )
        return 2
    for option, value, module in (
        ("--scheduler", args.scheduler, "distributed"),
        ("--parquet", args.parquet, "pyarrow"),
    ):
        if value is not None and importlib.util.find_spec(module) is None:
            print(
                f"zub-raw catalogue: {option} needs {module}: pip install 'zub_libraw[cluster]'",
                file=sys.stderr,
            )
            return 2
    roots = [os.path.abspath(fs_name(folder)) for folder in args.folders]
    try:
        catalogue = open_catalogue(args)
    except CatalogueError as error:
        print(f"zub-raw catalogue: {error}", file=sys.stderr)
        return 2
    try:
        return catalogue_into(catalogue, roots, args)
    finally:
        catalogue.close()


def catalogue_into(catalogue: Catalogue, roots: list[bytes], args: argparse.Namespace) -> int:
    from tqdm import tqdm

    found = plan(catalogue, roots, unpack=args.unpack, prune=args.prune)
    for folder in found.unlisted:
        print(
            f"zub-raw catalogue: cannot list {display_name(folder)}; its files keep their rows",
            file=sys.stderr,
        )
    with tqdm(total=len(found.todo), unit="files", desc="catalogue", smoothing=0.1) as progress:
        failed = len(found.unreadable)

        def on_row(task: Task, result: Result) -> None:
            nonlocal failed
            if result["status"] not in (OK, UNSUPPORTED):
                failed += 1
                progress.set_postfix_str(f"{failed} failed", refresh=False)
            progress.update()

        report = carry_out(catalogue, found, reading(args), on_row)
    print_report(args.parquet if args.parquet is not None else args.db, report)
    return 0


def print_report(where: str, report: Report) -> None:
    counts = report.counts
    summary = ", ".join(f"{counts[status]} {status}" for status in STATUSES if counts[status])
    print(
        f"{where}: read {sum(counts.values())} files ({summary or 'none'}); "
        f"skipped {report.skipped} unchanged; pruned {report.pruned}"
    )
    for path, result in report.failures:
        print(f"  {result['status']:<11} {display_name(path)}: {result.get('message') or ''}")
