"""Thumbnails: the camera's embedded preview against the half-size picture from the raw data.

    python bench/thumbnails.py [--rounds N]

For each Bayer sample with an embedded JPEG and for generated 24 MP DNGs with one (a
1620 x 1080 preview, and a full-size one as many cameras now embed), times what
`zub-raw thumbnail FILE` makes (the JPEG as LibRaw hands it out), the same with
`--size 256`, and the half-size picture `--fallback` makes instead (what
`zub-raw preview` makes): open, unpack, the pipeline, PNG. CPU time, median of the
rounds after a warm-up, the sides taken in turns. The goal: the embedded preview at
least 20 times faster than the half-size picture (a ratio of at most 1/20), in the
median over the files.
"""

from __future__ import annotations

import functools
import io
import os
import pathlib
import statistics
import sys
import tempfile

import common
import numpy as np

sys.path.insert(0, str(common.ROOT / "src"))

from zub_libraw_tools import thumbnail  # noqa: E402
from zub_libraw_tools.core import open_raw  # noqa: E402
from zub_libraw_tools.sample import write_dng  # noqa: E402

# The Bayer samples with an embedded JPEG that unpack (the X-H1 has no mosaic, the
# S5Pro's raw data is cut off).
SAMPLES = ["canon_eos_d30.crw", "canon_powershot_g2.crw", "sony_slt_a55_truncated.arw"]
CAMERA_SIZE = (4000, 6000)  # 24 MP
PREVIEWS = {
    "24 MP DNG, 1620 x 1080 preview": (1080, 1620),
    "24 MP DNG, full-size preview": CAMERA_SIZE,
}
GOAL = 1 / 20  # thumbnail cost / half-size cost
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


def half_size(name: bytes) -> thumbnail.Thumbnail:
    return thumbnail.from_raw(open_raw(name), None, thumbnail.PNG)


def measure(args) -> common.Section:
    rows, ratios = [], {"as LibRaw hands it out": [], f"--size {THUMBNAIL_SIZE}": []}
    with tempfile.TemporaryDirectory(prefix="zub_bench_thumbnails_") as folder:
        files = {name: args.samples / name for name in SAMPLES if (args.samples / name).is_file()}
        for label, shape in PREVIEWS.items():
            files[label] = generated_dng(pathlib.Path(folder), label, shape)
        for label, path in files.items():
            common.progress(f"... {label}")
            name = os.fsencode(path)
            embedded, scaled, half = common.side_by_side(
                [
                    common.timed(functools.partial(thumbnail.make, name, None, False, None)),
                    common.timed(
                        functools.partial(thumbnail.make, name, THUMBNAIL_SIZE, False, None)
                    ),
                    common.timed(functools.partial(half_size, name)),
                ],
                args.rounds,
            )
            for (how, found), cost in zip(ratios.items(), (embedded, scaled), strict=True):
                row = common.ratio_row(
                    "thumbnail",
                    f"{label}, {how}",
                    cost,
                    half,
                    "the half-size picture (`--fallback`)",
                    GOAL,
                    unit=common.ms,
                    digits=4,
                )
                rows.append(row)
                found.append(row.ratio)
    medians = {how: statistics.median(found) for how, found in ratios.items()}
    summary = "; ".join(
        f"{how}: {ratio:.4f} (1/{1 / ratio:.0f}), {common.verdict(ratio <= GOAL)}"
        for how, ratio in medians.items()
    )
    note = (
        "`thumbnail.make` (the command's work on one file) against the half-size picture "
        "`--fallback` makes, in one process: CPU time, median of "
        f"{args.rounds} rounds after a warm-up, taken in turns. Median ratio over the "
        f"{len(files)} files, goal at most 1/20: {summary}."
    )
    section = common.Section.of(rows, note)
    section.points = [
        {"case": f"thumbnail {how} / half-size (median)", "ratio": ratio, "goal": GOAL}
        for how, ratio in medians.items()
    ]
    return section


if __name__ == "__main__":
    sys.exit(common.main(__file__, __doc__, measure, rounds=5))
