"""Peers: the module against what a user would pick instead.

    python bench/peers.py [--rounds N] [--samples DIR]

The mosaic through `dcraw -D -4 -c` read into NumPy and an uncompressed DNG
through tifffile, against the module's open_file + unpack + NumPy view; the
identifying metadata through exifread and `exiftool -j -fast`, against the
module's open_file + records. Both sides of every row run in the same run,
alternating round by round; each figure is the median over the rounds after
a warm-up.
"""

from __future__ import annotations

import ctypes
import functools
import json
import logging
import pathlib
import shutil
import subprocess
import sys

import common
from common import Row, generated_label, progress, ratio_row, side_by_side, timed


def fixed_malloc_thresholds(mmap_bytes: int = 32 << 20) -> None:
    """glibc's mmap threshold fixed at `mmap_bytes` (and its trim threshold at twice
    that, as glibc itself sets them), where it would follow the blocks freed so far."""
    libc = ctypes.CDLL(None)
    m_trim_threshold, m_mmap_threshold = -1, -3  # from malloc.h
    if not (
        libc.mallopt(m_mmap_threshold, mmap_bytes)
        and libc.mallopt(m_trim_threshold, 2 * mmap_bytes)
    ):
        raise RuntimeError("mallopt refused the malloc thresholds")


# The same conditions as bench/decode.py, whose module side this compares too.
common.single_threaded()
# glibc raises its mmap threshold as large blocks are freed, so in a fresh process
# every read of dcraw's output (12 MB for 6 MP) maps and faults in new pages, in one
# that has freed large blocks before it reuses the heap: about a tenth of that side's
# CPU. A fixed threshold (32 MiB, glibc's ceiling) keeps the rows from depending on
# what the process ran before them.
fixed_malloc_thresholds()

import numpy as np  # noqa: E402
from decode import DECODE_BATCH_SECONDS, DECODED_GENERATED, SUCCESS, module_scan  # noqa: E402

import zub_libraw  # noqa: E402

# Files decoded by dcraw beside the module; the generated DNG tifffile reads.
DCRAW_GENERATED = "6 MP"
DCRAW_SAMPLES = ("canon_eos_550d_magiclantern.dng", "canon_powershot_g2.crw")
TIFFFILE_GENERATED = "24 MP"

PEER_RATIO = 1.0  # no slower than what a user would pick instead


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


def alternatives() -> str:
    """Versions of the tools the module is compared with, as far as they are installed."""
    import exifread
    import tifffile

    dcraw = common.version_of(["dcraw"])
    exiftool = common.version_of(["exiftool", "-ver"])
    found = [
        dcraw and dcraw.replace('Raw photo decoder "dcraw" ', "dcraw "),
        exiftool and f"exiftool {exiftool}",
        f"exifread {exifread.__version__}",
        f"tifffile {tifffile.__version__}",
    ]
    return ", ".join(text for text in found if text)


def measure(args) -> common.Section:
    with common.fixtures(args.samples) as (samples, generated, _):
        by_name = {path.name: path for path in samples}
        dcraw_files = {generated_label(DCRAW_GENERATED): generated[DCRAW_GENERATED]}
        dcraw_files |= {name: by_name[name] for name in DCRAW_SAMPLES if name in by_name}
        rows = peer_decode_rows(
            dcraw_files,
            {generated_label(TIFFFILE_GENERATED): generated[TIFFFILE_GENERATED]},
            args.rounds,
        )
        # the same files bench/decode.py scans when there are no samples
        scanned = [generated[label] for label in DECODED_GENERATED]
        rows += peer_metadata_rows(samples or scanned, args.rounds)
    note = (
        "Times are CPU time of the measuring process and the children it waited for, median "
        f"of {args.rounds} rounds after warm-up; ratio = module cost / reference cost.\n\n"
        f"Alternatives: {alternatives()}."
    )
    return common.Section.of(rows, note)


if __name__ == "__main__":
    sys.exit(common.main(__file__, __doc__, measure, rounds=21))
