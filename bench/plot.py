"""Draws the rows of every benchmark family into one picture and writes the index page.

    python bench/plot.py NAME [NAME ...]

For every NAME, in order, reads docs/benchmarks-NAME.json as bench/common.py writes
it ({"title", "run", "rows": [{"case", "ratio", "goal"}]}, each ratio being the
module's cost over the reference's), draws all rows into docs/benchmarks.png and
writes docs/benchmarks.md: the plot, and a link to each family's page with the
run its figures come from. A family that has not run is left out.
"""

from __future__ import annotations

import json
import pathlib
import sys

from common import DOCS


def read_runs(names: list[str]) -> dict[str, dict]:
    paths = {name: DOCS / f"benchmarks-{name}.json" for name in names}
    return {name: json.loads(path.read_text()) for name, path in paths.items() if path.is_file()}


def index(runs: dict[str, dict]) -> str:
    lines = [
        "# Benchmarks",
        "",
        "Written by `bash scripts/bench.sh`, which runs every benchmark family under `bench/` "
        "and draws their rows into one plot. Every ratio is the module's cost over the "
        "reference's, so below 1 the module costs less. Each family's page holds its table, "
        "its machine and its run; the plot draws the rows of the runs named here.",
        "",
        *(f"- [{run['title']}](benchmarks-{name}.md): {run['run']}." for name, run in runs.items()),
        "",
        "Dots are the ratios (red when one misses its goal), green bars the goals:",
        "",
        "![Benchmark ratios per case with their goals](benchmarks.png)",
    ]
    return "\n".join(lines) + "\n"


def ratio_text(ratio: float) -> str:
    return f"{ratio:.4f}" if 0.1 <= ratio < 10 else f"{ratio:.3g}"


def draw(rows: list[dict], output: pathlib.Path, runs: list[str]) -> None:
    """The rows' ratios and goals, with the runs they come from under the axis."""
    import matplotlib

    matplotlib.use("Agg")  # no display needed
    import matplotlib.pyplot as plt

    if not rows:
        raise SystemExit("no benchmark rows to plot")
    figure, axes = plt.subplots(figsize=(10, 0.32 * len(rows) + 1.6))
    positions = range(len(rows))[::-1]  # the first row on top
    for position, row in zip(positions, rows, strict=True):
        goal = row.get("goal")
        met = goal is None or row["ratio"] <= goal
        axes.plot(row["ratio"], position, "o", color="tab:blue" if met else "tab:red", zorder=3)
        axes.annotate(
            ratio_text(row["ratio"]),
            (row["ratio"], position),
            xytext=(6, 3),
            textcoords="offset points",
            fontsize=7,
        )
        if goal is not None:
            axes.plot(
                [goal, goal],
                [position - 0.4, position + 0.4],
                color="tab:green",
                linewidth=2,
                zorder=2,
            )
    axes.axvline(1.0, color="grey", linewidth=0.8, linestyle=":")
    axes.set_yticks(list(positions), [row["case"] for row in rows], fontsize=8)
    axes.set_xscale("log")
    axes.set_xlabel(
        "module cost / reference cost, log scale (below 1: the module costs less)", fontsize=9
    )
    axes.set_title(
        "Ratio per case (dot; red when it misses its goal) and goal (green bar)", fontsize=9
    )
    axes.grid(axis="x", which="both", linewidth=0.3)
    figure.text(0.01, 0.005, "\n".join(runs), fontsize=6, va="bottom", color="dimgrey")
    figure.tight_layout(rect=(0, 0.012 * len(runs) + 0.01, 1, 1))
    output.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(output, dpi=110)


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    runs = read_runs(argv)
    draw(
        [row for run in runs.values() for row in run["rows"]],
        DOCS / "benchmarks.png",
        # "Run <date and times> UTC of commit <hash>", the rest of the run is on its page
        [f"{name}: {run['run'].split(', niceness')[0]}" for name, run in runs.items()],
    )
    (DOCS / "benchmarks.md").write_text(index(runs))
    readme = DOCS.parent / "README.md"
    if readme.exists():  # the README quotes the runs' figures
        sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "docs" / "_ext"))
        import bench_figures

        readme.write_text(bench_figures.rewritten(readme.read_text(), DOCS))
    print(f"written to {DOCS / 'benchmarks.png'} and {DOCS / 'benchmarks.md'}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
