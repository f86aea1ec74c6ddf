"""Options that several subcommands share, so they read and behave alike."""

from __future__ import annotations

import argparse


def add_catalogue_location(
    parser: argparse.ArgumentParser, db_help: str, parquet_help: str
) -> None:
    """`--db FILE` (default catalogue.sqlite) or `--parquet DIR`: where a catalogue lives."""
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--db", default="catalogue.sqlite", help=f"{db_help} (default %(default)s)")
    where.add_argument("--parquet", metavar="DIR", help=f"{parquet_help} (needs the cluster extra)")
