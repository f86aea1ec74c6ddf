"""Figures of the benchmark runs, quoted from the JSON each run writes
(docs/benchmarks-FAMILY.json, by bench/FAMILY.py), so that no page copies one by hand.

A figure is named FAMILY:CASE[:VALUE][|FORMAT]. CASE is the row's case in lower case,
each run of characters other than letters and digits a hyphen ("develop() in a warm
reader, ahd" is `develop-in-a-warm-reader-ahd`). VALUE is what of the row is shown:

- `ratio` (the default): the module's cost over the reference's;
- `inverse`: its reciprocal, how many times the module is the cheaper;
- `excess`: what the ratio adds to 1, in per cent;
- `goal`: the row's goal.

FORMAT is what Python's format() takes, `.2f` by default. In a page the role
``{bench}`develop:develop-in-a-warm-reader-ahd` `` prints the figure, and a name the JSON
lacks fails the build. README.md, which GitHub shows as it is, holds each figure between
markers instead, `<!-- bench:NAME -->1.10<!-- /bench -->`, which

    python docs/_ext/bench_figures.py [--check] README.md ...

rewrites from the JSON (bench/plot.py does after every benchmark run); with --check it
changes nothing and fails naming each figure that differs.
"""

from __future__ import annotations

import argparse
import functools
import json
import pathlib
import re
import sys
from collections.abc import Callable
from typing import Any

DOCS = pathlib.Path(__file__).resolve().parents[1]
MARKED = re.compile(r"<!-- bench:(?P<name>[^>]+?) -->(?P<value>.*?)<!-- /bench -->")
VALUES: dict[str, Callable[[dict[str, Any]], float]] = {
    "ratio": lambda row: row["ratio"],
    "inverse": lambda row: 1 / row["ratio"],
    "excess": lambda row: (row["ratio"] - 1) * 100,
    "goal": lambda row: row["goal"],
}


class UnknownFigure(LookupError):
    pass


def slug(case: str) -> str:
    return re.sub(r"[^a-z0-9]+", "-", case.lower()).strip("-")


@functools.cache
def rows(path: pathlib.Path) -> dict[str, dict[str, Any]]:
    """{slug of the case: row} of one family's run."""
    return {slug(row["case"]): row for row in json.loads(path.read_text())["rows"]}


def figure(name: str, docs: pathlib.Path = DOCS) -> str:
    """The figure `name` (FAMILY:CASE[:VALUE][|FORMAT]) as the page shows it."""
    key, _, layout = name.partition("|")
    family, _, rest = key.strip().partition(":")
    case, _, value = rest.partition(":")
    path = docs / f"benchmarks-{family}.json"
    if not path.is_file():
        raise UnknownFigure(f"no benchmark family {family!r} ({path.name} is missing)")
    found = rows(path)
    if case not in found:
        raise UnknownFigure(f"{family} has no case {case!r}; it has {', '.join(found)}")
    if (value or "ratio") not in VALUES:
        raise UnknownFigure(f"{name!r}: no value {value!r}; one of {', '.join(VALUES)}")
    number = VALUES[value or "ratio"](found[case])
    if number is None:
        raise UnknownFigure(f"{family}:{case} has no {value}")
    return format(number, layout or ".2f")


def rewritten(text: str, docs: pathlib.Path = DOCS) -> str:
    """`text` with every marked figure taken from the JSON."""

    def current(match: re.Match[str]) -> str:
        name = match.group("name")
        return f"<!-- bench:{name} -->{figure(name, docs)}<!-- /bench -->"

    return MARKED.sub(current, text)


def stale(text: str, docs: pathlib.Path = DOCS) -> list[str]:
    """Each marked figure that differs from the JSON: 'NAME: VALUE, the run says X'."""
    return [
        f"{m.group('name')}: {m.group('value')}, the run says {figure(m.group('name'), docs)}"
        for m in MARKED.finditer(text)
        if m.group("value") != figure(m.group("name"), docs)
    ]


def role(
    name: str, rawtext: str, text: str, lineno: int, inliner: Any, *args: Any
) -> tuple[list[Any], list[Any]]:
    """`{bench}`NAME``: the figure as text; a name the JSON lacks is an error of the page."""
    from docutils import nodes

    try:
        return [nodes.Text(figure(text))], []
    except UnknownFigure as error:
        message = inliner.reporter.error(f"bench: {error}", line=lineno)
        return [inliner.problematic(rawtext, rawtext, message)], [message]


def setup(app: Any) -> dict[str, Any]:
    app.add_role("bench", role)
    return {"parallel_read_safe": True, "parallel_write_safe": True}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Rewrites the marked benchmark figures.")
    parser.add_argument("pages", nargs="+", type=pathlib.Path)
    parser.add_argument("--check", action="store_true", help="change nothing; list each stale")
    args = parser.parse_args(argv)
    status = 0
    for page in args.pages:
        text = page.read_text(encoding="utf-8")
        try:
            if args.check:
                for line in stale(text):
                    print(f"{page}: {line}", file=sys.stderr)
                    status = 1
            elif (new := rewritten(text)) != text:
                page.write_text(new, encoding="utf-8")
                print(f"{page}: figures rewritten from the benchmark runs", file=sys.stderr)
        except UnknownFigure as error:
            print(f"{page}: {error}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
