"""`zub-raw develop` beside dcraw_emu on a generated 24 MP Bayer DNG, for the same output.

    python bench/develop.py [--rounds N]

Both write a linear 16-bit sRGB TIFF, bilinear, as-shot white balance (dcraw_emu -4 -T
-o 1 -q 0 -w), each in its own process. Times are the child's CPU time (user + system),
median of the rounds after one warm-up, taken in turns. Prints a Markdown table and
writes docs/benchmarks-develop.md and build/bench/develop.json.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "src"))

from zub_libraw_tools.sample import write_dng  # noqa: E402

SIZE = (4000, 6000)  # 24 MP
GOAL = 2.0


def fixture(folder: pathlib.Path) -> pathlib.Path:
    rng = np.random.default_rng(24)
    rows = np.linspace(0, 1, SIZE[0], dtype=np.float32)[:, None]
    cols = np.linspace(0, 1, SIZE[1], dtype=np.float32)[None, :]
    scene = 0.15 + 0.6 * rows * cols + 0.1 * np.sin(cols * 40) * np.cos(rows * 30)
    noise = rng.normal(0, 0.01, SIZE).astype(np.float32)
    pixels = np.clip(256 + (scene + noise) * 15000, 0, 16383).astype(np.uint16)
    return write_dng(folder / "bench24mp.dng", pixels, black=256, white=16383)


def cpu_seconds(command: list[str]) -> float:
    before = os.times()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    after = os.times()
    return (after.children_user - before.children_user) + (
        after.children_system - before.children_system
    )


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="zub_bench_develop_") as name:
        folder = pathlib.Path(name)
        source = fixture(folder)
        commands = {
            "zub-raw develop --linear": [
                sys.executable,
                "-m",
                "zub_libraw_tools",
                "develop",
                str(source),
                "--linear",
                "-o",
                str(folder / "zub.tiff"),
            ],
            "dcraw_emu -4 -T -o 1 -q 0 -w": [
                "dcraw_emu",
                "-4",
                "-T",
                "-o",
                "1",
                "-q",
                "0",
                "-w",
                "-Z",
                str(folder / "dcraw.tiff"),
                str(source),
            ],
        }
        env_path = os.pathsep.join([str(ROOT / "src"), os.environ.get("PYTHONPATH", "")])
        os.environ["PYTHONPATH"] = env_path
        times: dict[str, list[float]] = {label: [] for label in commands}
        for turn in range(args.rounds + 1):
            for label, command in commands.items():
                seconds = cpu_seconds(command)
                if turn:
                    times[label].append(seconds)
    ours, theirs = (statistics.median(times[label]) for label in commands)
    ratio = ours / theirs
    met = "yes" if ratio <= GOAL else "no"
    case = f"develop, generated {SIZE[1]} x {SIZE[0]} DNG (24 MP), linear 16-bit TIFF"
    table = "\n".join(
        [
            f"CPU time (user + system) of each process, median of {args.rounds} rounds "
            "after a warm-up.",
            "",
            "| case | zub-raw develop | dcraw_emu | ratio | goal | met |",
            "|---|---|---|---|---|---|",
            f"| {case} | {ours:.2f} s | {theirs:.2f} s | {ratio:.2f} | ≤ {GOAL:g} | {met} |",
        ]
    )
    print(table)
    (ROOT / "docs").mkdir(exist_ok=True)
    (ROOT / "docs" / "benchmarks-develop.md").write_text(
        "# Benchmark: develop\n\nWritten by `python bench/develop.py`.\n\n" + table + "\n"
    )
    out = ROOT / "build" / "bench"
    out.mkdir(parents=True, exist_ok=True)
    (out / "develop.json").write_text(
        json.dumps([{"case": case, "ratio": ratio, "goal": GOAL}], indent=2)
    )
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
