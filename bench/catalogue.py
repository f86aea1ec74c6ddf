"""Throughput of `zub-raw catalogue` beside `exiftool -j -fast` over the same folder.

    python bench/catalogue.py [--files N] [--rounds N]

Makes a folder of N files (hard links to copies of the real samples and of DNG
fixtures, in subfolders of 500) in a temporary directory, then catalogues it with
the local pool of 1 and of 2 workers, with 2 Dask workers of a LocalCluster the
benchmark starts beforehand (an existing cluster, as a user would point at), and
with exiftool asked for the same columns. Each figure is the best wall-clock time
of the rounds, from start to exit of the command, with the page cache warm. Prints
a Markdown table and writes docs/benchmarks-catalogue.md and docs/benchmarks-catalogue.json.
"""

from __future__ import annotations

import itertools
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import common

sys.path.insert(0, str(common.ROOT / "examples"))

import numpy as np  # noqa: E402
from sample_dng import XTRANS_CFA, builtin_sample, write_dng  # noqa: E402

# Tags of the catalogue's columns that exiftool knows.
EXIFTOOL_TAGS = [
    "Make",
    "Model",
    "DateTimeOriginal",
    "ISO",
    "ExposureTime",
    "FNumber",
    "FocalLength",
    "ImageWidth",
    "ImageHeight",
    "Orientation",
    "CFAPattern",
    "BlackLevel",
    "WhiteLevel",
    "BaselineExposure",
    "Artist",
    "Software",
]
GOALS = {"pool vs exiftool": 20.0, "2 workers vs 1": 1.8, "Dask vs pool": 0.85}


def sources(folder: pathlib.Path, samples: pathlib.Path) -> list[pathlib.Path]:
    made = [
        builtin_sample(folder / "chart.dng"),
        write_dng(folder / "xtrans.dng", np.full((36, 48), 100, np.uint16), cfa=XTRANS_CFA),
        write_dng(folder / "bayer.dng", np.zeros((400, 600), np.uint16), cfa="GRBG", iso=800),
    ]
    if samples.is_dir():
        for sample in sorted(samples.iterdir()):
            if sample.suffix != ".md":
                made.append(pathlib.Path(shutil.copy(sample, folder / sample.name)))
    return made


def archive(folder: pathlib.Path, count: int, samples: pathlib.Path) -> int:
    """Makes the archive; returns the number of distinct files in it."""
    originals = folder / "originals"
    originals.mkdir()
    distinct = sources(originals, samples)
    for number, source in zip(range(count), itertools.cycle(distinct), strict=False):
        day = folder / "archive" / f"day{number // 500:03}"
        day.mkdir(parents=True, exist_ok=True)
        os.link(source, day / f"{number:05}{source.suffix}")
    return len(distinct)


def timed(command: list[str], **options) -> float:
    start = time.perf_counter()
    subprocess.run(
        command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **options
    )
    return time.perf_counter() - start


def tree_cpu_seconds() -> float:
    """User and system time of this process and all below it, live or ended: the Dask
    workers and their readers live on from case to case, the commands end."""
    children: dict[int, list[int]] = {}
    ticks: dict[int, int] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(entry))
            ticks[int(entry)] = sum(int(value) for value in fields[11:15])
    total, pending = 0, [os.getpid()]
    while pending:
        pid = pending.pop()
        total += ticks.get(pid, 0)
        pending.extend(children.get(pid, []))
    return total / os.sysconf("SC_CLK_TCK")


def measured(case) -> tuple[float, float]:
    """Wall-clock and CPU seconds of one run of `case`."""
    cpu = tree_cpu_seconds()
    wall = case()
    return wall, tree_cpu_seconds() - cpu


def catalogue(folder: pathlib.Path, *options: str) -> float:
    database = folder / "bench.sqlite"
    for stale in folder.glob("bench.sqlite*"):
        stale.unlink()
    seconds = timed(
        [
            sys.executable,
            "-m",
            "zub_libraw_tools",
            "catalogue",
            str(folder / "archive"),
            "--db",
            str(database),
            *options,
        ]
    )
    with sqlite3.connect(database) as connection:
        (rows,) = connection.execute("SELECT count(*) FROM raw_files").fetchone()
    return seconds if rows else float("nan")


def met(done: bool) -> str:
    return "yes" if done else "NO"


def add_options(parser) -> None:
    parser.add_argument("--files", type=int, default=3000, help="files in the archive")


def measure(args) -> common.Section:
    exiftool = shutil.which("exiftool")
    if exiftool is None:
        sys.exit("exiftool is missing (Debian package libimage-exiftool-perl)")
    from distributed import LocalCluster

    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        distinct = archive(folder, args.files, args.samples)
        timed(["cat", *map(str, (folder / "originals").iterdir())])  # warm the page cache
        with LocalCluster(
            n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=None
        ) as cluster:
            cases = {
                "pool, 1 worker": lambda: catalogue(folder, "--jobs", "1"),
                "pool, 2 workers": lambda: catalogue(folder, "--jobs", "2"),
                "Dask LocalCluster, 2 workers": lambda: catalogue(
                    folder, "--scheduler", cluster.scheduler_address
                ),
                "exiftool -j -fast": lambda: timed(
                    [
                        exiftool,
                        "-j",
                        "-fast",
                        "-r",
                        *(f"-{tag}" for tag in EXIFTOOL_TAGS),
                        str(folder / "archive"),
                    ]
                ),
            }
            best = {name: (float("inf"), float("inf")) for name in cases}
            # The cases take turns, so drift of the machine hits all alike.
            for _ in range(args.rounds):
                for name, case in cases.items():
                    best[name] = min(best[name], measured(case))
    rate = {name: args.files / wall for name, (wall, _) in best.items()}
    cpu_ms = {name: 1000 * cpu / args.files for name, (_, cpu) in best.items()}
    ratios = {
        "pool vs exiftool": rate["pool, 2 workers"] / rate["exiftool -j -fast"],
        "2 workers vs 1": rate["pool, 2 workers"] / rate["pool, 1 worker"],
        "Dask vs pool": rate["Dask LocalCluster, 2 workers"] / rate["pool, 2 workers"],
    }
    lines = [
        f"Over {args.files} files "
        f"(hard links to {distinct} distinct files: the real samples and 3 DNG fixtures, "
        "in folders of 500); best wall-clock time of "
        f"{args.rounds} rounds, page cache warm.",
        "",
        "Files/s and the ratios are wall-clock, as the goals are; CPU ms per file (user + system"
        " of every process involved) is what each file costs whatever else the machine runs.",
        "",
        "| case | seconds | files/s | CPU ms per file |",
        "|---|---|---|---|",
        *(
            f"| {name} | {best[name][0]:.2f} | {rate[name]:,.0f} | {cpu_ms[name]:.2f} |"
            for name in cases
        ),
        "",
        "| ratio | value | goal | met |",
        "|---|---|---|---|",
        *(
            f"| {name} | {value:.2f} | ≥ {GOALS[name]:g} | {met(value >= GOALS[name])} |"
            for name, value in ratios.items()
        ),
    ]
    return common.Section(
        "\n".join(lines),
        # The plot's rows are costs (lower is better), so rates go in inverted.
        [
            {
                "case": f"catalogue time per file, {name}",
                "ratio": 1 / value,
                "goal": 1 / GOALS[name],
            }
            for name, value in ratios.items()
        ],
    )


if __name__ == "__main__":
    sys.exit(common.main(__file__, __doc__, measure, rounds=3, options=add_options))
