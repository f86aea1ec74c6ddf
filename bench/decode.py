"""Decode and export: the binding against direct LibRaw calls.

    python bench/decode.py [--direct PATH/TO/direct] [--rounds N] [--samples DIR]

The overhead of the binding is counted in instructions (valgrind's callgrind),
which no other load on the machine changes: open_file + unpack through the
module against bench/direct.cpp making the same calls, each side less its own
start-up. The same in CPU time on every sample and on generated DNGs, beside
zero-copy export, resident memory, the import and property reads, and a
metadata scan. Both sides of every row run in the same run, alternating round
by round; each figure is the median over the rounds after a warm-up.
`scripts/bench.sh` builds `direct` and runs this.
"""

from __future__ import annotations

import contextlib
import ctypes
import json
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
from collections.abc import Iterator

import common
from common import Row, generated_label, ms, ns, progress, ratio_row, side_by_side, us, verdict

# The direct program is single-threaded, so this process must be too.
common.single_threaded()

import numpy as np  # noqa: E402

import zub_libraw  # noqa: E402

SUCCESS = int(zub_libraw.LibRaw_errors.LIBRAW_SUCCESS)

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

# Goals the benchmarks check.
DECODE_RATIO = 1.02
INSTRUCTION_RATIO = 1.01
EXPORT_SIZE_RATIO = 1.5
EXPORT_MAX_US = 5.0
EXPORT_MAX_MIB = 1.0

# Seconds one timed decode batch should last (common.BATCH_SECONDS for quicker work).
DECODE_BATCH_SECONDS = 0.1


def instructions(command: list[str]) -> int:
    """Instructions the whole command executes, counted by callgrind."""
    with tempfile.TemporaryDirectory(prefix="zub_callgrind_") as folder:
        log = pathlib.Path(folder) / "callgrind.log"
        callgrind = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"]
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        environment = {**os.environ, "PYTHONHASHSEED": "0"}
        counting = [*callgrind, f"--log-file={log}", *command]
        subprocess.run(counting, check=True, **quiet, env=environment)
        counted = re.search(r"Collected : (\d+)", log.read_text())
    if counted is None:
        raise RuntimeError(f"callgrind counted nothing for {command}")
    return int(counted.group(1))


@contextlib.contextmanager
def quiet_stderr() -> Iterator[None]:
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


def timed_statement(statement: str, namespace: dict, unrolled: int = 1) -> common.Side:
    """A side running `statement` `unrolled` times per repetition, in a compiled loop."""
    loop = ";".join([statement] * unrolled)
    timer = timeit.Timer(loop, timer=time.process_time, globals=namespace)
    return lambda reps: timer.timeit(reps) / unrolled


def mib(kib: float) -> str:
    return f"{kib / 1024:.1f} MiB"


def millions_of_instructions(count: float) -> str:
    return f"{count / 1e6:,.2f} M instructions"


def module_decode(processor: zub_libraw.LibRaw, name: str):
    def run(reps: int) -> float:
        with quiet_stderr():
            start = time.process_time_ns()
            for _ in range(reps):
                if processor.open_file(name) == SUCCESS:
                    processor.unpack()
            return (time.process_time_ns() - start) / 1e9

    return run


def read_identifying_records(data) -> float:
    """The records examples/identify.py prints after open_file, as the C++ side reads them."""
    idata, sizes, color, other = data.idata, data.sizes, data.color, data.other
    total = len(idata.make) + len(idata.model) + len(idata.normalized_make)
    total += len(idata.normalized_model) + len(idata.software) + len(idata.cdesc) + idata.filters
    total += sizes.raw_width + sizes.raw_height + sizes.width + sizes.height
    total += sizes.left_margin + sizes.top_margin + sizes.iwidth + sizes.iheight
    total += sizes.pixel_aspect + sizes.flip
    cam_mul = color.cam_mul
    total += float(cam_mul[0]) + float(cam_mul[3]) + color.black + color.maximum
    total += other.iso_speed + other.shutter + other.aperture + other.focal_len
    try:
        total += len(other.timestamp)
    except ValueError:
        pass
    return total + len(other.artist) + len(other.desc)


def module_scan(processor: zub_libraw.LibRaw, names: list[str]) -> common.Side:
    def scan() -> None:
        for name in names:
            if processor.open_file(name) == SUCCESS:
                read_identifying_records(processor.imgdata)

    return common.timed(scan, time.process_time_ns)


def decode_rows(
    direct: common.DirectProgram,
    files: list[pathlib.Path],
    labels: list[str],
    plotted: dict[pathlib.Path, str],
    rounds: int,
) -> list[Row]:
    if (threads := len(os.listdir("/proc/self/task"))) != 1:
        progress(f"warning: {threads} threads here; the module side pays glibc's locking")
    rows = []
    for index, (path, label) in enumerate(zip(files, labels, strict=True)):
        progress(f"decode: {label}")
        opened, unpacked = map(int, direct.ask(f"decode {index} 1")[1:])
        processor = zub_libraw.LibRaw()
        sides = [direct.timed(f"decode {index} {{reps}}"), module_decode(processor, str(path))]
        direct_s, module_s = side_by_side(sides, rounds, DECODE_BATCH_SECONDS)
        case = f"{label} (open {opened}" + (f", unpack {unpacked})" if opened == SUCCESS else ")")
        if path.name in UNSTABLE:
            case += f"; {UNSTABLE[path.name]}"
        goal = DECODE_RATIO if path.exists() else None
        plot = f"CPU time, open + unpack: {plotted[path]}" if path in plotted else None
        costs = module_s, direct_s, "direct LibRaw", goal, plot
        rows.append(ratio_row("open_file + unpack", case, *costs))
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
        sides = [timed_statement(statement, namespaces[label]) for label in (small, large)]
        small_s, large_s = side_by_side(sides, rounds)
        ratio = large_s / small_s
        holds = ratio <= EXPORT_SIZE_RATIO and max(small_s, large_s) * 1e6 <= EXPORT_MAX_US
        texts = f"`{statement}`, {large} vs {small}", us(large_s), us(small_s), f"same on {small}"
        goal = f"≤ {EXPORT_SIZE_RATIO}, ≤ {EXPORT_MAX_US:g} µs", verdict(holds)
        plot = f"export `{statement}`, {large} / {small}", EXPORT_SIZE_RATIO
        rows.append(Row("export raw image", *texts, ratio, f"{ratio:.2f}", *goal, *plot))
    return rows


def status_kib(key: str) -> int:
    """VmRSS, or VmHWM for the peak (not ru_maxrss: it carries the parent's across exec)."""
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(key + ":"))


def memory_child(path: str) -> None:
    """Runs in a fresh interpreter: resident memory around open, unpack and export."""
    before = status_kib("VmHWM")
    processor = zub_libraw.LibRaw()
    if processor.open_file(path) != SUCCESS or processor.unpack() != SUCCESS:
        raise RuntimeError(f"LibRaw cannot decode {path}")
    unpacked = status_kib("VmRSS")
    rawdata = processor.imgdata.rawdata
    exports = (np.asarray(rawdata), memoryview(rawdata))
    exported, peak = status_kib("VmRSS"), status_kib("VmHWM")
    image_bytes = rawdata.sizes.raw_height * rawdata.sizes.raw_width * 2
    if any(export.nbytes != image_bytes for export in exports):
        raise RuntimeError("an export does not cover the whole raw image")
    growth = dict(peak_growth=peak - before, export_growth=exported - unpacked)
    print(json.dumps(dict(image_kib=image_bytes / 1024, **growth)))


def output(command: list[str], cwd: str | None = None) -> str:
    return subprocess.run(command, check=True, capture_output=True, text=True, cwd=cwd).stdout


def memory_rows(program: pathlib.Path, paths: dict[str, pathlib.Path]) -> list[Row]:
    rows = []
    for label in ZERO_COPY_SIZES:
        progress(f"memory: {label}")
        path = str(paths[label])
        module = json.loads(output([sys.executable, __file__, "--memory-child", path]))
        before, after_unpack, unpacked = map(int, output([str(program), "rss", path]).split())
        if unpacked != SUCCESS:
            raise RuntimeError(f"the direct program cannot decode {path}")
        image, added = module["image_kib"], module["export_growth"]
        case = f"open + unpack + export, {label} (raw image {mib(image)})"
        growths = module["peak_growth"], after_unpack - before, "direct open + unpack"
        rows.append(ratio_row("peak RSS", case, *growths, unit=mib, digits=2))
        texts = f"asarray + memoryview held, {label}", mib(added), mib(image), "raw image size"
        ratio = added / image
        goal = f"≤ {EXPORT_MAX_MIB:g} MiB", verdict(added / 1024 <= EXPORT_MAX_MIB)
        rows.append(Row("RSS added by export", *texts, ratio, f"{ratio:.4f}", *goal))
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
            child = [sys.executable, "-c", IMPORT_CHILD.format(module=module)]
            elapsed, numpy_loaded = output(child, cwd=tempfile.gettempdir()).split()
            if turn:  # the first turn only warms the file cache
                results[module].append(int(elapsed) / 1e9)
            if module == "zub_libraw":
                numpy_pulled_in |= numpy_loaded == "True"
    module_s, numpy_s = (statistics.median(results[name]) for name in ("zub_libraw", "numpy"))
    ratio = module_s / numpy_s
    case = "`import zub_libraw` in a fresh interpreter"
    texts = case, ms(module_s), ms(numpy_s), "`import numpy`"
    met = verdict(not numpy_pulled_in) + (" (NumPy imported!)" if numpy_pulled_in else "")
    return [Row("import", *texts, ratio, f"{ratio:.2f}", "NumPy not imported", met)]


def structure(name: str, *fields: tuple[str, type]) -> type[ctypes.Structure]:
    """A ctypes structure: the reference for the read of a C struct's field."""
    return type(name, (ctypes.Structure,), {"_fields_": list(fields)})


Sizes = structure("Sizes", ("raw_height", ctypes.c_ushort))
MainParameters = structure("MainParameters", ("make", ctypes.c_char * 64))
ColorData = structure("ColorData", ("cam_mul", ctypes.c_float * 4))
Data = structure("Data", ("sizes", Sizes))


class Plain:
    """A plain Python object: the reference for the read of an attribute."""


def property_rows(path: pathlib.Path, rounds: int) -> list[Row]:
    progress("property reads")
    processor = zub_libraw.LibRaw()
    if processor.open_file(str(path)) != SUCCESS:
        raise RuntimeError(f"LibRaw cannot open {path}")
    data = processor.imgdata
    c_sizes = Sizes(raw_height=data.sizes.raw_height)
    c_make = MainParameters(make=data.idata.make.encode())
    c_color = ColorData(cam_mul=tuple(data.color.cam_mul))
    plain = Plain()
    plain.raw_height, plain.make = data.sizes.raw_height, data.idata.make
    plain.cam_mul, plain.sizes = data.color.cam_mul, Plain()
    namespace = dict(sizes=data.sizes, idata=data.idata, color=data.color, data=data, plain=plain)
    namespace |= dict(c_sizes=c_sizes, c_make=c_make, c_color=c_color, c_data=Data(sizes=c_sizes))
    kinds = [
        ("scalar", "uint16", "sizes.raw_height", "c_sizes.raw_height", "plain.raw_height"),
        ("text", "char[64]", "idata.make", "c_make.make", "plain.make"),
        ("array", "float[4]", "color.cam_mul", "c_color.cam_mul", "plain.cam_mul"),
        ("record", "libraw_image_sizes_t", "data.sizes", "c_data.sizes", "plain.sizes"),
    ]
    rows = []
    for kind, field_type, *statements in kinds:
        sides = [timed_statement(statement, namespace, unrolled=10) for statement in statements]
        module_s, ctypes_s, plain_s = side_by_side(sides, rounds)
        references = (ctypes_s, "`ctypes.Structure` field"), (plain_s, "plain attribute")
        for reference_s, reference_is in references:
            ratio = module_s / reference_s
            texts = f"{kind} `{statements[0]}` ({field_type})", ns(module_s), ns(reference_s)
            rows.append(Row("property read", *texts, reference_is, ratio, f"{ratio:.1f}"))
    return rows


def scan_rows(direct: common.DirectProgram, files: list[pathlib.Path], rounds: int) -> list[Row]:
    progress("metadata scan")
    processor = zub_libraw.LibRaw()
    names = [str(p) for p in files]
    sides = [direct.timed(f"scan {{reps}} {len(files)}"), module_scan(processor, names)]
    direct_s, module_s = (seconds / len(files) for seconds in side_by_side(sides, rounds))
    case = f"open_file + identifying records, per file of {len(files)}"
    return [ratio_row("metadata scan", case, module_s, direct_s, "direct LibRaw")]


MODULE_ONCE = """
import sys, zub_libraw
processor = zub_libraw.LibRaw()
for name in sys.argv[1:]:
    if processor.open_file(name) == zub_libraw.LibRaw_errors.LIBRAW_SUCCESS:
        processor.unpack()
"""


def instruction_rows(program: pathlib.Path, files: dict[str, pathlib.Path]) -> list[Row]:
    """open_file + unpack of each file, less the same process started without it."""
    if shutil.which("valgrind") is None:
        progress("no valgrind: no instruction counts")
        return []
    rows = []
    for label, path in files.items():
        progress(f"instructions: {label}")
        commands = [sys.executable, "-c", MODULE_ONCE], [str(program), "once"]
        module, direct = (instructions([*c, str(path)]) - instructions(c) for c in commands)
        case = (
            f"{label}, each side less its start-up (interpreter with the module imported and a "
            f"`LibRaw` made; C++ program with one processor made)"
        )
        plot = f"instructions, open + unpack: {label}"
        counts = module, direct, "direct LibRaw", INSTRUCTION_RATIO, plot
        bench = "open_file + unpack, instructions"
        rows.append(ratio_row(bench, case, *counts, millions_of_instructions, digits=4))
    return rows


def measure(args) -> common.Section:
    with common.fixtures(args.samples) as (samples, generated, folder):
        missing = folder / "missing.dng"
        scanned = [generated[label] for label in DECODED_GENERATED] + samples
        files = scanned + [missing]
        labels = [generated_label(label) for label in DECODED_GENERATED] + [p.name for p in samples]
        labels.append("missing file: the fixed cost of one call")
        by_name = {path.name: path for path in samples}
        counted = {generated_label(COUNTED_GENERATED): generated[COUNTED_GENERATED]}
        counted |= {name: by_name[name] for name in (COUNTED_SAMPLE,) if name in by_name}
        rows = instruction_rows(args.direct, counted)
        direct = common.DirectProgram(args.direct, files)
        try:
            plotted = {path: label for label, path in counted.items()}
            rows += decode_rows(direct, files, labels, plotted, args.rounds)
            rows += zero_copy_rows(generated, args.rounds)
            rows += memory_rows(args.direct, generated)
            rows += import_rows(args.rounds)
            rows += property_rows(generated[DECODED_GENERATED[0]], args.rounds)
            # the first files the direct program has
            rows += scan_rows(direct, scanned, args.rounds)
        finally:
            direct.close()
    valgrind = common.version_of(["valgrind", "--version"]) or "not installed"
    note = (
        f"Instruction counts by callgrind ({valgrind}); times are CPU "
        "time of the measuring process and the children it waited for, median of "
        f"{args.rounds} rounds after warm-up; ratio = module cost / reference cost."
    )
    return common.Section.of(rows, note)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory-child"]:  # the fresh interpreter memory_rows starts
        memory_child(sys.argv[2])
    else:
        options = common.add_direct_option
        sys.exit(common.main(__file__, __doc__, measure, rounds=21, options=options))
