"""The library never talks to a terminal: only the cli package parses options and prints."""

from __future__ import annotations

import ast
import pathlib

import pytest

TOOLKIT = pathlib.Path(__file__).parents[2] / "src" / "zub_libraw_tools"
CLI = TOOLKIT / "cli"
# `python -m zub_libraw_tools` (__main__.py) is the command itself, so it starts the cli package.
LIBRARY = sorted(
    path for path in TOOLKIT.rglob("*.py") if CLI not in path.parents and path.name != "__main__.py"
)


def offences(source: str) -> list[str]:
    """What in a module's source belongs to a command: argparse, print, the cli package."""
    found = []
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0:
            names = [node.module or ""]
        elif isinstance(node, ast.Call) and isinstance(node.func, ast.Name):
            names = ["print()"] if node.func.id == "print" else []
        else:
            names = []
        found += [
            f"line {node.lineno}: {name}"
            for name in names
            if name in ("argparse", "print()") or name.startswith("zub_libraw_tools.cli")
        ]
    return found


@pytest.mark.parametrize("module", LIBRARY, ids=lambda path: str(path.relative_to(TOOLKIT)))
def test_library_modules_neither_parse_options_nor_print(module):
    assert offences(module.read_text(encoding="utf-8")) == []


@pytest.mark.parametrize(
    "source",
    ["import argparse", "from zub_libraw_tools.cli import complain", "print('done')"],
)
def test_what_counts_as_a_command_s_part(source):
    assert offences(source) != []


# Each subcommand and the library module named for it (CONTRIBUTING.md's recipe).
LIBRARY_OF = {
    "identify": "zub_libraw_tools.identify",
    "develop": "zub_libraw_tools.developing",
    "preview": "zub_libraw_tools.developing",
    "thumbnail": "zub_libraw_tools.thumbnails",
    "catalogue": "zub_libraw_tools.catalogue",
    "gallery": "zub_libraw_tools.gallery",
}


def imported(module: str) -> set[str]:
    """The modules a cli module imports, with those of the cli modules it imports."""
    path = TOOLKIT.parent / (module.replace(".", "/") + ".py")
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom) and node.module:
            found |= {node.module, *(f"{node.module}.{alias.name}" for alias in node.names)}
    return found | {
        deeper
        for name in found
        if name.startswith("zub_libraw_tools.cli.") and name != module
        if (TOOLKIT.parent / (name.replace(".", "/") + ".py")).exists()
        for deeper in imported(name)
    }


def test_each_subcommand_calls_the_library_module_named_for_it():
    from zub_libraw_tools.cli import SUBCOMMANDS

    assert set(SUBCOMMANDS) == set(LIBRARY_OF)
    for command, entry in SUBCOMMANDS.items():
        assert any(
            name == LIBRARY_OF[command] or name.startswith(LIBRARY_OF[command] + ".")
            for name in imported(entry.module)
        ), command
