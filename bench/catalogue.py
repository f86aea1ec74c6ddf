"""Cost per file of `zub-raw catalogue` beside a bare loop and `exiftool -j -fast`.

    nice python bench/catalogue.py [--files N] [--rounds N]

Two file mixes, each read twice, as a small and a large folder: the real samples
alone (1,200 and 2,400 hard links to them), and the project's mix (N and 2N hard
links to the samples and to DNG fixtures, in subfolders of 500). Each is read with:
the bare in-process loop of exactly the catalogue's reads (no readers, no store),
the catalogue with 1 and with 2 local readers, with 2 Dask workers of a LocalCluster
the benchmark starts beforehand (an existing cluster, as a user would point at), and
exiftool asked for the same columns. The marginal cost per file is that of the
second half, so start-up cancels. Best of the rounds, page cache warm.

Then where the time goes: the bare loop's reads timed part by part; py-spy's samples
of the caller of a catalogue run with one reader, by part; and the CPU of that caller
and of every process it starts (its reader, the sandbox, their children), from the
run's resource usage, whatever language the reader is written in. Prints Markdown
tables and writes docs/benchmarks-catalogue.md and docs/benchmarks-catalogue.json.
"""

from __future__ import annotations

import itertools
import json
import os
import pathlib
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

import common
import numpy as np

from zub_libraw_tools.dng import XTRANS_CFA, write_dng
from zub_libraw_tools.sample import builtin_sample

# The program of the reads timed in processes of their own.
READS = str(pathlib.Path(__file__).with_name("catalogue_reads.py"))
# Tags of the catalogue's columns that exiftool knows.
EXIFTOOL_TAGS = (
    "Make Model DateTimeOriginal ISO ExposureTime FNumber FocalLength ImageWidth ImageHeight"
    " Orientation CFAPattern BlackLevel WhiteLevel BaselineExposure Artist Software"
).split()


def sources(folder: pathlib.Path, samples: pathlib.Path) -> list[pathlib.Path]:
    made = [
        builtin_sample(folder / "chart.dng"),
        write_dng(folder / "xtrans.dng", np.full((36, 48), 100, np.uint16), cfa=XTRANS_CFA),
        write_dng(folder / "bayer.dng", np.zeros((400, 600), np.uint16), cfa="GRBG", iso=800),
    ]
    copies = (shutil.copy(sample, folder / sample.name) for sample in common.sample_files(samples))
    made += map(pathlib.Path, copies)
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


def measured(case, *args) -> tuple[float, float]:
    """Wall-clock and CPU seconds of one run of `case`."""
    cpu = common.tree_cpu_ns()
    wall = case(*args)
    return wall, (common.tree_cpu_ns() - cpu) / 1e9


def catalogue(folder: pathlib.Path, archive: pathlib.Path, *options: str) -> float:
    database = folder / "bench.sqlite"
    for stale in folder.glob("bench.sqlite*"):
        stale.unlink()
    command = [sys.executable, "-m", "zub_libraw_tools", "catalogue", str(archive)]
    seconds = timed([*command, "--db", str(database), "--quiet", *options])
    with sqlite3.connect(database) as connection:
        (rows,) = connection.execute("SELECT count(*) FROM raw_files").fetchone()
    return seconds if rows else float("nan")


def add_options(parser) -> None:
    help = "N, a multiple of 500: runs over N and 2N files"
    parser.add_argument("--files", type=int, default=1500, help=help)


SAMPLE_FILES = 1200  # the samples' mix: 1,200 and 2,400 hard links
FIXTURES = 3  # DNG fixtures in the project's mix, beside the samples


def linked(folder: pathlib.Path, sources: list[pathlib.Path], count: int = 0) -> pathlib.Path:
    """`count` (or as many as there are) numbered hard links to `sources`, taken in turn,
    in one folder."""
    folder.mkdir()
    for number, source in zip(range(count or len(sources)), itertools.cycle(sources), strict=False):
        os.link(source, folder / f"{number:05}{source.suffix}")
    return folder


def cases_of(folder: pathlib.Path, exiftool: str, scheduler: str) -> dict:
    exif = [exiftool, "-j", "-fast", "-r", *(f"-{tag}" for tag in EXIFTOOL_TAGS)]
    return {
        BARE: lambda archive: timed([sys.executable, READS, "--bare", str(archive)]),
        POOL1: lambda archive: catalogue(folder, archive, "--jobs", "1"),
        POOL2: lambda archive: catalogue(folder, archive, "--jobs", "2"),
        DASK: lambda archive: catalogue(folder, archive, "--scheduler", scheduler),
        EXIF: lambda archive: timed([*exif, str(archive)]),
    }


BARE, POOL1, POOL2 = "bare in-process loop", "pool, 1 reader", "pool, 2 readers"
DASK, EXIF = "Dask LocalCluster, 2 workers", "exiftool -j -fast"


def best_of(cases: dict, sizes: dict, rounds: int) -> dict:
    """(wall, CPU) seconds of each case over each folder, best of the rounds."""
    inf = float("inf")
    best = {(name, n): (inf, inf) for name in cases for n in sizes}
    # The cases take turns, so drift of the machine hits all alike.
    for _ in range(rounds):
        for name, case in cases.items():
            for n, archive_folder in sizes.items():
                wall, cpu = measured(case, archive_folder)
                best[name, n] = (min(best[name, n][0], wall), min(best[name, n][1], cpu))
    return best


def measure(args) -> common.Section:
    exiftool = shutil.which("exiftool")
    if exiftool is None:
        sys.exit("exiftool is missing (Debian package libimage-exiftool-perl)")
    if not args.samples.is_dir():
        sys.exit(f"no real samples at {args.samples} (--samples or ZUB_RAWSAMPLES)")
    from distributed import LocalCluster

    count = args.files
    results = {}
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        distinct = archive(folder, 2 * count, args.samples)
        whole, half = folder / "archive", folder / "half"
        for day in sorted(whole.iterdir())[: count // 500]:  # N of the 2N files, linked again
            (half / day.name).mkdir(parents=True)
            for name in os.listdir(day):
                os.link(day / name, half / day.name / name)
        assert sum(len(os.listdir(day)) for day in half.iterdir()) == count
        copies = [folder / "originals" / p.name for p in common.sample_files(args.samples)]
        small = linked(folder / "samples", copies, SAMPLE_FILES)
        large = linked(folder / "samples2", copies, 2 * SAMPLE_FILES)
        timed(["cat", *map(str, (folder / "originals").iterdir())])  # warm the page cache
        samples_mix = f"the real samples alone ({SAMPLE_FILES:,} and {2 * SAMPLE_FILES:,} links)"
        project_mix = f"the project's mix ({count:,} and {2 * count:,} links to {distinct} files)"
        mixes = {
            samples_mix: (SAMPLE_FILES, {SAMPLE_FILES: small, 2 * SAMPLE_FILES: large}),
            project_mix: (count, {count: half, 2 * count: whole}),
        }
        workers = dict(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0")
        with LocalCluster(**workers) as cluster:
            cases = cases_of(folder, exiftool, cluster.scheduler_address)
            for mix, (n, sizes) in mixes.items():
                common.progress(f"catalogue: {mix}")
                results[mix] = (n, best_of(cases, sizes, args.rounds))
        common.progress("catalogue: the bare loop's parts and a profile of a run")
        parts = read_parts(small, args.rounds)
        profile = run_profile(folder, large)
    return report(args, distinct, results, parts, profile)


# Where the bare loop's time goes: its reads one part at a time, over the same files.


def read_parts(folder: pathlib.Path, rounds: int) -> dict[str, float]:
    """CPU ms per file of each part, in a process of its own (best of `rounds` passes)."""
    done = subprocess.run(
        [sys.executable, READS, "--parts", str(folder), str(rounds)],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(done.stdout)


# Where a catalogue run's time goes: py-spy's samples of its caller, by part, and the CPU
# of the caller and of everything it starts, from the run's resource usage.

SAMPLING_RATE = 1000  # py-spy samples per second
# (part, what a stack must hold to count in it), the first that matches counting.
PARTS = [
    ("start-up: imports", ("<frozen importlib._bootstrap>",)),
    ("the store: rows into SQLite", ("catalogue/sqlite.py", "catalogue/store.py", "rows.py")),
    ("finding the files", ("catalogue/tree.py", "plan (zub_libraw_tools/catalogue/update.py")),
    ("the reader's protocol", ("zub_libraw_tools/reader/",)),
    ("the rows' checks", ("zub_libraw_tools/answers.py",)),
]
# Runs `zub-raw ARGS`, then writes [its own CPU seconds, those of every process it started
# and waited for] as JSON to the file its first argument names.
SPLIT_CPU = """
import json, resource, sys
from zub_libraw_tools import cli
cli.main(sys.argv[2:])
usage = [resource.getrusage(who) for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN)]
with open(sys.argv[1], "w") as out:
    json.dump([u.ru_utime + u.ru_stime for u in usage], out)
"""


def run_profile(folder: pathlib.Path, archive: pathlib.Path) -> dict:
    """The caller's samples by part (None without py-spy) and the CPU seconds of the
    caller and of the processes it started, of runs over `archive`."""
    database = folder / "profiled.sqlite"
    arguments = ["catalogue", str(archive), "--quiet", "--jobs", "1", "--db", str(database)]
    split = folder / "split.json"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run([sys.executable, "-c", SPLIT_CPU, str(split), *arguments], **quiet)
    caller, started = json.loads(split.read_text())
    counts = caller_samples(folder, arguments)
    return {"files": 2 * SAMPLE_FILES, "counts": counts, "caller": caller, "started": started}


def caller_samples(folder: pathlib.Path, arguments: list[str]) -> dict[str, int] | None:
    spy = shutil.which("py-spy", path=os.path.dirname(sys.executable)) or shutil.which("py-spy")
    if spy is None:
        return None
    out = folder / "profile.txt"
    for stale in folder.glob("profiled.sqlite*"):
        stale.unlink()
    record = [spy, "record", "--nonblocking", "-r", str(SAMPLING_RATE), "-f", "raw"]
    command = [sys.executable, "-m", "zub_libraw_tools", *arguments]
    done = subprocess.run([*record, "-o", str(out), "--", *command], capture_output=True)
    if done.returncode != 0 or not out.exists():
        return None
    counts: dict[str, int] = {}
    for line in out.read_text().splitlines():
        stack, samples = line.rsplit(" ", 1)
        part = next((part for part, marks in PARTS if any(m in stack for m in marks)), "other")
        counts[part] = counts.get(part, 0) + int(samples)
    return counts


# The page.


def report(args, distinct, results, parts, profile) -> common.Section:
    lines = [
        f"Two mixes of files: the real samples alone ({distinct - FIXTURES} files), and the"
        f" project's mix of those and 3 DNG fixtures ({distinct} files, in folders of 500);"
        f" best of {args.rounds} rounds, page cache warm. Every figure below comes from this"
        " one run.",
        "",
        "Marginal figures are those of the second half (a run over all the links less a run"
        " over half of them), so start-up cancels; CPU is user + system of every process"
        " involved. Whole-run figures are those of the run over all files; start-up is what a"
        " run costs beyond its files.",
        "",
        "The bare loop calls the catalogue's own `read_safely` on every file in one process:"
        " the same reads, lens, GPS and the filter tile included. LibRaw's warnings go to that"
        " process's stderr (/dev/null), the same writes a reader makes into the file it keeps"
        " them in; reading them back is the reader's, and counts in the pool's figures.",
    ]
    rows = []
    for mix, (n, best) in results.items():
        section, goal_rows = mix_report(mix, n, best)
        lines += ["", *section]
        if not rows:  # the samples' mix is the one the goals are set on
            rows = goal_rows
    lines += ["", *parts_report(parts), "", *profile_report(profile)]
    return common.Section("\n".join(lines), rows)


CASE_COLUMNS = ("case", "marginal CPU ms per file", "marginal wall ms per file")
CASE_COLUMNS += ("whole run, files/s", "start-up, s")


def goal_cells(goal: str, value: float, bound: float, above: bool) -> list[str]:
    """A goal's row: `value` must be at least `bound` when `above`, else at most."""
    target = f"{'≥' if above else '≤'} {bound:g}"
    return [goal, f"{value:.2f}", target, common.verdict(above == (value >= bound))]


def mix_report(mix: str, n: int, best: dict) -> tuple[list[str], list[dict]]:
    names = list(dict.fromkeys(name for name, _ in best))

    def marginal(name: str, which: int) -> float:
        """Seconds per file of the second half: start-up cancels."""
        return (best[name, 2 * n][which] - best[name, n][which]) / n

    cpu_ms = {name: 1000 * marginal(name, 1) for name in names}
    wall_ms = {name: 1000 * marginal(name, 0) for name in names}
    startup = {name: best[name, n][0] - n * wall_ms[name] / 1000 for name in names}
    rate = {name: 2 * n / best[name, 2 * n][0] for name in names}

    def case_cells(name: str) -> list[str]:
        times = f"{cpu_ms[name]:.3f}", f"{wall_ms[name]:.3f}"
        return [name, *times, f"{rate[name]:,.0f}", f"{startup[name]:.2f}"]

    goals = [  # (goal, value, bound, whether the value must be at least the bound)
        ("pool marginal CPU less bare loop's, ms", cpu_ms[POOL1] - cpu_ms[BARE], 0.1, False),
        ("exiftool marginal CPU / pool's", cpu_ms[EXIF] / cpu_ms[POOL1], 20.0, True),
        ("2 readers / 1, marginal wall rate", wall_ms[POOL1] / wall_ms[POOL2], 1.8, True),
        ("Dask / pool of 2, marginal wall rate", wall_ms[POOL2] / wall_ms[DASK], 0.85, True),
    ]
    lines = [
        f"## {mix[0].upper()}{mix[1:]}",
        "",
        *common.table(CASE_COLUMNS, (case_cells(name) for name in names)),
        "",
        *common.table(("goal", "value", "target", "met"), (goal_cells(*goal) for goal in goals)),
    ]
    # The plot's rows are costs (lower is better), so rates go in inverted.
    rows = [
        {
            "case": "catalogue CPU per file, pool vs bare loop",
            "ratio": cpu_ms[POOL1] / cpu_ms[BARE],
            "goal": (cpu_ms[BARE] + 0.1) / cpu_ms[BARE],
        },
        *(
            {"case": f"catalogue, {goal}", "ratio": 1 / value, "goal": 1 / bound}
            for goal, value, bound, _ in goals[1:]
        ),
    ]
    return lines, rows


def parts_report(parts: dict[str, float]) -> list[str]:
    return [
        "## Where the bare loop's time goes",
        "",
        "Each part of the reads alone, over the real samples' links (CPU, best of the rounds,"
        " in a process of its own). The parts marked instead are what the native call spares:"
        " every value a property of the module at a time, and COLOR called over one period"
        " from Python; one native call does both, and a reader keeps one processor, which"
        " LibRaw's open_file recycles, instead of making one per file.",
        "",
        *common.table(
            ("part", "CPU ms per file"), ((part, f"{ms:.3f}") for part, ms in parts.items())
        ),
    ]


def profile_report(profile: dict) -> list[str]:
    files = profile["files"]
    caller, started = (1000 * profile[key] / files for key in ("caller", "started"))
    lines = [
        "## Where a catalogue run's time goes, by process",
        "",
        f"`zub-raw catalogue --jobs 1` over the {files:,} links to the samples, as CPU ms per"
        " file of the whole run (start-up spread over its files), from the run's resource"
        f" usage: the caller {caller:.3f}, every process it started (the reader, its sandbox"
        f" and their children) {started:.3f}.",
        "",
    ]
    counts = profile["counts"]
    if counts is None:
        return [*lines, "The caller's parts: not measured (py-spy is not installed here)."]
    per_file = {part: 1000 * samples / SAMPLING_RATE / files for part, samples in counts.items()}
    parts = [part for part, _ in PARTS] + ["other"]
    return [
        *lines,
        f"The caller's parts, from py-spy's samples of another run ({SAMPLING_RATE} a second,"
        " idle time left out). The reader's protocol is the reader package's work in the"
        " caller: handing the files over, reading the replies, waiting on the channel.",
        "",
        *common.table(
            ("part", "caller"),
            [
                *((part, f"{per_file.get(part, 0):.3f}") for part in parts),
                ("all", f"{sum(per_file.values()):.3f}"),
            ],
        ),
    ]


if __name__ == "__main__":
    sys.exit(common.main(__file__, __doc__, measure, rounds=3, options=add_options))
