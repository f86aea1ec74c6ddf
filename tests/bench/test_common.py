"""The benchmark helper: figures stay with their side, and a family's run reaches its page,
its plot rows and the index."""

from __future__ import annotations

import json
import sys

import pytest
from support import ROOT

sys.path.insert(0, str(ROOT / "bench"))

import common  # noqa: E402


def test_each_median_stays_with_its_side_while_the_order_rotates() -> None:
    calls: list[int] = []

    def side(index: int, cost: float) -> common.Side:
        def run(reps: int) -> float:
            calls.append(index)
            return reps * cost

        return run

    costs = [0.003, 0.001, 0.002]
    medians = common.side_by_side([side(i, c) for i, c in enumerate(costs)], rounds=3)
    assert medians == pytest.approx(costs)
    # After the warm-ups (one repetition, then one batch, of each), every round starts
    # with the next side, so drift of the machine hits all of them alike.
    assert calls[6:] == [0, 1, 2, 1, 2, 0, 2, 0, 1]


def test_a_family_run_writes_its_page_plot_rows_and_index_entry(tmp_path, monkeypatch) -> None:
    pytest.importorskip("matplotlib")
    import plot

    rows = [
        common.ratio_row("decode", "plotted case", 0.002, 0.001, "direct", goal=1.5, plot="drawn"),
        common.ratio_row("decode", "table only", 0.0005, 0.001, "direct"),
    ]
    # The pages and plot rows go to docs/; the plot must find them where the family wrote them.
    monkeypatch.setattr(common, "DOCS", tmp_path)
    monkeypatch.setattr(plot, "DOCS", tmp_path)
    family = tmp_path / "toy.py"
    status = common.main(
        str(family),
        "Toy family: first line is the title.\n\nMore.",
        lambda args: common.Section.of(rows, f"{args.rounds} rounds."),
        rounds=7,
        argv=[],
    )
    assert status == 0
    page = (tmp_path / "benchmarks-toy.md").read_text()
    assert page.startswith("# Benchmark: Toy family: first line is the title\n")
    assert "\nRun 20" in page and "load average" in page and "\n7 rounds.\n" in page
    assert "| decode | plotted case | 2.000 ms | 1.000 ms | direct | 2.000 | ≤ 1.5 | NO |" in page
    assert "| decode | table only |" in page
    written = json.loads((tmp_path / "benchmarks-toy.json").read_text())
    assert written["rows"] == [{"case": "drawn", "ratio": 2.0, "goal": 1.5}]
    assert written["run"].startswith("Run 20")

    assert plot.main(["toy", "not_run"]) == 0  # a family that has not run is left out
    index = (tmp_path / "benchmarks.md").read_text()
    assert f"- [Toy family: first line is the title](benchmarks-toy.md): {written['run']}." in index
    assert "not_run" not in index
    assert (tmp_path / "benchmarks.png").stat().st_size > 0
