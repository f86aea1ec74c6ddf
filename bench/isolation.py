"""Isolation: reading through reader processes beside reading in process, for the same work.

    python bench/isolation.py [--rounds N]

Image: open_file + unpack + the raw image as a NumPy array of a generated 24 MP DNG
(`IsolatedReader.read`), readers warm; the in-process side is the module's own buffer, the
isolated side what the reader hands over. Metadata: `read()` of a generated 1 MP DNG
without unpack, one call at a time through the shared reader of the top-level calls, and
batched through `read_many` (the marginal cost of a second batch, so its readers' start-up
cancels), beside `read(isolated=False)`. Both count CPU time (user + system) of this
process and of every process under it (readers, their sandbox, their children: from
/proc); the same with unpack. Threads: four threads reading four 24 MP files through one
reader object beside one thread reading them in turn, and as a control, pure CPU work in
four processes of a standard pool beside one; these and a reader's start-up are wall
time. Fresh processes: the first reader's start-up, from asking for it to its READY
(nothing found yet: bubblewrap's probe, the libraries to bind), and `zub-raw identify`
of the 1 MP DNG, wall. Every figure is the median of interleaved rounds, the sides
taking turns.
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import threading
import time
from concurrent.futures import ProcessPoolExecutor

import common

sys.path.insert(0, str(common.ROOT / "src"))

import numpy as np  # noqa: E402

import zub_libraw  # noqa: E402
from zub_libraw_tools import sandbox  # noqa: E402
from zub_libraw_tools.identify import read, read_many  # noqa: E402
from zub_libraw_tools.reader import IsolatedReader  # noqa: E402

IMAGE_GOAL = 1.08  # isolated / in-process CPU
METADATA_GOAL = 0.15e-3  # seconds of CPU more per file, one read() at a time
MAP_GOAL = 0.05e-3  # the same batched
THREADS_GOAL = 1.8  # speed-up of four threads over one
START_GOAL = 1.2  # a reader's start-up confined / unconfined
FIRST_START_GOAL = 20e-3  # seconds, wall: a fresh process's first reader, asked to READY
IDENTIFY_GOAL = 0.2  # seconds, wall: `zub-raw identify FILE`
THREADS = 4
METADATA_BATCH = 200  # files per timed batch of the metadata rows
# Files of read_many's batch: its readers' start-up cancels, and varies less than they cost.
MAP_BATCH = 1000


def first_reply(switch: str, first: bytes) -> common.Side:
    """A reader object's start-up: from its creation to its first reply (the records of
    `first`), one reader, with the readers' sandbox as ZUB_READER_SANDBOX says."""

    def run(reps: int) -> float:
        os.environ[sandbox.SWITCH] = switch
        try:
            start = time.perf_counter()
            for _ in range(reps):
                with IsolatedReader(processes=1) as reader:
                    reader.read(first)
            return time.perf_counter() - start
        finally:
            del os.environ[sandbox.SWITCH]

    return run


# In a fresh process: seconds from asking the pool for a reader to its READY.
FIRST_START = """
import time
from zub_libraw_tools.reader import IsolatedReader
with IsolatedReader(processes=1) as reader:
    start = time.perf_counter()
    reader._release(reader._acquire(1, for_map=False))
    print(time.perf_counter() - start)
"""


def fresh(rounds: int, small: bytes) -> tuple[float, float]:
    """Medians of a fresh process's first reader start-up and of `zub-raw identify`, wall."""
    environment = {**os.environ, "PYTHONPATH": str(common.ROOT / "src")}
    identify = [sys.executable, "-m", "zub_libraw_tools", "identify", os.fsdecode(small)]
    starts, identifies = [], []
    for _ in range(rounds):
        run = subprocess.run(
            [sys.executable, "-c", FIRST_START], env=environment, capture_output=True, check=True
        )
        starts.append(float(run.stdout))
        begun = time.perf_counter()
        subprocess.run(identify, env=environment, stdout=subprocess.DEVNULL, check=True)
        identifies.append(time.perf_counter() - begun)
    return statistics.median(starts), statistics.median(identifies)


def cpu_side(work) -> common.Side:
    """`work`'s CPU time in this process and in its readers (live descendants)."""
    return common.timed(work, common.tree_cpu_ns)


def wall_side(work) -> common.Side:
    return common.timed(work, time.perf_counter_ns)


def batched(path: bytes, count: int) -> common.Side:
    """`read_many` of `count` more files than a batch of `count`: CPU of every process."""

    def run(reps: int) -> float:
        total = 0
        for _ in range(reps):
            for files, sign in ((2 * count, 1), (count, -1)):
                start = common.tree_cpu_ns()
                for _, result in read_many([path] * files, jobs=1, unpack=False):
                    assert not isinstance(result, Exception), result
                total += sign * (common.tree_cpu_ns() - start)
        return total / 1e9

    return run


def in_process_image(path: bytes) -> np.ndarray:
    processor = zub_libraw.LibRaw()
    assert processor.open_file(path) == 0 and processor.unpack() == 0
    return np.asarray(processor.imgdata.rawdata)


def interleaved(sides: list[common.Side], rounds: int) -> list[float]:
    """Median seconds of one repetition of each side, one repetition per turn."""
    for side in sides:
        side(1)  # warm: readers started, file in the page cache
    per_side: list[list[float]] = [[] for _ in sides]
    for turn in range(rounds):
        for step in range(len(sides)):
            index = (step + turn) % len(sides)
            per_side[index].append(sides[index](1))
    return [statistics.median(times) for times in per_side]


def spin(count: int) -> int:
    """Pure CPU work for the control row."""
    total = 0
    for number in range(count):
        total += number
    return total


SPIN = 2_000_000


def in_threads(work, items: list) -> None:
    threads = [threading.Thread(target=work, args=(item,)) for item in items]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def measure(args) -> common.Section:
    rounds = args.rounds
    with common.fixtures(args.samples) as (_, generated, folder):
        big = os.fsencode(generated["24 MP"])
        small = os.fsencode(generated["1 MP"])
        copies = []
        for number in range(THREADS):  # four files, so no read shares another's cache lines
            copy = folder / f"copy{number}.dng"
            copy.write_bytes(generated["24 MP"].read_bytes())
            copies.append(os.fsencode(copy))
        with IsolatedReader(processes=THREADS) as reader:
            common.progress("image rows")
            isolated, in_process = interleaved(
                [
                    cpu_side(lambda: reader.read(big, unpack=True, image=True).image),
                    cpu_side(lambda: in_process_image(big)),
                ],
                rounds,
            )
            common.progress("metadata rows")
            batch = range(METADATA_BATCH)
            sides = [
                cpu_side(lambda: [read(small, unpack=False) for _ in batch]),
                batched(small, MAP_BATCH),
                cpu_side(lambda: [read(small, isolated=False, unpack=False) for _ in batch]),
                cpu_side(lambda: [read(small) for _ in batch]),
                cpu_side(lambda: [read(small, isolated=False) for _ in batch]),
            ]
            files = (METADATA_BATCH, MAP_BATCH, *[METADATA_BATCH] * 3)
            one_by_one, mapped, local, unpacked, local_unpacked = (
                seconds / count
                for seconds, count in zip(interleaved(sides, rounds), files, strict=True)
            )
            common.progress("thread rows")

            def read_image(path: bytes) -> None:
                reader.read(path, unpack=True, image=True)

            in_threads(read_image, copies)  # every reader started

            threaded, single = interleaved(
                [
                    wall_side(lambda: in_threads(read_image, copies)),
                    wall_side(lambda: [read_image(path) for path in copies]),
                ],
                rounds,
            )
            common.progress("control row")
            with ProcessPoolExecutor(THREADS) as pool:
                list(pool.map(spin, [1] * THREADS))
                spread, serial = interleaved(
                    [
                        wall_side(lambda: list(pool.map(spin, [SPIN] * THREADS))),
                        wall_side(lambda: [spin(SPIN) for _ in range(THREADS)]),
                    ],
                    rounds,
                )
        common.progress("start-up row")
        confined, open_ = interleaved([first_reply("", small), first_reply("off", small)], rounds)
        common.progress("fresh-process rows")
        first_start, identify = fresh(rounds, small)
    image_case = "generated 24 MP DNG: open_file + unpack + raw array, readers warm, CPU"
    rows = [
        common.ratio_row(
            "isolation",
            image_case,
            isolated,
            in_process,
            "in process",
            IMAGE_GOAL,
            plot="isolated read, 24 MP DNG with image",
        ),
        metadata_row("read(unpack=False), one call at a time", one_by_one, local, METADATA_GOAL),
        metadata_row(
            "read(unpack=True), one call at a time", unpacked, local_unpacked, METADATA_GOAL
        ),
        metadata_row("read_many(unpack=False), batched", mapped, local, MAP_GOAL),
        threads_row(threaded, single),
        common.ratio_row(
            "isolation",
            f"a reader's start-up to its first reply, confined ({sandbox.current()}), wall",
            confined,
            open_,
            "unconfined",
            START_GOAL,
        ),
        common.ratio_row(
            "isolation",
            "a fresh process's first reader: asked for to READY, wall (against the goal)",
            first_start,
            FIRST_START_GOAL,
            "goal",
            1.0,
        ),
        common.ratio_row(
            "isolation",
            "`zub-raw identify` of the 1 MP DNG in a fresh process, wall (against the goal)",
            identify,
            IDENTIFY_GOAL,
            "goal",
            1.0,
        ),
        common.Row(
            "isolation",
            f"control: pure CPU work in {THREADS} processes vs 1 (ProcessPoolExecutor), wall",
            common.duration(spread),
            common.duration(serial),
            "1 process",
            spread / serial,
            f"{spread / serial:.3f} (×{serial / spread:.2f} faster)",
        ),
    ]
    cores = len(os.sched_getaffinity(0))
    note = (
        f"Medians of {rounds} interleaved rounds; {cores} cores. The image and metadata rows "
        "count the CPU of this process and of every process under it (from /proc); the "
        "metadata rows per file, against read(isolated=False); their goal is a difference, "
        "not a ratio. The control "
        "row shows how much parallelism the machine gave during the run, without any reader."
    )
    return common.Section.of(rows, note)


def metadata_row(how: str, isolated: float, local: float, goal: float) -> common.Row:
    extra = isolated - local
    return common.Row(
        "isolation",
        f"generated 1 MP DNG, {how}, CPU per file",
        common.duration(isolated),
        common.duration(local),
        "in process",
        isolated / local,
        f"{isolated / local:.2f} (+{extra * 1e3:.3f} ms)",
        f"≤ +{goal * 1e3:g} ms",
        common.verdict(extra <= goal),
    )


def threads_row(threaded: float, single: float) -> common.Row:
    speedup = single / threaded
    return common.Row(
        "isolation",
        f"{THREADS} generated 24 MP DNGs read with image: {THREADS} threads vs 1, wall",
        common.duration(threaded),
        common.duration(single),
        "1 thread",
        threaded / single,
        f"{threaded / single:.3f} (×{speedup:.2f} faster)",
        f"≥ ×{THREADS_GOAL:g}",
        common.verdict(speedup >= THREADS_GOAL),
    )


if __name__ == "__main__":
    sys.exit(common.main(__file__, __doc__, measure, rounds=21))
