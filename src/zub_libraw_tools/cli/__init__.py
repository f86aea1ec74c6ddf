"""`zub-raw`: one console script, one module per subcommand.

Only the chosen subcommand's module is imported, so `zub-raw --help` loads no NumPy,
Pillow or tifffile; a subcommand that reads files loads the reader package for its
options (the time limit's default), and what does the work (NumPy among it) inside `run`.
"""

from __future__ import annotations

import argparse
import functools
import importlib
import io
import sys
import textwrap
from collections.abc import Callable, Sequence
from typing import NamedTuple, NoReturn, Protocol, cast

from zub_libraw_tools.errors import BadEnvironment, ToolkitError


class Entry(NamedTuple):
    module: str
    help: str


# Each module has add_arguments(parser) and run(args).
SUBCOMMANDS = {
    "identify": Entry(
        "zub_libraw_tools.cli.identify",
        "show what LibRaw reads from raw files (the built-in sample without FILE)",
    ),
    "preview": Entry(
        "zub_libraw_tools.cli.preview",
        "a half-size picture of a raw file, through LibRaw's processing",
    ),
    "develop": Entry(
        "zub_libraw_tools.cli.develop",
        "develop a raw file with LibRaw's processing, every option of dcraw_emu's",
    ),
    "thumbnail": Entry(
        "zub_libraw_tools.cli.thumbnail",
        "the camera's embedded preview of a raw file, as LibRaw hands it out or scaled",
    ),
    "catalogue": Entry(
        "zub_libraw_tools.cli.catalogue",
        "catalogue raw files into SQLite or Parquet: crash-proof, incremental, resumable",
    ),
    "gallery": Entry(
        "zub_libraw_tools.cli.gallery",
        "a web page of a catalogue's files and pictures, opened from the file system",
    ),
}


#: The width of the usage lines in the commands' reference: what a page's code block shows.
REFERENCE_WIDTH = 72


class UsageError(Exception):
    """A mistake in the command line that argparse cannot see alone (options that clash):
    reported as argparse reports its own, with exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse's parser, but a mistake is said in one line and where help is, not under
    the whole usage block (which would hide it); its subcommands' parsers are the same."""

    def error(self, message: str) -> NoReturn:
        from zub_libraw_tools.text import terminal_text  # loaded only when there is a mistake

        # The mistake may quote a name (a file's, from a glob): shown, never obeyed.
        said = terminal_text(message)
        self.exit(2, f"{self.prog}: error: {said}\ntry '{self.prog} --help'\n")


class Subcommand(Protocol):
    def add_arguments(self, parser: argparse.ArgumentParser) -> None: ...

    def run(self, args: argparse.Namespace) -> int: ...


def complain(command: str, message: object) -> None:
    """`zub-raw COMMAND: message` on stderr: how every failure is said, whether it ends the
    command (from `main`) or only one of its files."""
    from zub_libraw_tools.text import terminal_text  # loaded only when there is a failure

    # A message may carry a file's name or LibRaw's words about a file: shown, never obeyed.
    print(f"zub-raw {command}: {terminal_text(str(message))}", file=sys.stderr, flush=True)


def chosen(argv: Sequence[str]) -> str | None:
    """The subcommand named on the command line: the first word that is not an option."""
    return next((word for word in argv if not word.startswith("-")), None)


def version_text(cameras: bool = False) -> str:
    """What `zub-raw --version` prints: the toolkit's release, the LibRaw it runs and the
    readers' confinement, with LibRaw's camera list after it when asked."""
    from importlib.metadata import version

    from zub_libraw_tools import _native, sandbox

    lines = [
        f"zub-raw {version('zub_libraw')}",
        f"LibRaw {_native.libraw_version()} (libraw_r.so.{_native.LIBRAW_INTERFACE}), "
        f"{_native.camera_count()} cameras",
        sandbox.version_line(),
    ]
    if cameras:
        lines += _native.camera_list()
    return "\n".join(lines) + "\n"


def build_parser(*commands: str | None) -> argparse.ArgumentParser:
    """The parser, with the arguments of `commands` only (main's: the one chosen), so no
    other subcommand's module loads."""
    parser = Parser(prog="zub-raw", description="Raw camera files through LibRaw.")
    parser.add_argument(
        "--version",
        action="store_true",
        help="show the toolkit's version and the LibRaw it runs (its release, interface "
        "version and number of cameras), then exit",
    )
    parser.add_argument(
        "--cameras", action="store_true", help="with --version: list the cameras LibRaw knows"
    )
    # Not required by argparse, so --version goes alone; main asks for it instead.
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND")
    for name, entry in SUBCOMMANDS.items():
        sub = subparsers.add_parser(name, help=entry.help, description=entry.help)
        if name in commands:
            module = cast(Subcommand, importlib.import_module(entry.module))
            module.add_arguments(sub)
            sub.set_defaults(run=module.run, usage_error=sub.error)
    return parser


def subcommand_parsers(parser: argparse.ArgumentParser) -> dict[str, argparse.ArgumentParser]:
    commands = next(
        action for action in parser._actions if isinstance(action, argparse._SubParsersAction)
    )
    return cast(dict[str, argparse.ArgumentParser], commands.choices)


def command_parser(command: str) -> argparse.ArgumentParser:
    """The parser of one subcommand, as `zub-raw COMMAND` parses it."""
    return subcommand_parsers(build_parser(command))[command]


def reference_parser() -> argparse.ArgumentParser:
    """The parser with every subcommand's arguments, as the commands' reference shows it
    (docs/commands.md, through sphinx-argparse): usage lines at a page's width, helps
    expanded as --help expands them (sphinx-argparse would quote a default), and texts
    laid out by hand (the catalogue's status table) as literal blocks, since the
    reference reads every text as reStructuredText."""
    parser = build_parser(*SUBCOMMANDS)
    for each in [parser, *subcommand_parsers(parser).values()]:
        formatter = each._get_formatter()
        for action in each._actions:
            if action.help and action.help is not argparse.SUPPRESS:
                action.help = formatter._expand_help(action).replace("%", "%%")
        if isinstance(formatter, argparse.RawDescriptionHelpFormatter) and each.epilog:
            each.epilog = "::\n\n" + textwrap.indent(each.epilog, "   ")
        each.formatter_class = functools.partial(type(formatter), width=REFERENCE_WIDTH)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    words = sys.argv[1:] if argv is None else argv
    parser = build_parser(chosen(words))
    args = parser.parse_args(words)
    for stream in (sys.stdout, sys.stderr):
        if isinstance(stream, io.TextIOWrapper):  # texts are escaped already; names may not be
            stream.reconfigure(errors="backslashreplace")
    if args.cameras and not args.version:
        parser.error("--cameras goes with --version")
    if args.version and args.command is not None:
        parser.error(f"--version goes alone, not with {args.command}")
    if not args.version and args.command is None:
        parser.error("the following arguments are required: COMMAND")
    from zub_libraw_tools import sandbox  # no NumPy: the switches are read before any work

    try:
        sandbox.check_switch()
    except BadEnvironment as error:  # a mistake of the set-up, as one of the command line
        complain(args.command or "--version", error)
        return 2
    if args.version:
        sys.stdout.write(version_text(args.cameras))
        return 0
    try:
        return int(args.run(args))
    except UsageError as error:
        cast(Callable[[str], NoReturn], args.usage_error)(str(error))  # exits with status 2
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        sys.stderr.close()  # a closed pager: nothing more to say
        return 1
    except ToolkitError as error:  # what went wrong with a file, a reader or an output
        complain(args.command, error)
        return 1
