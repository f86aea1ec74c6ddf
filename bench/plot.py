"""Draws the benchmark ratios of one or more runs into one picture.

    python bench/plot.py OUT.png ROWS.json [ROWS.json ...]

Every ROWS.json is a list of {"case": str, "ratio": float, "goal": float | null},
each ratio being the module's cost over the reference's, as bench/run.py,
bench/develop.py and bench/catalogue.py write them. Files that do not exist
are left out, so a missing benchmark script leaves only its rows out.
"""

from __future__ import annotations

import json
import pathlib
import sys


def read_rows(paths: list[pathlib.Path]) -> list[dict]:
    return [row for path in paths if path.is_file() for row in json.loads(path.read_text())]


def ratio_text(ratio: float) -> str:
    return f"{ratio:.4f}" if 0.1 <= ratio < 10 else f"{ratio:.3g}"


def draw(rows: list[dict], output: pathlib.Path) -> None:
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
    figure.tight_layout()
    output.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(output, dpi=110)


def main(argv: list[str]) -> int:
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    output, *inputs = map(pathlib.Path, argv)
    draw(read_rows(inputs), output)
    print(f"plot written to {output}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
