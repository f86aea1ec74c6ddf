"""Cost per file of `zub-raw catalogue` beside a bare loop and `exiftool -j -fast`.

    nice python bench/catalogue.py [--files N] [--rounds N]

Makes a folder of 2N files (hard links to copies of the real samples and of DNG
fixtures, in subfolders of 500) in a temporary directory, and one of N of them,
then reads both with: the bare in-process loop of the catalogue's reads (no
readers, no store), the catalogue with 1 and with 2 local readers, with 2 Dask
workers of a LocalCluster the benchmark starts beforehand (an existing cluster, as
a user would point at), and exiftool asked for the same columns. The marginal
cost per file is that of the second N files, so start-up cancels. Best of the
rounds, page cache warm. Prints a Markdown table and writes
docs/benchmarks-catalogue.md and docs/benchmarks-catalogue.json.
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


def timed(command: list[str]) -> float:
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode not in (0, 1):  # 1: some files failed, as some samples do
        raise subprocess.CalledProcessError(done.returncode, command)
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


def measured(case, *args) -> tuple[float, float]:
    """Wall-clock and CPU seconds of one run of `case`."""
    cpu = tree_cpu_seconds()
    wall = case(*args)
    return wall, tree_cpu_seconds() - cpu


def catalogue(folder: pathlib.Path, archive: pathlib.Path, *options: str) -> float:
    database = folder / "bench.sqlite"
    for stale in folder.glob("bench.sqlite*"):
        stale.unlink()
    command = [sys.executable, "-m", "zub_libraw_tools", "catalogue", str(archive)]
    seconds = timed([*command, "--db", str(database), "--quiet", *options])
    with sqlite3.connect(database) as connection:
        (rows,) = connection.execute("SELECT count(*) FROM raw_files").fetchone()
    return seconds if rows else float("nan")


def bare_loop(archive: pathlib.Path) -> None:
    """The same reads in one process, no readers and no store: what reading alone costs."""
    from zub_libraw_tools.catalogue.reading import read_safely

    for top, _, names in os.walk(os.fsencode(archive)):
        for name in names:
            read_safely(os.path.join(top, name), False)


def met(done: bool) -> str:
    return "yes" if done else "NO"


def add_options(parser) -> None:
    parser.add_argument(
        "--files", type=int, default=1500, help="N, a multiple of 500: runs over N and 2N files"
    )


def measure(args) -> common.Section:
    exiftool = shutil.which("exiftool")
    if exiftool is None:
        sys.exit("exiftool is missing (Debian package libimage-exiftool-perl)")
    from distributed import LocalCluster

    count = args.files
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        distinct = archive(folder, 2 * count, args.samples)
        whole, half = folder / "archive", folder / "half"
        for day in sorted(whole.iterdir())[: count // 500]:  # N of the 2N files, linked again
            (half / day.name).mkdir(parents=True)
            for name in os.listdir(day):
                os.link(day / name, half / day.name / name)
        assert sum(len(os.listdir(day)) for day in half.iterdir()) == count
        timed(["cat", *map(str, (folder / "originals").iterdir())])  # warm the page cache
        with LocalCluster(
            n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0"
        ) as cluster:
            cases = {
                "bare in-process loop": lambda archive: timed(
                    [sys.executable, __file__, "--bare", str(archive)]
                ),
                "pool, 1 reader": lambda archive: catalogue(folder, archive, "--jobs", "1"),
                "pool, 2 readers": lambda archive: catalogue(folder, archive, "--jobs", "2"),
                "Dask LocalCluster, 2 workers": lambda archive: catalogue(
                    folder, archive, "--scheduler", cluster.scheduler_address
                ),
                "exiftool -j -fast": lambda archive: timed(
                    [
                        exiftool,
                        "-j",
                        "-fast",
                        "-r",
                        *(f"-{tag}" for tag in EXIFTOOL_TAGS),
                        str(archive),
                    ]
                ),
            }
            sizes = {count: half, 2 * count: whole}
            inf = float("inf")
            best = {(name, n): (inf, inf) for name in cases for n in sizes}
            # The cases take turns, so drift of the machine hits all alike.
            for _ in range(args.rounds):
                for name, case in cases.items():
                    for n, archive_folder in sizes.items():
                        wall, cpu = measured(case, archive_folder)
                        old_wall, old_cpu = best[name, n]
                        best[name, n] = (min(old_wall, wall), min(old_cpu, cpu))
    return report(args, distinct, cases, best)


def report(args, distinct, cases, best) -> common.Section:
    n = args.files

    def marginal(name: str, which: int) -> float:
        """Seconds per file of the second N files: start-up cancels."""
        return (best[name, 2 * n][which] - best[name, n][which]) / n

    cpu_ms = {name: 1000 * marginal(name, 1) for name in cases}
    wall_ms = {name: 1000 * marginal(name, 0) for name in cases}
    startup = {name: best[name, n][0] - n * wall_ms[name] / 1000 for name in cases}
    rate = {name: 2 * n / best[name, 2 * n][0] for name in cases}
    bare, pool1, pool2 = "bare in-process loop", "pool, 1 reader", "pool, 2 readers"
    dask, exif = "Dask LocalCluster, 2 workers", "exiftool -j -fast"
    goals = [
        (
            "pool marginal CPU less bare loop's, ms",
            cpu_ms[pool1] - cpu_ms[bare],
            "≤ 0.1",
            0.1,
            False,
        ),
        ("exiftool marginal CPU / pool's", cpu_ms[exif] / cpu_ms[pool1], "≥ 20", 20.0, True),
        ("2 readers / 1, marginal wall rate", wall_ms[pool1] / wall_ms[pool2], "≥ 1.8", 1.8, True),
        (
            "Dask / pool of 2, marginal wall rate",
            wall_ms[pool2] / wall_ms[dask],
            "≥ 0.85",
            0.85,
            True,
        ),
    ]
    lines = [
        f"Over {n} and {2 * n} files (hard links to {distinct}"
        " distinct files: the real samples and 3 DNG fixtures, in folders of 500); best of"
        f" {args.rounds} rounds, page cache warm. Every figure below comes from this one run.",
        "",
        f"Marginal figures are those of the second {n} files (a run over {2 * n} less a run"
        f" over {n}), so start-up cancels; CPU is user + system of every process involved."
        " Whole-run figures are those of the run over all files; start-up is what a run costs"
        " beyond its files.",
        "",
        "| case | marginal CPU ms per file | marginal wall ms per file | whole run, files/s |"
        " start-up, s |",
        "|---|---|---|---|---|",
        *(
            f"| {name} | {cpu_ms[name]:.3f} | {wall_ms[name]:.3f} | {rate[name]:,.0f} |"
            f" {startup[name]:.2f} |"
            for name in cases
        ),
        "",
        "| goal | value | target | met |",
        "|---|---|---|---|",
        *(
            f"| {goal} | {value:.2f} | {target} | {met(above == (value >= bound))} |"
            for goal, value, target, bound, above in goals
        ),
    ]
    # The plot's rows are costs (lower is better), so rates go in inverted.
    rows = [
        {
            "case": "catalogue CPU per file, pool vs bare loop",
            "ratio": cpu_ms[pool1] / cpu_ms[bare],
            "goal": (cpu_ms[bare] + 0.1) / cpu_ms[bare],
        },
        *(
            {"case": f"catalogue, {goal}", "ratio": 1 / value, "goal": 1 / bound}
            for goal, value, _, bound, above in goals[1:]
        ),
    ]
    return common.Section("\n".join(lines), rows)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--bare"]:  # the bare loop, in a process of its own
        bare_loop(pathlib.Path(sys.argv[2]))
    else:
        sys.exit(common.main(__file__, __doc__, measure, rounds=3, options=add_options))
