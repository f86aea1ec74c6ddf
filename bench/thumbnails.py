"""Thumbnails: the camera's embedded preview against the half-size picture from the raw data.

    python bench/thumbnails.py [--rounds N]

For each Bayer sample with an embedded JPEG and for generated 24 MP DNGs with one (a
1620 x 1080 preview, and a full-size one as many cameras now embed), times what
`zub-raw thumbnail FILE` makes (the JPEG as LibRaw hands it out), the same with
`--size 256`, and the half-size picture of the raw data as `zub-raw preview` makes it
(what `--fallback` makes instead): open, unpack, LibRaw's half-size dcraw_process, PNG. CPU
time, median of the rounds after a warm-up, the sides taken in turns. The goal: the
embedded preview at least 20 times faster than the half-size picture (a ratio of at most
1/20), in the median over the files.

Then `zub-raw catalogue --thumbnails` (2 readers) against the run without it over the
catalogue benchmark's archive (hard links to the real samples and its DNG fixtures,
N and 2N of them, --catalogue-files N), and over hard links to a generated 24 MP DNG
with a JPEG preview against the same DNG without one: the embedded-preview path against
the half-size path. Files per second of whole runs, and costs per file of the second
half in CPU time (a run over all less a run over half: start-up cancels), best of the
rounds. The goal: the preview's path at least 5 times faster per file (a ratio of at
most 1/5).
"""

from __future__ import annotations

import functools
import io
import os
import pathlib
import sqlite3
import statistics
import sys
import tempfile

import catalogue as catalogue_bench
import common
import numpy as np

sys.path.insert(0, str(common.ROOT / "src"))

from zub_libraw_tools import pictures, thumbnails  # noqa: E402
from zub_libraw_tools.developing import develop  # noqa: E402
from zub_libraw_tools.dng import write_dng  # noqa: E402

# The Bayer samples with an embedded JPEG that unpack (the X-H1 has no mosaic, the
# S5Pro's raw data is cut off).
SAMPLES = ["canon_eos_d30.crw", "canon_powershot_g2.crw", "sony_slt_a55_truncated.arw"]
CAMERA_SIZE = (4000, 6000)  # 24 MP
PREVIEWS = {
    "24 MP DNG, 1620 x 1080 preview": (1080, 1620),
    "24 MP DNG, full-size preview": CAMERA_SIZE,
}
GOAL = 1 / 20  # thumbnail cost / half-size cost
CATALOGUE_GOAL = 1 / 5  # catalogue --thumbnails per file: preview's path / half-size path
THUMBNAIL_SIZE = 256
LINKS = 24  # and twice as many: files of each side of the preview's path against the half-size path


def generated_dng(
    folder: pathlib.Path, label: str, preview_shape: tuple[int, int] | None
) -> pathlib.Path:
    """A 24 MP RGGB mosaic of smooth gradients with noise, and a JPEG of its scene (none
    without `preview_shape`)."""
    rng = np.random.default_rng(24)
    rows, cols = CAMERA_SIZE
    ramp = np.add.outer(np.linspace(0, 2000, rows), np.linspace(0, 1500, cols))
    mosaic = (ramp + 300 + rng.normal(0, 40, CAMERA_SIZE)).clip(0, 4095).astype(np.uint16)
    preview = None if preview_shape is None else jpeg_scene(rng, preview_shape)
    return write_dng(
        folder / (label.replace(" ", "_").replace(",", "") + ".dng"),
        mosaic,
        bits=16,
        black=256,
        white=4095,
        make="Zub",
        model="Bench 24MP",
        preview=preview,
    )


def jpeg_scene(rng: np.random.Generator, shape: tuple[int, int]) -> bytes:
    """A JPEG of the mosaic's scene: gradients in three colours, with noise."""
    from PIL import Image

    height, width = shape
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
    return encoded.getvalue()


def half_size(name: bytes) -> bytes:
    return pictures.encoded(develop(name, half_size=True, isolated=False), pictures.PNG)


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
                    common.timed(functools.partial(thumbnails.thumbnail, name, isolated=False)),
                    common.timed(
                        functools.partial(
                            thumbnails.thumbnail, name, THUMBNAIL_SIZE, isolated=False
                        )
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
                    "the half-size picture (`zub-raw preview`)",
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
        "`thumbnail(isolated=False)` (the command's work on one file) against the half-size "
        "picture as `zub-raw preview` makes it, in one process: CPU time, median of "
        f"{args.rounds} rounds after a warm-up, taken in turns. Median ratio over the "
        f"{len(files)} files, goal at most 1/20: {summary}."
    )
    section = common.Section.of(rows, note)
    section.points = [
        {"case": f"thumbnail {how} / half-size (median)", "ratio": ratio, "goal": GOAL}
        for how, ratio in medians.items()
    ]
    stored = catalogue_section(args)
    return common.Section(section.text + "\n" + stored.text, section.points + stored.points)


def best_run(folder: pathlib.Path, archive: pathlib.Path, rounds: int, *options: str):
    """Best wall-clock and CPU seconds of `zub-raw catalogue ARCHIVE OPTIONS`, 2 readers."""
    runs = [
        catalogue_bench.measured(
            lambda: catalogue_bench.catalogue(folder, archive, "--jobs", "2", *options)
        )
        for _ in range(rounds)
    ]
    return min(wall for wall, _ in runs), min(cpu for _, cpu in runs)


def per_file(folder, folders, count, rounds, *options) -> tuple[float, float, float]:
    """Wall-clock and CPU seconds per file of the second `count` files (runs over
    folders[0], `count` files, and folders[1], twice as many: start-up cancels), and
    the wall-clock seconds per file of the whole run over folders[1]."""
    small, large = (best_run(folder, archive, rounds, *options) for archive in folders)
    return (large[0] - small[0]) / count, (large[1] - small[1]) / count, large[0] / (2 * count)


def catalogue_section(args) -> common.Section:
    count, rounds = args.catalogue_files, args.rounds
    with tempfile.TemporaryDirectory(prefix="zub_bench_catalogue_thumbnails_") as scratch:
        folder = pathlib.Path(scratch)
        distinct = catalogue_bench.archive(folder, 2 * count, args.samples)
        whole = sorted(path for path in (folder / "archive").rglob("*") if path.is_file())
        archives = (catalogue_bench.linked(folder / "half", whole[:count]), folder / "archive")
        common.progress(f"... catalogue of {count} and {2 * count} files, without --thumbnails")
        without = per_file(folder, archives, count, rounds)
        common.progress("... and with --thumbnails")
        with_thumbnails = per_file(folder, archives, count, rounds, "--thumbnails")
        with sqlite3.connect(folder / "bench.sqlite") as connection:
            sources = dict(
                connection.execute("SELECT source, count(*) FROM thumbnails GROUP BY source")
            )
        common.progress(f"... {LINKS} and {2 * LINKS} 24 MP DNGs with a preview, and without")
        paths = {}
        for label, shape in (("with", (1080, 1620)), ("without", None)):
            dng = generated_dng(folder, f"24 MP {label} preview", shape)
            paths[label] = [
                catalogue_bench.linked(folder / f"{label}-{n}", [dng] * n)
                for n in (LINKS, 2 * LINKS)
            ]
        embedded, raw = (
            per_file(folder, paths[label], LINKS, rounds, "--thumbnails") for label in paths
        )
    rows = [
        common.ratio_row(
            "catalogue",
            f"with --thumbnails / without, {what}",
            with_thumbnails[which],
            without[which],
            "without --thumbnails",
            unit=common.ms,
        )
        for which, what in (
            (2, f"whole run of {2 * count} files, wall per file"),
            (1, "CPU per file"),
        )
    ] + [
        common.ratio_row(
            "catalogue --thumbnails",
            f"24 MP DNG, preview's path / half-size path, {what}",
            embedded[which],
            raw[which],
            "the same DNG without a preview",
            CATALOGUE_GOAL,
            plot=f"catalogue --thumbnails, preview / half-size, {what}",
            unit=common.ms,
        )
        for which, what in (
            (2, f"whole run of {2 * LINKS} files, wall per file"),
            (1, "CPU per file"),
        )
    ]
    made = ", ".join(f"{number} from the {source} path" for source, number in sources.items())
    note = (
        f"`zub-raw catalogue --jobs 2` over the catalogue benchmark's archive ({count} and"
        f" {2 * count} hard links to {distinct} distinct files: the real samples and its DNG"
        f" fixtures; pictures made of the {2 * count}: {made}): without --thumbnails"
        f" {1 / without[2]:,.0f} files/s, with it {1 / with_thumbnails[2]:,.1f} files/s"
        " (whole runs, start-up included: without pictures a run of these files is mostly"
        " start-up)."
        f" Then {LINKS} and {2 * LINKS} hard links to a generated 24 MP DNG with a 1620 x 1080"
        f" JPEG preview ({1 / embedded[2]:.1f} files/s, whole run) against as many to the same"
        f" DNG without one ({1 / raw[2]:.2f} files/s): the preview's path against the"
        " half-size path, goal a ratio of at most 1/5. Wall clock is of whole runs (best of"
        f" {rounds}), start-up included, which counts against the faster side; CPU per file"
        " is of the second half of the files (a run over all less a run over half, best of"
        f" {rounds} each), so start-up cancels, and of every process of the run, the"
        " readers' too. Wall-clock differences of such short runs drown in the shared"
        " machine's noise, so none is given."
    )
    return common.Section.of(rows, note)


def add_options(parser) -> None:
    parser.add_argument(
        "--catalogue-files",
        type=int,
        default=250,
        help="N: catalogue runs over N and 2N files of the catalogue benchmark's archive"
        " (default %(default)s)",
    )


if __name__ == "__main__":
    sys.exit(common.main(__file__, __doc__, measure, rounds=5, options=add_options))
