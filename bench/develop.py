"""Develop: `develop()` beside dcraw_emu and a direct LibRaw loop, on a generated 24 MP DNG.

    python bench/develop.py [--direct PATH/TO/direct] [--rounds N]

Every side develops the same file with the same options: 16 bits, as-shot white
balance, AHD or linear demosaic (`dcraw_emu -T -6 -w -q 3|0`). Times are CPU time
(user + system), median of the rounds after a warm-up, taken in turns, on one CPU
(OMP_NUM_THREADS=1 for dcraw_emu, whose LibRaw is built with OpenMP):

- develop() in this process, and through the warm reader the top-level calls share (the
  CPU of every process under this one counted, from /proc: the reader, its sandbox, its
  children), against dcraw_emu's whole process, which also writes a TIFF;
- develop() through that reader against develop() in process;
- develop() into an array against bench/direct.cpp's loop of open_file, unpack,
  dcraw_process and copy_mem_image into a fresh buffer;
- the command's own start-up (`zub-raw develop` of a 24 x 24 DNG: interpreter, imports,
  reader start), and the PNG compression of the 8-bit picture, each on its own row.
"""

from __future__ import annotations

import functools
import os
import pathlib
import subprocess
import sys
import tempfile

import common

common.single_threaded()
os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, str(common.ROOT / "src"))

from zub_libraw_tools import pictures  # noqa: E402
from zub_libraw_tools.developing import DevelopOptions, develop  # noqa: E402
from zub_libraw_tools.dng import write_dng  # noqa: E402

SIZE = (4000, 6000)  # 24 MP
DCRAW_EMU_RATIO = 1.05
DIRECT_RATIO = 1.03
READER_RATIO = 1.03  # through the reader / in process
DEMOSAICS = {"ahd": 3, "linear": 0}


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


def run(command: list[str]) -> None:
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def in_process(path: bytes, options: DevelopOptions) -> common.Side:
    return common.timed(functools.partial(develop, path, options, isolated=False))


def through_reader(path: bytes, options: DevelopOptions) -> common.Side:
    """develop() as a program calls it: in the shared reader, which stays warm from call to
    call; the CPU of this process and of every process under it."""
    call = functools.partial(develop, path, options, timeout=None)
    return common.timed(call, common.tree_cpu_ns)


def direct_develop(direct: common.DirectProgram, quality: int) -> common.Side:
    def side(reps: int) -> float:
        ns, code, _ = direct.ask(f"develop 0 {reps} {quality}")
        if code != "0":
            raise RuntimeError(f"the direct program's develop returned {code}")
        return int(ns) / 1e9

    return side


def measure(args) -> common.Section:
    rows = []
    with tempfile.TemporaryDirectory(prefix="zub_bench_develop_") as name:
        folder = pathlib.Path(name)
        source = fixture(folder)
        path = os.fsencode(source)
        direct = common.DirectProgram(args.direct, [source])
        for demosaic, quality in DEMOSAICS.items():
            common.progress(f"develop: {demosaic}")
            options = DevelopOptions(demosaic=demosaic, bits=16)
            develop(path, options, timeout=None)  # the shared reader started, warm
            dcraw_emu = ["dcraw_emu", "-T", "-6", "-w", "-q", str(quality)]
            dcraw_emu += ["-Z", str(folder / "dcraw.tiff"), str(source)]
            here, warm_reader, theirs = common.side_by_side(
                [
                    in_process(path, options),
                    through_reader(path, options),
                    common.timed(functools.partial(run, dcraw_emu)),
                ],
                args.rounds,
            )
            ours, loop = common.side_by_side(
                [in_process(path, options), direct_develop(direct, quality)], args.rounds
            )
            case = f"24 MP DNG, {demosaic}, 16 bits"
            rows += [
                common.ratio_row(
                    "develop() in process",
                    case,
                    here,
                    theirs,
                    f"`dcraw_emu -T -6 -w -q {quality}`",
                    DCRAW_EMU_RATIO,
                    f"develop() in process, {demosaic}",
                    unit=seconds,
                ),
                common.ratio_row(
                    "develop() in a warm reader",
                    case,
                    warm_reader,
                    theirs,
                    f"`dcraw_emu -T -6 -w -q {quality}`",
                    DCRAW_EMU_RATIO,
                    f"develop() in a warm reader, {demosaic}",
                    unit=seconds,
                ),
                common.ratio_row(
                    "develop() through the reader",
                    case,
                    warm_reader,
                    here,
                    "develop() in process",
                    READER_RATIO,
                    unit=seconds,
                ),
                common.ratio_row(
                    "develop() into an array",
                    case,
                    ours,
                    loop,
                    "direct dcraw_process + copy_mem_image",
                    DIRECT_RATIO,
                    f"develop() into an array, {demosaic}",
                    unit=seconds,
                ),
            ]
        eight = develop(path, DevelopOptions(), isolated=False)
        direct.close()
        rows.append(startup_row(folder, args.rounds))
        (png,) = common.side_by_side(
            [common.timed(lambda: pictures.encoded(eight, pictures.PNG))], args.rounds
        )
        rows.append(plain_row("PNG compression", "24 MP, 8 bits", png))
    note = (
        "CPU time (user + system), median of "
        f"{args.rounds} rounds after a warm-up, taken in turns, on one CPU. dcraw_emu runs "
        "in its own process (start-up and its TIFF included); the warm reader's rows add the CPU "
        "of every process under this one (the reader, its sandbox and their children, from "
        "/proc) to this one's. The start-up row is `zub-raw develop` of a "
        "24 x 24 DNG (the interpreter, the imports, the reader's start), the PNG row the "
        "8-bit picture's compression alone."
    )
    return common.Section.of(rows, note)


def startup_row(folder: pathlib.Path, rounds: int) -> common.Row:
    tiny = write_dng(folder / "tiny.dng", np.full((24, 24), 1000))
    command = [sys.executable, "-m", "zub_libraw_tools", "develop", str(tiny)]
    command += ["-o", str(folder / "tiny.png")]
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [str(common.ROOT / "src"), os.environ.get("PYTHONPATH", "")]
    )
    (start,) = common.side_by_side([common.timed(functools.partial(run, command))], rounds)
    return plain_row("command start-up", "zub-raw develop, 24 x 24 DNG", start)


def plain_row(benchmark: str, case: str, cost: float) -> common.Row:
    """A row of a cost alone: no reference, no goal."""
    return common.Row(benchmark, case, seconds(cost), "—", "—", float("nan"), "—")


if __name__ == "__main__":
    sys.exit(common.main(__file__, __doc__, measure, rounds=5, options=common.add_direct_option))
