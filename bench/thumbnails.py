"""The camera's embedded preview against the half-size picture from the raw data.

    python bench/thumbnails.py [--rounds N] [--json build/bench/thumbnails.json]

For each Bayer sample with an embedded JPEG and for generated 24 MP DNGs with one (a
1620 x 1080 preview, and a full-size one as many cameras now embed), times what
`zub-raw thumbnail FILE` makes (the JPEG as LibRaw hands it out), the same with
`--size 256`, and the half-size picture `--fallback` makes instead (what
`zub-raw preview` makes): open, unpack, the pipeline, PNG. Each figure is the median
CPU time of the rounds, the three taken in turn within each round after a warm-up.
The goal: the embedded preview at least 20 times faster than the half-size picture,
in the median over the files. Prints a Markdown table and writes the JSON rows.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import pathlib
import platform
import statistics
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from sample_dng import write_dng  # noqa: E402

from zub_libraw_tools import thumbnail  # noqa: E402
from zub_libraw_tools.core import open_raw  # noqa: E402

RAWSAMPLES = pathlib.Path(os.environ.get("ZUB_RAWSAMPLES", ROOT.parent / "shared" / "rawsamples"))
# The Bayer samples with an embedded JPEG that unpack (the X-H1 has no mosaic, the
# S5Pro's raw data is cut off).
SAMPLES = ["canon_eos_d30.crw", "canon_powershot_g2.crw", "sony_slt_a55_truncated.arw"]
CAMERA_SIZE = (4000, 6000)  # 24 MP
PREVIEWS = {
    "24 MP DNG, 1620 x 1080 preview": (1080, 1620),
    "24 MP DNG, full-size preview": CAMERA_SIZE,
}
GOAL = 20.0
THUMBNAIL_SIZE = 256


def generated_dng(folder: pathlib.Path, label: str, preview_shape: tuple[int, int]) -> pathlib.Path:
    """A 24 MP RGGB mosaic of smooth gradients with noise, and a JPEG of its scene."""
    from PIL import Image

    rng = np.random.default_rng(24)
    rows, cols = CAMERA_SIZE
    ramp = np.add.outer(np.linspace(0, 2000, rows), np.linspace(0, 1500, cols))
    mosaic = (ramp + 300 + rng.normal(0, 40, CAMERA_SIZE)).clip(0, 4095).astype(np.uint16)
    height, width = preview_shape
    scene = np.stack(
        [
            np.add.outer(np.linspace(0, 200, height), np.linspace(0, 55, width)),
            np.add.outer(np.linspace(40, 160, height), np.zeros(width)),
            np.add.outer(np.zeros(height), np.linspace(30, 230, width)),
        ],
        axis=-1,
    )
    scene += rng.normal(0, 6, scene.shape)
    encoded = io.BytesIO()
    Image.fromarray(scene.clip(0, 255).astype(np.uint8)).save(encoded, "JPEG", quality=92)
    name = label.replace(" ", "_").replace(",", "") + ".dng"
    return write_dng(
        folder / name,
        mosaic,
        bits=16,
        black=256,
        white=4095,
        make="Zub",
        model="Bench 24MP",
        preview=encoded.getvalue(),
    )


def cpu_seconds(work: Callable[[], object]) -> float:
    start = time.process_time()
    work()
    return time.process_time() - start


def measure(path: pathlib.Path, rounds: int) -> dict[str, float]:
    name = os.fsencode(path)
    sides = {
        "embedded": lambda: thumbnail.make(name, None, False, None),
        "embedded_256": lambda: thumbnail.make(name, THUMBNAIL_SIZE, False, None),
        "half_size": lambda: thumbnail.from_raw(open_raw(name), None, thumbnail.PNG),
    }
    for work in sides.values():  # warm-up: page cache, imports, allocator
        work()
    times: dict[str, list[float]] = {side: [] for side in sides}
    for _ in range(rounds):
        for side, work in sides.items():
            times[side].append(cpu_seconds(work))
    return {side: statistics.median(values) for side, values in times.items()}


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f} ms"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", type=pathlib.Path, default=ROOT / "build/bench/thumbnails.json")
    args = parser.parse_args(argv)
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        files = {name: RAWSAMPLES / name for name in SAMPLES if (RAWSAMPLES / name).is_file()}
        for label, shape in PREVIEWS.items():
            files[label] = generated_dng(pathlib.Path(folder), label, shape)
        for label, path in files.items():
            print(f"... {label}", file=sys.stderr)
            figures = measure(path, args.rounds)
            rows.append(
                {
                    "file": label,
                    **{f"{side}_seconds": value for side, value in figures.items()},
                    "ratio": figures["half_size"] / figures["embedded"],
                    "ratio_256": figures["half_size"] / figures["embedded_256"],
                }
            )
    median = statistics.median(row["ratio"] for row in rows)
    median_256 = statistics.median(row["ratio_256"] for row in rows)
    print(
        f"| file | embedded JPEG | --size {THUMBNAIL_SIZE} | half-size picture | ratio "
        f"| ratio at {THUMBNAIL_SIZE} |"
    )
    print("|---|---:|---:|---:|---:|---:|")
    for row in rows:
        print(
            f"| {row['file']} | {ms(row['embedded_seconds'])} | {ms(row['embedded_256_seconds'])} "
            f"| {ms(row['half_size_seconds'])} | {row['ratio']:.0f}x | {row['ratio_256']:.0f}x |"
        )
    verdict = "met" if median >= GOAL else "missed"
    print(f"| median | | | | {median:.0f}x | {median_256:.0f}x |")
    print(f"\nGoal: the embedded JPEG at least {GOAL:.0f}x faster, in the median: {verdict}.")
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(
        json.dumps(
            {
                "machine": platform.platform(),
                "rounds": args.rounds,
                "goal": GOAL,
                "median_ratio": median,
                "median_ratio_256": median_256,
                "rows": rows,
            },
            indent=2,
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
