"""What every benchmark file shares: timing, instruction counts, tables and the plot's rows.

A benchmark family is one file, bench/NAME.py, whose docstring's first line is
its title and which ends in

    def measure(args) -> common.Section: ...

    if __name__ == "__main__":
        sys.exit(common.main(__file__, __doc__, measure, rounds=5))

`main` parses --rounds and --samples (and the options the file adds), runs `measure`,
and writes docs/benchmarks-NAME.md (the page: title, which run, machine, then the
section's text) and docs/benchmarks-NAME.json (the run and the rows bench/plot.py draws;
kept beside the page, so that running one family again redraws the plot with the others'
committed rows). List NAME in scripts/bench.sh to have it run with the others.

Times are CPU time (user + system) of the measuring process and of the child processes
it waited for (`tree_cpu_ns`: of every process under it), so other load on a shared
machine counts on neither side of a ratio. Every ratio is module cost / reference cost.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime
import json
import os
import pathlib
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from argparse import RawDescriptionHelpFormatter as RawDescription
from collections.abc import Callable, Iterable, Iterator

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
BUILD = ROOT / "build" / "bench"
SAMPLES = pathlib.Path(os.environ.get("ZUB_RAWSAMPLES", ROOT.parent / "shared" / "rawsamples"))

# A side of a comparison: runs its work `reps` times, returns the seconds it took.
Side = Callable[[int], float]

# Seconds one timed batch should last; short batches drown in timer noise.
BATCH_SECONDS = 0.05
TICK_NS = 10**9 // os.sysconf("SC_CLK_TCK")  # /proc's unit of CPU time

# (rows, columns) of the generated DNGs, roughly the sensor sizes of real cameras.
GENERATED = {
    "1 MP": (816, 1224),
    "6 MP": (2000, 3000),
    "24 MP": (4000, 6000),
    "50 MP": (5792, 8688),
}


def add_direct_option(parser: argparse.ArgumentParser) -> None:
    """`--direct PATH`: the bench/direct.cpp program that scripts/bench.sh builds."""
    help = "the built bench/direct.cpp program (default build/bench/direct)"
    parser.add_argument("--direct", type=pathlib.Path, default=BUILD / "direct", help=help)


class DirectProgram:
    """bench/direct.cpp serving requests over its standard input, one answer line each."""

    def __init__(self, program: pathlib.Path, files: list[pathlib.Path]):
        command = [str(program), "serve", *map(str, files)]
        pipes = {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE}
        self.process = subprocess.Popen(command, **pipes, stderr=subprocess.DEVNULL, text=True)

    def ask(self, request: str) -> list[str]:
        assert self.process.stdin and self.process.stdout
        self.process.stdin.write(request + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().split()
        if not answer or answer[0] == "error:":
            raise RuntimeError(f"direct program refused {request!r}: {' '.join(answer)}")
        return answer

    def timed(self, request: str) -> Side:
        """A side sending `request` with the repetitions in place of {reps}; the program
        answers with the nanoseconds they took."""
        return lambda reps: int(self.ask(request.format(reps=reps))[0]) / 1e9

    def close(self) -> None:
        assert self.process.stdin
        self.process.stdin.close()
        self.process.wait()


def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def single_threaded() -> None:
    """Call before NumPy is imported, when a row compares against a single-threaded program.

    NumPy's BLAS starts a thread pool at import. Any second thread makes glibc
    take its locking paths in stdio and malloc, which costs LibRaw's file
    reading up to a tenth. All on one CPU: the sides never run at once, and
    neither gains from a quieter core.
    """
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})


def cpu_ns() -> int:
    """CPU time of this process and of the children it waited for."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time_ns() + round((children.ru_utime + children.ru_stime) * 1e9)


def tree_cpu_ns() -> int:
    """cpu_ns() and the CPU time of every live descendant (readers, their sandbox and
    children, Dask workers: nobody waits for them), from /proc: each live thread's run time
    (a reader keeps its threads) and the children each waited for."""
    stats: dict[int, list[str]] = {}
    for entry in os.listdir("/proc"):
        with contextlib.suppress(OSError, ValueError):
            stats[int(entry)] = (
                pathlib.Path(f"/proc/{entry}/stat").read_text().rsplit(")")[-1].split()
            )
    total, ours = cpu_ns(), {os.getpid()}
    while grown := {pid for pid, fields in stats.items() if int(fields[1]) in ours} - ours:
        ours |= grown
        for pid in grown:
            with contextlib.suppress(OSError):
                threads = pathlib.Path(f"/proc/{pid}/task").glob("*/schedstat")
                total += sum(int(thread.read_text().split()[0]) for thread in threads)
                total += (int(stats[pid][13]) + int(stats[pid][14])) * TICK_NS
    return total


def timed(work: Callable[[], object], clock: Callable[[], int] = cpu_ns) -> Side:
    """A side running `work()` `reps` times, measured by `clock` (nanoseconds)."""

    def run(reps: int) -> float:
        start = clock()
        for _ in range(reps):
            work()
        return (clock() - start) / 1e9

    return run


def side_by_side(sides: list[Side], rounds: int, batch: float = BATCH_SECONDS) -> list[float]:
    """Median seconds per repetition of each side.

    One repetition of each warms up and sizes the batches of `batch` seconds; a
    batch of each warms up again; then the sides take turns, in an order that rotates each
    round, so drift of the machine hits all of them alike.
    """
    single = max(side(1) for side in sides)
    reps = max(1, round(batch / max(single, 1e-9)))
    for side in sides:
        side(reps)
    per_rep: list[list[float]] = [[] for _ in sides]
    for turn in range(rounds):
        for step in range(len(sides)):
            index = (turn + step) % len(sides)
            per_rep[index].append(sides[index](reps) / reps)
    return [statistics.median(times) for times in per_rep]


def sample_files(folder: pathlib.Path) -> list[pathlib.Path]:
    """The real camera samples, sorted; none when the folder is absent."""
    found = folder.iterdir() if folder.is_dir() else ()
    return sorted(p for p in found if p.is_file() and p.suffix.lower() != ".md")


@contextlib.contextmanager
def fixtures(
    samples: pathlib.Path,
) -> Iterator[tuple[list[pathlib.Path], dict[str, pathlib.Path], pathlib.Path]]:
    """The real samples in `samples`, the GENERATED DNGs by label, and the temporary
    folder that holds the latter, for the length of the block."""
    found = sample_files(samples)
    if not found:
        progress(f"no real samples in {samples}; generated DNGs only")
    with tempfile.TemporaryDirectory(prefix="zub_bench_") as folder:
        progress("writing generated DNGs")
        yield found, generated_dngs(pathlib.Path(folder)), pathlib.Path(folder)


def generated_label(label: str) -> str:
    return f"generated DNG, {label}"


def generated_dngs(folder: pathlib.Path) -> dict[str, pathlib.Path]:
    """The GENERATED DNGs (12-bit ramps), by label.

    Written by a child process, so this one's heap never held the images, and
    flushed, so that write-back does not run during the first rows."""
    subprocess.run([sys.executable, __file__, "--write-dngs", str(folder)], check=True)
    os.sync()
    return {label: _generated_path(folder, label) for label in GENERATED}


def _generated_path(folder: pathlib.Path, label: str) -> pathlib.Path:
    return folder / f"generated_{label.replace(' ', '')}.dng"


def _write_generated_dngs(folder: pathlib.Path) -> None:
    import numpy as np

    from zub_libraw_tools.dng import write_dng

    for label, (height, width) in GENERATED.items():
        rows = np.arange(height, dtype=np.uint32)[:, None]
        cols = np.arange(width, dtype=np.uint32)[None, :]
        pixels = ((rows * 7 + cols * 3) % 4096).astype(np.uint16)  # 12-bit values
        path = _generated_path(folder, label)
        write_dng(path, pixels, bits=16, white=4095, make="Zub", model=f"Bench {label}")


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.3f} ms" if seconds < 0.01 else f"{seconds * 1e3:.1f} ms"


def us(seconds: float) -> str:
    return f"{seconds * 1e6:.2f} µs"


def ns(seconds: float) -> str:
    return f"{seconds * 1e9:.0f} ns"


def duration(seconds: float) -> str:
    return us(seconds) if seconds < 1e-4 else ms(seconds)


def verdict(holds: bool) -> str:
    return "yes" if holds else "NO"


@dataclasses.dataclass
class Row:
    """One line of a benchmark table, and of the plot when `plot` is set."""

    benchmark: str
    case: str
    module: str
    reference: str
    reference_is: str
    ratio: float
    ratio_text: str
    goal_text: str = "—"
    met: str = "—"
    # Plotted under this label, with this goal line, when the label is set.
    plot: str | None = None
    goal: float | None = None

    def cells(self) -> list[str]:
        """The table's columns: every text field."""
        return [v for v in dataclasses.astuple(self)[:9] if isinstance(v, str)]


def ratio_row(
    benchmark: str,
    case: str,
    module_cost: float,
    reference_cost: float,
    reference_is: str,
    goal: float | None = None,
    plot: str | None = None,
    unit: Callable[[float], str] = duration,
    digits: int = 3,
) -> Row:
    """A row of two costs, module / reference, checked against `goal` when there is one."""
    ratio = module_cost / reference_cost
    goal_text, met = (f"≤ {goal:g}", verdict(ratio <= goal)) if goal is not None else ("—", "—")
    costs = (benchmark, case, unit(module_cost), unit(reference_cost), reference_is, ratio)
    return Row(*costs, f"{ratio:.{digits}f}", goal_text, met, plot, goal)


COLUMNS = ("benchmark", "case", "module", "reference", "reference is", "ratio", "goal", "met")


def table(columns: tuple[str, ...], rows: Iterable[Iterable[object]]) -> list[str]:
    """The lines of a Markdown table."""
    lines = ["| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    return lines + ["| " + " | ".join(map(str, row)) + " |" for row in rows]


@dataclasses.dataclass
class Section:
    """What `measure` returns: the page's text below its header, and the plot's rows,
    each {"case": str, "ratio": module cost / reference cost, "goal": float | None}."""

    text: str
    points: list[dict]

    @classmethod
    def of(cls, rows: list[Row], note: str = "") -> Section:
        """The table of `rows` under `note`, and those of them that are plotted."""
        points = [{"case": r.plot, "ratio": r.ratio, "goal": r.goal} for r in rows if r.plot]
        lines = table(COLUMNS, (row.cells() for row in rows))
        return cls((note + "\n\n" if note else "") + "\n".join(lines) + "\n", points)


def version_of(command: list[str]) -> str | None:
    """The first line a tool prints about itself, or None when it is not installed."""
    if shutil.which(command[0]) is None:
        return None
    run = subprocess.run(command, capture_output=True, text=True)
    said = (run.stdout + run.stderr).strip()
    return said.splitlines()[0].strip() if said else None


def machine() -> str:
    cpuinfo = pathlib.Path("/proc/cpuinfo").read_text().splitlines()
    meminfo = pathlib.Path("/proc/meminfo").read_text().splitlines()
    models = (line.split(":", 1)[1].strip() for line in cpuinfo if line.startswith("model name"))
    model = next(models, platform.machine())
    memory_kib = next(int(line.split()[1]) for line in meminfo if line.startswith("MemTotal"))
    import numpy as np

    from zub_libraw_tools import _native

    libraw = _native.libraw_version()  # the one the module runs on, not the system's
    return (
        f"{model}, {os.cpu_count()} logical CPUs, {memory_kib / 1024**2:.0f} GiB RAM; "
        f"{platform.platform()}; CPython {platform.python_version()}, NumPy {np.__version__}, "
        f"LibRaw {libraw} (the module's and its readers')"
    )


def commit() -> str:
    """The commit measured, for the run's name; marked when the code had local changes
    (docs/ aside, where the runs write)."""
    git = ["git", "-C", str(ROOT)]
    head = subprocess.run([*git, "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    if head.returncode != 0:
        return "no git commit"
    changes = [*git, "status", "--porcelain", "--untracked-files=no", "--", ".", ":!docs"]
    changed = subprocess.run(changes, capture_output=True, text=True).stdout.strip()
    return f"commit {head.stdout.strip()}" + " with local changes" * bool(changed)


def load() -> str:
    return " / ".join(f"{minutes:.1f}" for minutes in os.getloadavg())


def main(
    file: str,
    doc: str | None,
    measure: Callable[[argparse.Namespace], Section],
    *,
    rounds: int,
    options: Callable[[argparse.ArgumentParser], None] | None = None,
    argv: list[str] | None = None,
) -> int:
    """Runs one benchmark family and writes its page and its plot rows."""
    name = pathlib.Path(file).stem
    title = (doc or name).strip().splitlines()[0].rstrip(".")
    parser = argparse.ArgumentParser(description=doc, formatter_class=RawDescription)
    add = parser.add_argument
    add("--rounds", type=int, default=rounds, help=f"timed rounds per row (default {rounds})")
    add("--samples", type=pathlib.Path, default=SAMPLES, help="real camera samples")
    add("--output", type=pathlib.Path, default=DOCS / f"benchmarks-{name}.md", help="the page")
    add("--json", type=pathlib.Path, default=DOCS / f"benchmarks-{name}.json", help="plot rows")
    if options:
        options(parser)
    args = parser.parse_args(argv)
    started, load_before, measured = datetime.datetime.now(datetime.UTC), load(), commit()
    section = measure(args)
    ended = datetime.datetime.now(datetime.UTC)
    run = (
        f"Run {started:%Y-%m-%d %H:%M}–{ended:%H:%M} UTC of {measured}, niceness {os.nice(0)}, "
        f"load average {load_before} at the start and {load()} at the end (1 / 5 / 15 minutes; the "
        "machine is shared with other work)"
    )
    page = (
        f"# Benchmark: {title}\n\n"
        f"Written by `python bench/{name}.py`, which `bash scripts/bench.sh` runs.\n\n"
        f"{run}.\n\nMachine: {machine()}.\n\n{section.text.rstrip()}\n"
    )
    print(page)
    for path, text in (
        (args.output, page),
        (args.json, json.dumps({"title": title, "run": run, "rows": section.points}, indent=1)),
    ):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text + ("" if text.endswith("\n") else "\n"))
    progress(f"written to {args.output} and {args.json}")
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["--write-dngs"] and len(sys.argv) == 3:
        _write_generated_dngs(pathlib.Path(sys.argv[2]))
    else:
        sys.exit(f"usage: {sys.argv[0]} --write-dngs FOLDER (the benchmark files import this one)")
