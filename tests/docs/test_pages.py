"""Every code block of every page runs as a newcomer pastes it, or a comment says why not."""

from __future__ import annotations

import pathlib

import pytest
from docs_support import MARKER, Page, blocks, page_id, pages

BLOCKS = [(page, index) for page in pages() for index in range(len(blocks(page)))]
_runs: dict[pathlib.Path, Page] = {}


@pytest.mark.parametrize(
    "page, index", BLOCKS, ids=[f"{page_id(p)}:{blocks(p)[i].line}" for p, i in BLOCKS]
)
def test_example(page, index, tmp_path_factory, monkeypatch):
    block = blocks(page)[index]
    if page not in _runs:
        _runs[page] = Page(page, tmp_path_factory.mktemp(page.stem))
    _runs[page].run_through(index, monkeypatch)
    if block.not_run:
        pytest.skip(f"not run: {block.not_run}")


def fake_page(tmp_path: pathlib.Path, text: str) -> Page:
    path = tmp_path / "page.md"
    path.write_text(text)
    folder = tmp_path / "run"
    folder.mkdir()
    return Page(path, folder)


FENCE = "```"


@pytest.mark.parametrize(
    "body, error",
    [
        # an unmarked block that skips fails: only marked blocks may skip
        ("python\nimport pytest\npytest.importorskip('no_such_module')", "carries no marker"),
        ("pycon\n>>> 1 + 1\n3", "Expected"),
        ("console\n$ echo one\ntwo", "instead of"),
        ("console\n$ false", "failed"),
        ("sh\nfalse\ntrue", "failed"),
        ("\nzub-raw identify", "no example the tests can run"),
        ("text\nzub-raw identify", "no example the tests can run"),
    ],
    ids=["skip", "pycon", "console-output", "console-status", "sh", "plain", "text"],
)
def test_a_block_that_does_not_hold_fails(tmp_path, monkeypatch, body, error):
    page = fake_page(tmp_path, f"# Page\n\n{FENCE}{body}\n{FENCE}\n")
    with pytest.raises(AssertionError, match=error):
        page.run_through(0, monkeypatch)


def test_blocks_share_a_page_run_in_order_and_marked_ones_do_not_run(tmp_path, monkeypatch):
    page = fake_page(
        tmp_path,
        f"""# Page

<!-- not run: it would fail -->
{FENCE}python
raise SystemExit("ran")
{FENCE}

{FENCE}python
greeting = "hello"
{FENCE}

{FENCE}pycon
>>> greeting + "!"
'hello!'
>>> answer = 42
{FENCE}

{FENCE}console
$ printf 'a\\rb\\n' && python -c 'print(42)' > answer.txt
b
$ cat answer.txt \\
>   | wc -l
1
{FENCE}

{FENCE}{{toctree}}
not code
{FENCE}
""",
    )
    page.run_through(3, monkeypatch)
    assert page.namespace["answer"] == 42
    assert [b.not_run for b in blocks(page.path)] == ["it would fail", None, None, None]


def test_a_failure_stops_the_rest_of_its_page(tmp_path, monkeypatch):
    page = fake_page(tmp_path, f"{FENCE}python\n1 / 0\n{FENCE}\n\n{FENCE}python\npass\n{FENCE}\n")
    with pytest.raises(ZeroDivisionError):
        page.run_through(0, monkeypatch)
    with pytest.raises(AssertionError, match="an earlier block failed"):
        page.run_through(1, monkeypatch)


def test_every_marker_gives_a_reason_and_stands_right_before_its_block():
    """A comment that names no reason, or stands apart from its block, would run it."""
    misplaced = []
    for page in pages():
        text = page.read_text(encoding="utf-8").splitlines()
        marked = {b.line - 1 for b in blocks(page) if b.not_run}  # 1-based fence: its comment
        for number, line in enumerate(text, 1):
            said = line.strip().startswith("<!-- not run")
            if said and not (MARKER.fullmatch(line.strip()) and number in marked):
                misplaced.append(f"{page_id(page)}:{number}")
    assert misplaced == []


def test_a_reader_s_folder_holds_nothing_of_the_project(tmp_path, monkeypatch):
    page = fake_page(
        tmp_path,
        f"{FENCE}console\n$ ls -A | wc -l; test -e examples || echo none\n0\nnone\n{FENCE}\n",
    )
    page.run_through(0, monkeypatch)


def test_commands_run_in_plain_bash(tmp_path, monkeypatch):
    """What a reader's shell prints: a pipe's status is its last command's."""
    status = 'false | cat; echo "$? ${PIPESTATUS[0]}"'
    page = fake_page(tmp_path, f"{FENCE}console\n$ {status}\n0 1\n{FENCE}\n")
    page.run_through(0, monkeypatch)
