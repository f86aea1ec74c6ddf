"""The site's pages as the tests read them: their code blocks, and a runner for them.

Every fenced block on a page is an example, run as a newcomer pastes them: in order, in
a fresh folder of the page's own outside the clone (nothing of the project's beside it),
with the venv's interpreter and zub-raw first on PATH, sharing one Python namespace:

- `python`: executed; it must not raise.
- `pycon`: a doctest: each `>>>` line's output must match (`...` matches anything).
- `console`: each `$ ` line runs in plain bash, as typed at a prompt, and what it prints
  (standard output and error together, as a terminal shows them) must match the lines
  below it; every command must succeed, so a failure is shown with
  `; echo "exit status $?"` (`${PIPESTATUS[0]}` after a pipe).
- `sh`: a script; it must succeed.

A block right after the comment `<!-- not run: REASON -->` (which no page shows) is not
run. Every other block runs: a skip inside one is a failure.
"""

from __future__ import annotations

import doctest
import os
import pathlib
import re
import subprocess
import sys
import time
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import pytest

#: Why the docs tests skip without the docs extra, and how a clone gets it.
WITHOUT_DOCS = (
    "needs the docs extra (Sphinx, MyST, pandas, DuckDB): in a clone, "
    "ZUB_EXTRAS=docs bash scripts/setup.sh"
)
pytest.importorskip("markdown_it", reason=WITHOUT_DOCS)

from markdown_it import MarkdownIt  # noqa: E402
from support import built_once  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
MARKER = re.compile(r"<!-- not run: (\S.*?) -->")
LANGUAGES = ("python", "pycon", "console", "sh")
# Fences of MyST directives that hold code rather than a directive's content.
CODE_DIRECTIVES = ("{code-block}", "{code}", "{code-cell}", "{sourcecode}")
PROMPT = "$ "
CONTINUED = "> "
FLAGS = doctest.ELLIPSIS


def pages() -> list[pathlib.Path]:
    """The pages of the site: the front page, the contributing guide and docs/."""
    return [ROOT / "README.md", ROOT / "CONTRIBUTING.md", *sorted((ROOT / "docs").rglob("*.md"))]


def build(root: pathlib.Path, out: pathlib.Path) -> subprocess.CompletedProcess[str]:
    """Builds the site of the repository at `root` into `out` as scripts/docs.sh does."""
    env = dict(os.environ, ZUB_DOCS_PYTHON=sys.executable, ZUB_DOCS_OUT=str(out))
    return subprocess.run(
        ["bash", str(root / "scripts" / "docs.sh")],
        env=env,
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )


def built_site(tmp_path_factory) -> pathlib.Path:
    """The site of this repository, built once for all the tests that read it."""

    def build_here(out: pathlib.Path) -> None:
        result = build(ROOT, out)
        assert result.returncode == 0, result.stdout + result.stderr

    return built_once(tmp_path_factory, "site", build_here)


def page_id(path: pathlib.Path) -> str:
    return path.relative_to(ROOT).as_posix() if path.is_relative_to(ROOT) else path.name


@dataclass
class Block:
    page: pathlib.Path
    line: int  # 1-based, of the opening fence
    language: str
    source: str
    #: The reason the comment before the block gives for not running it.
    not_run: str | None = None

    @property
    def where(self) -> str:
        return f"{page_id(self.page)}:{self.line}"


def blocks(page: pathlib.Path) -> list[Block]:
    """The page's code blocks; a MyST directive's fence (a toctree, an include) is none."""
    tokens = MarkdownIt("commonmark").parse(page.read_text(encoding="utf-8"))
    found = []
    for before, token in zip([None, *tokens], tokens, strict=False):
        if token.type not in ("fence", "code_block"):
            continue
        info = token.info.strip()
        word = info.split(maxsplit=1)[0] if info else ""
        if word.startswith("{") and word not in CODE_DIRECTIVES:
            continue
        assert token.map is not None
        marker = None
        if before is not None and before.type == "html_block":
            match = MARKER.fullmatch(before.content.strip())
            marker = match.group(1) if match else None
        found.append(Block(page, token.map[0] + 1, word, token.content, marker))
    return found


def terminal_text(raw: str) -> str:
    """What a terminal leaves on screen: a carriage return (a progress bar redrawn)
    starts its line again."""
    return "\n".join(line.rsplit("\r", 1)[-1] for line in raw.split("\n"))


def console_steps(source: str) -> Iterator[tuple[str, str]]:
    """(command, expected output) for each `$ ` prompt; a line ending in a backslash goes
    on in the next, after its `> ` prompt."""
    command: list[str] = []
    expected: list[str] = []
    for line in source.splitlines():
        if command and command[-1].endswith("\\"):
            command.append(line.removeprefix(CONTINUED))
        elif line.startswith(PROMPT):
            if command:
                yield "\n".join(command), "\n".join(expected)
            command, expected = [line.removeprefix(PROMPT)], []
        elif not command:
            raise AssertionError(f"output before the first {PROMPT!r} prompt: {line!r}")
        else:
            expected.append(line)
    if command:
        yield "\n".join(command), "\n".join(expected)


def matches(expected: str, got: str) -> bool:
    checker = doctest.OutputChecker()
    return checker.check_output(expected.rstrip() + "\n", got.rstrip() + "\n", FLAGS)


@dataclass
class Page:
    """A page's examples as one reader would run them, top to bottom."""

    path: pathlib.Path
    folder: pathlib.Path
    namespace: dict[str, Any] = field(default_factory=lambda: {"__name__": "__main__"})
    done: int = 0  # blocks run so far
    failed: str | None = None

    def __post_init__(self) -> None:
        assert not self.folder.resolve().is_relative_to(ROOT), "a reader's folder is no clone"

    def environment(self) -> dict[str, str]:
        """The shell of a reader at a terminal 100 columns wide in UTC, with the
        interpreter that runs the tests (and its zub-raw) first on PATH, as the README's
        set-up with its venv active leaves it."""
        env = dict(os.environ)
        env.update(
            PATH=os.pathsep.join([os.path.dirname(sys.executable), env.get("PATH", "")]),
            TZ="UTC",
            COLUMNS="100",
            PYTHONUNBUFFERED="1",
        )
        return env

    def run_through(self, index: int, monkeypatch: pytest.MonkeyPatch) -> None:
        """Runs the page's blocks up to and including `index`, once each."""
        every = blocks(self.path)
        monkeypatch.chdir(self.folder)
        for name, value in self.environment().items():  # Python blocks run commands too
            monkeypatch.setenv(name, value)
        time.tzset()
        try:
            while self.done <= index:
                block = every[self.done]
                self.done += 1
                if self.failed:
                    raise AssertionError(f"an earlier block failed: {self.failed}")
                if block.not_run:
                    continue
                try:
                    run_block(block, self)
                except pytest.skip.Exception as skip:
                    self.failed = block.where
                    raise AssertionError(
                        f"{block.where} skipped, but carries no marker: {skip}"
                    ) from skip
                except BaseException:
                    self.failed = block.where
                    raise
        finally:
            monkeypatch.undo()
            time.tzset()


def run_block(block: Block, page: Page) -> None:
    if block.language == "python":
        exec(compile(block.source, block.where, "exec"), page.namespace)
    elif block.language == "pycon":
        run_doctest(block, page.namespace)
    elif block.language == "console":
        for command, expected in console_steps(block.source):
            result = subprocess.run(
                ["bash", "-c", command],
                env=page.environment(),
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                timeout=300,
                check=False,
            )  # bytes: text mode would turn a carriage return into a new line
            got = terminal_text(result.stdout.decode("utf-8", "backslashreplace"))
            assert result.returncode == 0, f"{block.where}: `{command}` failed:\n{got}"
            assert matches(expected, got), (
                f"{block.where}: `{command}` printed\n{got}\ninstead of\n{expected}"
            )
    elif block.language == "sh":
        # It shows no exit status: any command that fails in it is a failure a reader sees.
        result = subprocess.run(
            ["bash", "-euo", "pipefail", "-c", block.source],
            env=page.environment(),
            capture_output=True,
            text=True,
            timeout=300,
            check=False,
        )
        assert result.returncode == 0, f"{block.where} failed:\n{result.stdout}{result.stderr}"
    else:
        raise AssertionError(
            f"{block.where}: a {block.language or 'plain'!r} block is no example the tests "
            f"can run; write it as one of {LANGUAGES}, or put `<!-- not run: REASON -->` before it"
        )


def run_doctest(block: Block, namespace: dict[str, Any]) -> None:
    test = doctest.DocTestParser().get_doctest(
        block.source, namespace, block.where, str(block.page), block.line
    )
    test.globs = namespace  # not a copy: a name it binds or deletes is so for later blocks
    report: list[str] = []
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    runner.run(test, out=report.append, clear_globs=False)
    assert not runner.failures, "".join(report)
