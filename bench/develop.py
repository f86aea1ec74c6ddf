"""Develop: `zub-raw develop` beside dcraw_emu on a generated 24 MP Bayer DNG, for the same output.

    python bench/develop.py [--rounds N]

Both write a linear 16-bit sRGB TIFF, bilinear, as-shot white balance (dcraw_emu -4 -T
-o 1 -q 0 -w), each in its own process. Times are the child's CPU time (user + system),
median of the rounds after a warm-up, taken in turns.
"""

from __future__ import annotations

import functools
import os
import pathlib
import subprocess
import sys
import tempfile

import common
import numpy as np

sys.path.insert(0, str(common.ROOT / "src"))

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


def seconds(value: float) -> str:
    return f"{value:.2f} s"


def measure(args) -> common.Section:
    with tempfile.TemporaryDirectory(prefix="zub_bench_develop_") as name:
        folder = pathlib.Path(name)
        source = fixture(folder)
        zub_raw = [
            sys.executable,
            "-m",
            "zub_libraw_tools",
            "develop",
            str(source),
            "--linear",
            "-o",
            str(folder / "zub.tiff"),
        ]
        dcraw_emu = [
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
        ]
        os.environ["PYTHONPATH"] = os.pathsep.join(
            [str(common.ROOT / "src"), os.environ.get("PYTHONPATH", "")]
        )
        ours, theirs = common.side_by_side(
            [common.timed(functools.partial(run, command)) for command in (zub_raw, dcraw_emu)],
            args.rounds,
        )
    case = f"generated {SIZE[1]} x {SIZE[0]} DNG (24 MP), linear 16-bit TIFF"
    row = common.ratio_row(
        "develop",
        case,
        ours,
        theirs,
        "`dcraw_emu -4 -T -o 1 -q 0 -w`",
        GOAL,
        f"develop, {case}",
        unit=seconds,
        digits=2,
    )
    note = (
        "`zub-raw develop --linear` against `dcraw_emu -4 -T -o 1 -q 0 -w`, each in its own "
        "process: CPU time (user + system) of the process, median of "
        f"{args.rounds} rounds after a warm-up, taken in turns."
    )
    return common.Section.of([row], note)


def run(command: list[str]) -> None:
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    sys.exit(common.main(__file__, __doc__, measure, rounds=5))
