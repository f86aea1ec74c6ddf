"""Benchmarks of zub_libraw against direct LibRaw calls and against what a user would pick instead.

    python bench/run.py --direct PATH/TO/direct [--rounds N] [--output docs/benchmarks.md]
                        [--json build/bench/run.json]

The overhead of the binding is counted in instructions (valgrind's callgrind),
which no other load on the machine changes. Everything else is timed: both
sides of every row run in the same run, alternating round by round; each
figure is the median over the rounds after a warm-up. Times are CPU time
(user + system) of the measuring process and of the child processes it waited
for, so that other load on a shared machine counts on neither side. Every
ratio is module cost / reference cost. `scripts/bench.sh` builds `direct`,
runs this and draws the plot from the JSON rows (bench/plot.py).
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import dataclasses
import datetime
import functools
import json
import logging
import os
import pathlib
import platform
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit

# NumPy's BLAS starts a thread pool at import. Any second thread makes glibc
# take its locking paths in stdio and malloc, which costs LibRaw's file reading
# up to a tenth; the direct program is single-threaded, so this process must be too.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import zub_libraw  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "examples"))
from sample_dng import write_dng  # noqa: E402

SUCCESS = int(zub_libraw.LibRaw_errors.LIBRAW_SUCCESS)

# (rows, columns) of the generated DNGs, roughly the sensor sizes of real cameras.
GENERATED = {
    "1 MP": (816, 1224),
    "6 MP": (2000, 3000),
    "24 MP": (4000, 6000),
    "50 MP": (5792, 8688),
}
DECODED_GENERATED = ("6 MP", "24 MP", "50 MP")
ZERO_COPY_SIZES = ("1 MP", "50 MP")

# Samples whose decode time depends on the process rather than on the file.
UNSTABLE = {
    "sony_slt_a55_truncated.arw": "cut short, so LibRaw decodes stale heap memory: its time "
    "follows what the process did before, not the binding",
}

# Files whose decode is counted in instructions, and whose CPU-time row is plotted beside it.
COUNTED_GENERATED = "6 MP"
COUNTED_SAMPLE = "canon_eos_550d_magiclantern.dng"
# Files decoded by dcraw beside the module; the generated DNG tifffile reads.
DCRAW_SAMPLES = ("canon_eos_550d_magiclantern.dng", "canon_powershot_g2.crw")
TIFFFILE_GENERATED = "24 MP"

# Goals the benchmarks check.
DECODE_RATIO = 1.02
INSTRUCTION_RATIO = 1.01
PEER_RATIO = 1.0  # no slower than what a user would pick instead
EXPORT_SIZE_RATIO = 1.5
EXPORT_MAX_US = 5.0
EXPORT_MAX_MIB = 1.0

# Seconds one timed batch should last; short batches drown in timer noise.
BATCH_SECONDS = 0.05
DECODE_BATCH_SECONDS = 0.1


def progress(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def side_by_side(sides, rounds: int, batch_seconds: float = BATCH_SECONDS) -> list[float]:
    """Median seconds per repetition of each side.

    Every side is a function running its work `reps` times and returning the
    seconds it took. One repetition of each warms up and sizes the batches; a
    batch of each warms up again; then the sides take turns, in an order that
    rotates each round, so drift of the machine hits all of them alike.
    """
    single = max(side(1) for side in sides)
    reps = max(1, round(batch_seconds / max(single, 1e-9)))
    for side in sides:
        side(reps)
    per_rep = [[] for _ in sides]
    for turn in range(rounds):
        order = list(range(len(sides)))
        order = order[turn % len(order) :] + order[: turn % len(order)]
        for index in order:
            per_rep[index].append(sides[index](reps) / reps)
    return [statistics.median(times) for times in per_rep]


@contextlib.contextmanager
def quiet_stderr():
    """LibRaw reports data errors on stderr, once per unpack; keep them off the table."""
    sys.stderr.flush()
    saved = os.dup(2)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


class Direct:
    """The C++ program, serving timing requests over its standard input."""

    def __init__(self, program: pathlib.Path, files: list[pathlib.Path]):
        self.process = subprocess.Popen(
            [str(program), "serve", *map(str, files)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            text=True,
        )

    def ask(self, request: str) -> list[str]:
        self.process.stdin.write(request + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().split()
        if not answer or answer[0] == "error:":
            raise RuntimeError(f"direct program refused {request!r}: {' '.join(answer)}")
        return answer

    def decode(self, index: int):
        def run(reps: int) -> float:
            return int(self.ask(f"decode {index} {reps}")[0]) / 1e9

        return run

    def codes(self, index: int) -> tuple[int, int]:
        _, opened, unpacked = self.ask(f"decode {index} 1")
        return int(opened), int(unpacked)

    def scan(self, count: int):
        def run(reps: int) -> float:
            return int(self.ask(f"scan {reps} {count}")[0]) / 1e9

        return run

    def close(self) -> None:
        self.process.stdin.close()
        self.process.wait()


def cpu_ns() -> int:
    """CPU time of this process and of the children it waited for, such as dcraw and exiftool."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return time.process_time_ns() + round((children.ru_utime + children.ru_stime) * 1e9)


def timed(work):
    """A side running `work()` `reps` times."""

    def run(reps: int) -> float:
        start = cpu_ns()
        for _ in range(reps):
            work()
        return (cpu_ns() - start) / 1e9

    return run


def module_decode(processor: zub_libraw.LibRaw, name: str):
    def run(reps: int) -> float:
        with quiet_stderr():
            start = time.process_time_ns()
            for _ in range(reps):
                if processor.open_file(name) == SUCCESS:
                    processor.unpack()
            return (time.process_time_ns() - start) / 1e9

    return run


def module_mosaic(processor: zub_libraw.LibRaw, name: str) -> np.ndarray:
    """The visible mosaic as NumPy sees it after open_file + unpack: a view, no copy."""
    if processor.open_file(name) != SUCCESS or processor.unpack() != SUCCESS:
        raise RuntimeError(f"LibRaw cannot decode {name}")
    sizes = processor.imgdata.sizes
    raw = np.asarray(processor.imgdata.rawdata)
    return raw[
        sizes.top_margin : sizes.top_margin + sizes.height,
        sizes.left_margin : sizes.left_margin + sizes.width,
    ]


def read_identifying_records(data) -> float:
    """The records examples/identify.py prints after open_file, as the C++ side reads them."""
    idata, sizes, color, other = data.idata, data.sizes, data.color, data.other
    total = (
        len(idata.make)
        + len(idata.model)
        + len(idata.normalized_make)
        + len(idata.normalized_model)
        + len(idata.software)
        + len(idata.cdesc)
        + idata.filters
    )
    total += (
        sizes.raw_width
        + sizes.raw_height
        + sizes.width
        + sizes.height
        + sizes.left_margin
        + sizes.top_margin
        + sizes.iwidth
        + sizes.iheight
        + sizes.pixel_aspect
        + sizes.flip
    )
    cam_mul = color.cam_mul
    total += float(cam_mul[0]) + float(cam_mul[3]) + color.black + color.maximum
    total += other.iso_speed + other.shutter + other.aperture + other.focal_len
    try:
        total += len(other.timestamp)
    except ValueError:
        pass
    return total + len(other.artist) + len(other.desc)


def module_scan(processor: zub_libraw.LibRaw, names: list[str]):
    def run(reps: int) -> float:
        start = time.process_time_ns()
        for _ in range(reps):
            for name in names:
                if processor.open_file(name) == SUCCESS:
                    read_identifying_records(processor.imgdata)
        return (time.process_time_ns() - start) / 1e9

    return run


def timed_statement(statement: str, namespace: dict, unrolled: int = 1):
    """A side running `statement` `unrolled` times per repetition, in a compiled loop."""
    timer = timeit.Timer(
        ";".join([statement] * unrolled), timer=time.process_time, globals=namespace
    )
    return lambda reps: timer.timeit(reps) / unrolled


def generated_label(label: str) -> str:
    return f"generated DNG, {label}"


def generated_path(folder: pathlib.Path, label: str) -> pathlib.Path:
    return folder / f"generated_{label.replace(' ', '')}.dng"


def write_generated_dngs(folder: pathlib.Path) -> None:
    for label, (height, width) in GENERATED.items():
        rows = np.arange(height, dtype=np.uint32)[:, None]
        cols = np.arange(width, dtype=np.uint32)[None, :]
        pixels = ((rows * 7 + cols * 3) % 4096).astype(np.uint16)  # 12-bit values
        write_dng(
            generated_path(folder, label),
            pixels,
            bits=16,
            white=4095,
            make="Zub",
            model=f"Bench {label}",
        )


def generate_dngs(folder: pathlib.Path) -> dict[str, pathlib.Path]:
    """Written by a child process, so this one's heap never held the images, and
    flushed, so that write-back does not run during the first rows."""
    subprocess.run([sys.executable, __file__, "--write-dngs", str(folder)], check=True)
    os.sync()
    return {label: generated_path(folder, label) for label in GENERATED}


def sample_files(folder: pathlib.Path) -> list[pathlib.Path]:
    if not folder.is_dir():
        return []
    return sorted(p for p in folder.iterdir() if p.is_file() and p.suffix.lower() != ".md")


@dataclasses.dataclass
class Row:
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
        return [
            self.benchmark,
            self.case,
            self.module,
            self.reference,
            self.reference_is,
            self.ratio_text,
            self.goal_text,
            self.met,
        ]


def ratio_row(
    benchmark: str,
    case: str,
    module_s: float,
    reference_s: float,
    reference_is: str,
    goal: float | None = None,
    plot: str | None = None,
    unit=None,
    digits: int = 3,
) -> Row:
    """A row of two costs, module / reference, checked against `goal` when there is one."""
    unit = unit or duration
    ratio = module_s / reference_s
    goal_text, met = (f"≤ {goal:g}", verdict(ratio <= goal)) if goal is not None else ("—", "—")
    return Row(
        benchmark,
        case,
        unit(module_s),
        unit(reference_s),
        reference_is,
        ratio,
        f"{ratio:.{digits}f}",
        goal_text,
        met,
        plot,
        goal,
    )


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.3f} ms" if seconds < 0.01 else f"{seconds * 1e3:.1f} ms"


def duration(seconds: float) -> str:
    return us(seconds) if seconds < 1e-4 else ms(seconds)


def us(seconds: float) -> str:
    return f"{seconds * 1e6:.2f} µs"


def ns(seconds: float) -> str:
    return f"{seconds * 1e9:.0f} ns"


def mib(kib: float) -> str:
    return f"{kib / 1024:.1f} MiB"


def verdict(holds: bool) -> str:
    return "yes" if holds else "NO"


def thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


def decode_rows(
    direct: Direct,
    files: list[pathlib.Path],
    labels: list[str],
    plotted: dict[pathlib.Path, str],
    rounds: int,
) -> list[Row]:
    if thread_count() != 1:
        progress(
            f"warning: {thread_count()} threads in this process; "
            "the module side pays glibc's locking"
        )
    rows = []
    for index, (path, label) in enumerate(zip(files, labels, strict=True)):
        progress(f"decode: {label}")
        opened, unpacked = direct.codes(index)
        processor = zub_libraw.LibRaw()
        direct_s, module_s = side_by_side(
            [direct.decode(index), module_decode(processor, str(path))],
            rounds,
            DECODE_BATCH_SECONDS,
        )
        case = f"{label} (open {opened}" + (f", unpack {unpacked})" if opened == SUCCESS else ")")
        if path.name in UNSTABLE:
            case += f"; {UNSTABLE[path.name]}"
        rows.append(
            ratio_row(
                "open_file + unpack",
                case,
                module_s,
                direct_s,
                "direct LibRaw",
                DECODE_RATIO if path.exists() else None,
                f"CPU time, open + unpack: {plotted[path]}" if path in plotted else None,
            )
        )
    return rows


def zero_copy_rows(paths: dict[str, pathlib.Path], rounds: int) -> list[Row]:
    progress("zero-copy export")
    small, large = ZERO_COPY_SIZES
    namespaces = {}
    for label in ZERO_COPY_SIZES:
        processor = zub_libraw.LibRaw()
        if processor.open_file(str(paths[label])) != SUCCESS or processor.unpack() != SUCCESS:
            raise RuntimeError(f"LibRaw cannot decode the generated {label} DNG")
        namespaces[label] = {"rawdata": processor.imgdata.rawdata, "asarray": np.asarray}
    rows = []
    for statement in ("asarray(rawdata)", "memoryview(rawdata)"):
        small_s, large_s = side_by_side(
            [timed_statement(statement, namespaces[label]) for label in (small, large)], rounds
        )
        ratio = large_s / small_s
        holds = ratio <= EXPORT_SIZE_RATIO and max(small_s, large_s) * 1e6 <= EXPORT_MAX_US
        rows.append(
            Row(
                "export raw image",
                f"`{statement}`, {large} vs {small}",
                us(large_s),
                us(small_s),
                f"same on {small}",
                ratio,
                f"{ratio:.2f}",
                f"≤ {EXPORT_SIZE_RATIO}, ≤ {EXPORT_MAX_US:g} µs",
                verdict(holds),
                f"export `{statement}`, {large} / {small}",
                EXPORT_SIZE_RATIO,
            )
        )
    return rows


def status_kib(key: str) -> int:
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(key + ":"))


def current_rss_kib() -> int:
    return status_kib("VmRSS")


def peak_rss_kib() -> int:
    """VmHWM, not ru_maxrss: the latter carries the parent's peak across exec."""
    return status_kib("VmHWM")


def memory_child(path: str) -> None:
    """Runs in a fresh interpreter: resident memory around open, unpack and export."""
    before = peak_rss_kib()
    processor = zub_libraw.LibRaw()
    if processor.open_file(path) != SUCCESS or processor.unpack() != SUCCESS:
        raise RuntimeError(f"LibRaw cannot decode {path}")
    unpacked = current_rss_kib()
    rawdata = processor.imgdata.rawdata
    exports = (np.asarray(rawdata), memoryview(rawdata))
    exported, peak = current_rss_kib(), peak_rss_kib()
    image_bytes = rawdata.sizes.raw_height * rawdata.sizes.raw_width * 2
    if any(export.nbytes != image_bytes for export in exports):
        raise RuntimeError("an export does not cover the whole raw image")
    print(
        json.dumps(
            dict(
                image_kib=image_bytes / 1024,
                peak_growth=peak - before,
                export_growth=exported - unpacked,
            )
        )
    )


def memory_rows(program: pathlib.Path, paths: dict[str, pathlib.Path]) -> list[Row]:
    rows = []
    for label in ZERO_COPY_SIZES:
        progress(f"memory: {label}")
        path = str(paths[label])
        child = subprocess.run(
            [sys.executable, __file__, "--memory-child", path],
            check=True,
            capture_output=True,
            text=True,
        )
        module = json.loads(child.stdout)
        before, after_unpack, unpacked = map(
            int,
            subprocess.run(
                [str(program), "rss", path], check=True, capture_output=True, text=True
            ).stdout.split(),
        )
        if unpacked != SUCCESS:
            raise RuntimeError(f"the direct program cannot decode {path}")
        direct_growth = after_unpack - before
        image = module["image_kib"]
        rows.append(
            ratio_row(
                "peak RSS",
                f"open + unpack + export, {label} (raw image {mib(image)})",
                module["peak_growth"],
                direct_growth,
                "direct open + unpack",
                unit=mib,
                digits=2,
            )
        )
        export_ratio = module["export_growth"] / image
        rows.append(
            Row(
                "RSS added by export",
                f"asarray + memoryview held, {label}",
                mib(module["export_growth"]),
                mib(image),
                "raw image size",
                export_ratio,
                f"{export_ratio:.4f}",
                f"≤ {EXPORT_MAX_MIB:g} MiB",
                verdict(module["export_growth"] / 1024 <= EXPORT_MAX_MIB),
            )
        )
    return rows


IMPORT_CHILD = """
import sys, time
start = time.process_time_ns()
import {module}
print(time.process_time_ns() - start, 'numpy' in sys.modules)
"""


def import_rows(rounds: int) -> list[Row]:
    progress("import")
    results = {"zub_libraw": [], "numpy": []}
    numpy_pulled_in = False
    for turn in range(rounds + 1):
        for module in ("zub_libraw", "numpy") if turn % 2 == 0 else ("numpy", "zub_libraw"):
            child = subprocess.run(
                [sys.executable, "-c", IMPORT_CHILD.format(module=module)],
                check=True,
                capture_output=True,
                text=True,
                cwd=tempfile.gettempdir(),
            )
            elapsed, numpy_loaded = child.stdout.split()
            if turn:  # the first turn only warms the file cache
                results[module].append(int(elapsed) / 1e9)
            if module == "zub_libraw":
                numpy_pulled_in |= numpy_loaded == "True"
    module_s, numpy_s = (statistics.median(results[name]) for name in ("zub_libraw", "numpy"))
    ratio = module_s / numpy_s
    return [
        Row(
            "import",
            "`import zub_libraw` in a fresh interpreter",
            ms(module_s),
            ms(numpy_s),
            "`import numpy`",
            ratio,
            f"{ratio:.2f}",
            "NumPy not imported",
            verdict(not numpy_pulled_in) + (" (NumPy imported!)" if numpy_pulled_in else ""),
        )
    ]


class Sizes(ctypes.Structure):
    _fields_ = [("raw_height", ctypes.c_ushort)]


class MainParameters(ctypes.Structure):
    _fields_ = [("make", ctypes.c_char * 64)]


class ColorData(ctypes.Structure):
    _fields_ = [("cam_mul", ctypes.c_float * 4)]


class Data(ctypes.Structure):
    _fields_ = [("sizes", Sizes)]


class Plain:
    pass


def property_rows(path: pathlib.Path, rounds: int) -> list[Row]:
    progress("property reads")
    processor = zub_libraw.LibRaw()
    if processor.open_file(str(path)) != SUCCESS:
        raise RuntimeError(f"LibRaw cannot open {path}")
    data = processor.imgdata
    reference_sizes, reference_make, reference_color = Sizes(), MainParameters(), ColorData()
    reference_sizes.raw_height = data.sizes.raw_height
    reference_make.make = data.idata.make.encode()
    reference_color.cam_mul[:] = list(data.color.cam_mul)
    reference_data = Data(sizes=reference_sizes)
    plain = Plain()
    plain.raw_height, plain.make, plain.cam_mul, plain.sizes = (
        data.sizes.raw_height,
        data.idata.make,
        data.color.cam_mul,
        Plain(),
    )
    namespace = dict(
        sizes=data.sizes,
        idata=data.idata,
        color=data.color,
        data=data,
        plain=plain,
        c_sizes=reference_sizes,
        c_make=reference_make,
        c_color=reference_color,
        c_data=reference_data,
    )
    kinds = [
        ("scalar", "uint16", "sizes.raw_height", "c_sizes.raw_height", "plain.raw_height"),
        ("text", "char[64]", "idata.make", "c_make.make", "plain.make"),
        ("array", "float[4]", "color.cam_mul", "c_color.cam_mul", "plain.cam_mul"),
        ("record", "libraw_image_sizes_t", "data.sizes", "c_data.sizes", "plain.sizes"),
    ]
    rows = []
    for kind, field_type, module, c_reference, plain_reference in kinds:
        module_s, ctypes_s, plain_s = side_by_side(
            [
                timed_statement(statement, namespace, unrolled=10)
                for statement in (module, c_reference, plain_reference)
            ],
            rounds,
        )
        for reference_s, reference_is in (
            (ctypes_s, "`ctypes.Structure` field"),
            (plain_s, "plain attribute"),
        ):
            ratio = module_s / reference_s
            rows.append(
                Row(
                    "property read",
                    f"{kind} `{module}` ({field_type})",
                    ns(module_s),
                    ns(reference_s),
                    reference_is,
                    ratio,
                    f"{ratio:.1f}",
                )
            )
    return rows


def scan_rows(direct: Direct, files: list[pathlib.Path], rounds: int) -> list[Row]:
    progress("metadata scan")
    processor = zub_libraw.LibRaw()
    direct_s, module_s = side_by_side(
        [direct.scan(len(files)), module_scan(processor, [str(p) for p in files])], rounds
    )
    return [
        ratio_row(
            "metadata scan",
            f"open_file + identifying records, per file of {len(files)}",
            module_s / len(files),
            direct_s / len(files),
            "direct LibRaw",
        )
    ]


MODULE_ONCE = """
import sys
import zub_libraw
processor = zub_libraw.LibRaw()
for name in sys.argv[1:]:
    if processor.open_file(name) == zub_libraw.LibRaw_errors.LIBRAW_SUCCESS:
        processor.unpack()
"""


def instructions(command: list[str]) -> int:
    """Instructions the whole command executes, counted by callgrind."""
    with tempfile.TemporaryDirectory(prefix="zub_callgrind_") as folder:
        log = pathlib.Path(folder) / "callgrind.log"
        subprocess.run(
            [
                "valgrind",
                "--tool=callgrind",
                "--callgrind-out-file=/dev/null",
                f"--log-file={log}",
                *command,
            ],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env={**os.environ, "PYTHONHASHSEED": "0"},
        )
        counted = re.search(r"Collected : (\d+)", log.read_text())
    if counted is None:
        raise RuntimeError(f"callgrind counted nothing for {command}")
    return int(counted.group(1))


def count_text(instructions: float) -> str:
    return f"{instructions / 1e6:,.2f} M instructions"


def instruction_rows(program: pathlib.Path, files: dict[str, pathlib.Path]) -> list[Row]:
    """open_file + unpack of each file, less the same process started without it."""
    if shutil.which("valgrind") is None:
        progress("no valgrind: no instruction counts")
        return []
    rows = []
    for label, path in files.items():
        progress(f"instructions: {label}")
        sides = {}
        for side, command in (
            ("module", [sys.executable, "-c", MODULE_ONCE]),
            ("direct", [str(program), "once"]),
        ):
            sides[side] = instructions([*command, str(path)]) - instructions(command)
        rows.append(
            ratio_row(
                "open_file + unpack, instructions",
                f"{label}, each side less its start-up (interpreter with the module imported and a "
                f"`LibRaw` made; C++ program with one processor made)",
                sides["module"],
                sides["direct"],
                "direct LibRaw",
                INSTRUCTION_RATIO,
                f"instructions, open + unpack: {label}",
                count_text,
                digits=4,
            )
        )
    return rows


def dcraw_mosaic(path: pathlib.Path) -> np.ndarray:
    """`dcraw -D -4 -c`: the visible mosaic, unscaled, as a 16-bit PGM on its output."""
    output = subprocess.run(
        ["dcraw", "-D", "-4", "-c", str(path)], check=True, capture_output=True
    ).stdout
    _, size, _, pixels = output.split(b"\n", 3)
    width, height = map(int, size.split())
    return np.frombuffer(pixels, ">u2").reshape(height, width)


def tifffile_mosaic(path: pathlib.Path) -> np.ndarray:
    import tifffile

    with tifffile.TiffFile(path) as tiff:
        return tiff.pages[0].asarray()


def mosaic_rows(
    files: dict[str, pathlib.Path],
    reader,
    reader_is: str,
    plotted_as: str,
    benchmark: str,
    case: str,
    goal: float | None,
    rounds: int,
) -> list[Row]:
    """The module's open_file + unpack + view of the visible mosaic against another reader of it."""
    rows = []
    for label, path in files.items():
        progress(f"{benchmark}: {label}")
        processor = zub_libraw.LibRaw()
        if not np.array_equal(module_mosaic(processor, str(path)), reader(path)):
            raise RuntimeError(f"{reader_is} and LibRaw read different mosaics from {path}")
        module_s, reference_s = side_by_side(
            [
                timed(functools.partial(module_mosaic, processor, str(path))),
                timed(functools.partial(reader, path)),
            ],
            rounds,
            DECODE_BATCH_SECONDS,
        )
        rows.append(
            ratio_row(
                benchmark,
                f"{label}: {case}",
                module_s,
                reference_s,
                reader_is,
                goal,
                f"{benchmark} vs {plotted_as}: {label}",
            )
        )
    return rows


def peer_decode_rows(
    dcraw_files: dict[str, pathlib.Path], tifffile_files: dict[str, pathlib.Path], rounds: int
) -> list[Row]:
    rows = []
    if shutil.which("dcraw") is None:
        progress("no dcraw: no rows against it")
    else:
        rows += mosaic_rows(
            dcraw_files,
            dcraw_mosaic,
            "`dcraw -D -4 -c` read into NumPy",
            "dcraw",
            "decode the mosaic",
            "open_file + unpack + NumPy view of the visible area",
            PEER_RATIO,
            rounds,
        )
    rows += mosaic_rows(
        tifffile_files,
        tifffile_mosaic,
        "`tifffile` `pages[0].asarray()`",
        "tifffile (LibRaw's cost)",
        "read an uncompressed DNG",
        "open_file + unpack + NumPy view; LibRaw's cost, not the binding's: LibRaw converts "
        "the strip sample by sample where tifffile reads it whole",
        None,
        rounds,
    )
    return rows


def exiftool_batch(names: list[str]) -> list[dict]:
    output = subprocess.run(
        ["exiftool", "-j", "-fast", *names], check=True, capture_output=True
    ).stdout
    return json.loads(output)


def exifread_tags(name: str) -> dict:
    import exifread

    with open(name, "rb") as file:
        return exifread.process_file(file, details=False, extract_thumbnail=False)


def exifread_each(names: list[str]) -> list[dict]:
    return [exifread_tags(name) for name in names]


def readable_by_all(files: list[pathlib.Path]) -> list[str]:
    """The files LibRaw opens and exifread finds tags in (exiftool reads them all)."""
    processor = zub_libraw.LibRaw()
    return [
        str(path)
        for path in files
        if processor.open_file(str(path)) == SUCCESS and exifread_tags(str(path))
    ]


def peer_metadata_rows(files: list[pathlib.Path], rounds: int) -> list[Row]:
    progress("metadata against exiftool and exifread")
    logging.getLogger("exifread").disabled = True  # it logs every file it cannot read
    names = readable_by_all(files)
    processor = zub_libraw.LibRaw()
    sides = [module_scan(processor, names), timed(functools.partial(exifread_each, names))]
    references = [("exifread `process_file(details=False)`, one file at a time", "exifread")]
    if shutil.which("exiftool") is None:
        progress("no exiftool: no row against it")
    else:
        sides.append(timed(functools.partial(exiftool_batch, names)))
        references.append(
            ("`exiftool -j -fast` over all files at once, JSON parsed", "exiftool -fast")
        )
    module_s, *reference_s = side_by_side(sides, rounds)
    case = f"per file, over the {len(names)} files all three read: open_file + identifying records"
    return [
        ratio_row(
            "metadata",
            case,
            module_s / len(names),
            seconds / len(names),
            reference_is,
            PEER_RATIO,
            f"metadata vs {short}, per file",
        )
        for seconds, (reference_is, short) in zip(reference_s, references, strict=True)
    ]


def machine(program: pathlib.Path) -> str:
    model = next(
        (
            line.split(":", 1)[1].strip()
            for line in open("/proc/cpuinfo")
            if line.startswith("model name")
        ),
        platform.machine(),
    )
    memory_kib = next(
        int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal")
    )
    libraw = subprocess.run(
        [str(program), "version"], check=True, capture_output=True, text=True
    ).stdout.strip()
    return (
        f"{model}, {os.cpu_count()} logical CPUs, {memory_kib / 1024**2:.0f} GiB RAM; "
        f"{platform.platform()}; CPython {platform.python_version()}, NumPy {np.__version__}, "
        f"LibRaw {libraw}"
    )


def alternatives() -> str:
    """Versions of the tools the module is compared with, as far as they are installed."""
    import exifread
    import tifffile

    def first_line(command: list[str]) -> str | None:
        if shutil.which(command[0]) is None:
            return None
        run = subprocess.run(command, capture_output=True, text=True)
        return next(
            (line.strip() for line in (run.stdout + run.stderr).splitlines() if line.strip()), None
        )

    dcraw = first_line(["dcraw"])
    exiftool = first_line(["exiftool", "-ver"])
    valgrind = first_line(["valgrind", "--version"])
    found = [
        dcraw and dcraw.replace('Raw photo decoder "dcraw" ', "dcraw "),
        exiftool and f"exiftool {exiftool}",
        f"exifread {exifread.__version__}",
        f"tifffile {tifffile.__version__}",
        valgrind,
    ]
    return ", ".join(text for text in found if text)


def markdown(rows: list[Row], header: str) -> str:
    columns = ("benchmark", "case", "module", "reference", "reference is", "ratio", "goal", "met")
    lines = [header, "", "| " + " | ".join(columns) + " |", "|" + "---|" * len(columns)]
    lines += ["| " + " | ".join(row.cells()) + " |" for row in rows]
    return "\n".join(lines) + "\n"


def plot_points(rows: list[Row]) -> list[dict]:
    """The rows bench/plot.py draws, in the form every benchmark script writes."""
    return [{"case": row.plot, "ratio": row.ratio, "goal": row.goal} for row in rows if row.plot]


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--direct", type=pathlib.Path, help="the built bench/direct.cpp program")
    parser.add_argument("--rounds", type=int, default=21, help="timed rounds per row (default 21)")
    parser.add_argument("--output", type=pathlib.Path, default=ROOT / "docs" / "benchmarks.md")
    parser.add_argument(
        "--json",
        type=pathlib.Path,
        default=ROOT / "build" / "bench" / "run.json",
        help="the rows bench/plot.py draws",
    )
    parser.add_argument(
        "--samples",
        type=pathlib.Path,
        default=pathlib.Path(
            os.environ.get("ZUB_RAWSAMPLES", ROOT.parent / "shared" / "rawsamples")
        ),
    )
    parser.add_argument("--memory-child", help=argparse.SUPPRESS)
    parser.add_argument("--write-dngs", type=pathlib.Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.memory_child:
        memory_child(args.memory_child)
        return 0
    if args.write_dngs:
        write_generated_dngs(args.write_dngs)
        return 0
    if args.direct is None:
        parser.error("--direct is required")

    # Both sides on one CPU: they never run at once, and neither gains from a quieter core.
    os.sched_setaffinity(0, {max(os.sched_getaffinity(0))})
    samples = sample_files(args.samples)
    if not samples:
        progress(f"no real samples in {args.samples}; generated DNGs only")
    started = datetime.datetime.now(datetime.UTC)
    with tempfile.TemporaryDirectory(prefix="zub_bench_") as folder:
        progress("writing generated DNGs")
        generated = generate_dngs(pathlib.Path(folder))
        missing = pathlib.Path(folder) / "missing.dng"
        scanned = [generated[label] for label in DECODED_GENERATED] + samples
        files = scanned + [missing]
        labels = (
            [generated_label(label) for label in DECODED_GENERATED]
            + [p.name for p in samples]
            + ["missing file: the fixed cost of one call"]
        )
        by_name = {path.name: path for path in samples}
        counted = {generated_label(COUNTED_GENERATED): generated[COUNTED_GENERATED]}
        counted |= {name: by_name[name] for name in (COUNTED_SAMPLE,) if name in by_name}
        dcraw_files = {generated_label(COUNTED_GENERATED): generated[COUNTED_GENERATED]}
        dcraw_files |= {name: by_name[name] for name in DCRAW_SAMPLES if name in by_name}
        rows = instruction_rows(args.direct, counted)
        direct = Direct(args.direct, files)
        try:
            rows += decode_rows(
                direct, files, labels, {path: label for label, path in counted.items()}, args.rounds
            )
            rows += peer_decode_rows(
                dcraw_files,
                {generated_label(TIFFFILE_GENERATED): generated[TIFFFILE_GENERATED]},
                args.rounds,
            )
            rows += peer_metadata_rows(samples or scanned, args.rounds)
            rows += zero_copy_rows(generated, args.rounds)
            rows += memory_rows(args.direct, generated)
            rows += import_rows(args.rounds)
            rows += property_rows(generated[DECODED_GENERATED[0]], args.rounds)
            rows += scan_rows(
                direct, scanned, args.rounds
            )  # the first files the direct program has
        finally:
            direct.close()

    header = (
        f"Run {started:%Y-%m-%d %H:%M} UTC. Instruction counts by callgrind; times are CPU time "
        f"of the measuring process and the children it waited for, median of {args.rounds} rounds "
        f"after warm-up; ratio = module cost / reference cost.\n\n"
        f"Machine: {machine(args.direct)}.\n\nAlternatives: {alternatives()}."
    )
    table = markdown(rows, header)
    print(table)
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text("# Benchmarks\n\nWritten by `bash scripts/bench.sh`.\n\n" + table)
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(plot_points(rows), indent=1) + "\n")
    progress(f"written to {args.output} and {args.json}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
