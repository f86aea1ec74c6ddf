"""What the pages' sources say: the user's pages hold no detail of the project's own
runs and tests (that is for the performance page and the contributing guide), and the
figures they quote are the benchmark runs' own."""

from __future__ import annotations

import json
import pathlib
import re
import sys

import pytest
from docs_support import LANGUAGES, ROOT, page_id, pages

sys.path.insert(0, str(ROOT / "docs" / "_ext"))
import bench_figures  # noqa: E402
import page_pictures  # noqa: E402

# The pages about the project's own work, where its runs and tests are the subject.
LAB_PAGES = {"CONTRIBUTING.md", "docs/performance.md"}
LAB_DETAIL = {
    "a goal or its verdict": re.compile(r"\b(goals?|met|missed)\b", re.IGNORECASE),
    "a load average": re.compile(r"\bload average", re.IGNORECASE),
    # a short commit hash: hex of 7 to 12 digits holding a letter and a digit
    "a commit hash": re.compile(r"\b(?=[0-9a-f]*[a-f])(?=[0-9a-f]*[0-9])[0-9a-f]{7,12}\b"),
    "a path of the test suite": re.compile(r"(?<![\w/.-])tests/"),
    "the test samples' variable": re.compile(r"ZUB_RAWSAMPLES"),
}


def user_pages() -> list[pathlib.Path]:
    return [
        page
        for page in pages()
        if page_id(page) not in LAB_PAGES and not page.name.startswith("benchmarks")
    ]


def lab_detail(page: pathlib.Path) -> list[str]:
    found = []
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        for kind, pattern in LAB_DETAIL.items():
            if match := pattern.search(line):
                found.append(f"{page_id(page)}:{number}: {kind}: {match.group()!r} in {line!r}")
    return found


@pytest.mark.parametrize(
    "line, kind",
    [
        ("1.10 times (goal ≤ 1.05)", "a goal or its verdict"),
        ("| × 1.28 | ≤ × 1.10: missed |", "a goal or its verdict"),
        ("at a load average of 2", "a load average"),
        ("the run of commit 674f095", "a commit hash"),
        ("`tests/tools/test_develop.py` compares", "a path of the test suite"),
        ("samples in `$ZUB_RAWSAMPLES_RECENT`", "the test samples' variable"),
        ("run `zub-raw develop chart.dng`", None),
        ("the sha256 " + "ab12" * 16, None),  # a checksum is no commit
        ("its 2,000 tiles in 1280 px", None),
        ("the folder src/zub_libraw_tools/", None),
    ],
)
def test_lab_detail_is_recognised(tmp_path, line, kind):
    page = tmp_path / "page.md"
    page.write_text(f"# Page\n\n{line}\n", encoding="utf-8")
    found = lab_detail(page)
    assert [f.split(": ")[1] for f in found] == ([kind] if kind else [])
    assert all(f.startswith("page.md:3: ") for f in found)


def test_user_pages_hold_no_lab_detail():
    found = [line for page in user_pages() for line in lab_detail(page)]
    assert found == [], "\n".join(found)


def write_run(docs: pathlib.Path) -> pathlib.Path:
    run = {
        "title": "t",
        "run": "r",
        "rows": [{"case": "Warm reader, AHD", "ratio": 0.5, "goal": None}],
    }
    (docs / "benchmarks-fam.json").write_text(json.dumps(run))
    return docs


@pytest.mark.parametrize(
    "name, shown",
    [
        ("fam:warm-reader-ahd", "0.50"),
        ("fam:warm-reader-ahd:inverse|.0f", "2"),
        ("fam:warm-reader-ahd:excess|.0f", "-50"),
        ("nope:warm-reader-ahd", "no benchmark family 'nope'"),
        ("fam:warm-reader", "fam has no case 'warm-reader'; it has warm-reader-ahd"),
        ("fam:warm-reader-ahd:goal", "has no goal"),
        ("fam:warm-reader-ahd:median", "no value 'median'"),
    ],
)
def test_a_figure_is_the_runs_or_an_error_naming_what_is_missing(tmp_path, name, shown):
    docs = write_run(tmp_path)
    if shown[0].isdigit() or shown[0] == "-":
        assert bench_figures.figure(name, docs) == shown
    else:
        with pytest.raises(bench_figures.UnknownFigure, match=re.escape(shown)):
            bench_figures.figure(name, docs)


def test_marked_figures_are_rewritten_from_the_run(tmp_path):
    docs = write_run(tmp_path)
    text = "takes <!-- bench:fam:warm-reader-ahd -->1.21<!-- /bench --> times\n"
    assert bench_figures.stale(text, docs) == ["fam:warm-reader-ahd: 1.21, the run says 0.50"]
    fresh = bench_figures.rewritten(text, docs)
    assert fresh == "takes <!-- bench:fam:warm-reader-ahd -->0.50<!-- /bench --> times\n"
    assert bench_figures.stale(fresh, docs) == []


def test_readme_quotes_the_benchmark_runs():
    assert bench_figures.stale((ROOT / "README.md").read_text(encoding="utf-8")) == []


def test_every_module_of_the_reference_has_an_example():
    text = (ROOT / "docs" / "reference" / "zub_libraw_tools.md").read_text(encoding="utf-8")
    sections = re.findall(r"^## (\S+)\n(.*?)(?=^## |\Z)", text, re.MULTILINE | re.DOTALL)
    example = re.compile(rf"^```({'|'.join(LANGUAGES)})$", re.MULTILINE)
    assert sections
    assert [name for name, body in sections if not example.search(body)] == []


@pytest.mark.parametrize("name", page_pictures.PICTURES)
def test_the_pages_pictures_are_what_their_commands_make(tmp_path, name):
    from PIL import Image

    made = Image.open(page_pictures.make(name, tmp_path))
    committed = Image.open(ROOT / "docs" / name)
    assert (committed.size, committed.mode) == (made.size, made.mode)
    assert committed.tobytes() == made.tobytes(), "run python docs/_ext/page_pictures.py"
