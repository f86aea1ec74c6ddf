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

import ctypes
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import common
from common import (
    Row,
    count_text,
    generated_label,
    instructions,
    mib,
    ms,
    ns,
    progress,
    quiet_stderr,
    ratio_row,
    side_by_side,
    timed_statement,
    us,
    verdict,
)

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


def measure(args) -> common.Section:
    with common.fixtures(args.samples) as (samples, generated, folder):
        missing = folder / "missing.dng"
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
        rows = instruction_rows(args.direct, counted)
        direct = Direct(args.direct, files)
        try:
            rows += decode_rows(
                direct, files, labels, {path: label for label, path in counted.items()}, args.rounds
            )
            rows += zero_copy_rows(generated, args.rounds)
            rows += memory_rows(args.direct, generated)
            rows += import_rows(args.rounds)
            rows += property_rows(generated[DECODED_GENERATED[0]], args.rounds)
            # the first files the direct program has
            rows += scan_rows(direct, scanned, args.rounds)
        finally:
            direct.close()
    note = (
        "Instruction counts by callgrind "
        f"({common.version_of(['valgrind', '--version']) or 'not installed'}); times are CPU "
        "time of the measuring process and the children it waited for, median of "
        f"{args.rounds} rounds after warm-up; ratio = module cost / reference cost."
    )
    return common.Section.of(rows, note)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--memory-child"]:  # the fresh interpreter memory_rows starts
        memory_child(sys.argv[2])
    else:
        sys.exit(
            common.main(__file__, __doc__, measure, rounds=21, options=common.add_direct_option)
        )
