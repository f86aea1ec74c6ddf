"""`zub-raw`: one console script, one module per subcommand.

Subcommand modules import only the standard library and zub_libraw at the top, and
their heavy dependencies (NumPy, Pillow, ...) inside `run`, so `--help` stays fast.
"""

from __future__ import annotations

import argparse
import importlib
import io
import sys
from collections.abc import Sequence
from typing import Protocol, cast

# Subcommand name to module; each module has HELP, add_arguments(parser) and run(args).
SUBCOMMANDS = {
    "identify": "zub_libraw_tools.identify",
    "preview": "zub_libraw_tools.preview",
    "develop": "zub_libraw_tools.develop",
    "catalogue": "zub_libraw_tools.catalogue",
}


class Subcommand(Protocol):
    HELP: str

    def add_arguments(self, parser: argparse.ArgumentParser) -> None: ...

    def run(self, args: argparse.Namespace) -> int: ...


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="zub-raw", description="Raw camera files through LibRaw.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for name, module_name in SUBCOMMANDS.items():
        module = cast(Subcommand, importlib.import_module(module_name))
        sub = commands.add_parser(name, help=module.HELP, description=module.HELP)
        module.add_arguments(sub)
        sub.set_defaults(run=module.run)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper):  # texts are escaped already; names may not be
            stream.reconfigure(errors="backslashreplace")
    try:
        return int(args.run(args))
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        sys.stderr.close()  # a closed pager: nothing more to say
        return 1
