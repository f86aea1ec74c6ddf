"""Every code block of every page runs against the built-in sample, or says it is shown only."""

from __future__ import annotations

import pathlib

import pytest

pytest.importorskip("markdown_it", reason="the docs extra is not installed")

from docs_support import Page, blocks, page_id, pages  # noqa: E402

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
    if block.shown_only:
        pytest.skip(f"shown, not run: {block.shown_only}")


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

{FENCE}python
# shown, not run: it would fail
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
    assert [b.shown_only for b in blocks(page.path)] == ["it would fail", None, None, None]


def test_a_failure_stops_the_rest_of_its_page(tmp_path, monkeypatch):
    page = fake_page(tmp_path, f"{FENCE}python\n1 / 0\n{FENCE}\n\n{FENCE}python\npass\n{FENCE}\n")
    with pytest.raises(ZeroDivisionError):
        page.run_through(0, monkeypatch)
    with pytest.raises(AssertionError, match="an earlier block failed"):
        page.run_through(1, monkeypatch)


def test_every_marker_gives_a_reason():
    unexplained = [
        b.where
        for page in pages()
        for b in blocks(page)
        if "shown, not run" in b.source.partition("\n")[0] and not b.shown_only
    ]
    assert unexplained == []
