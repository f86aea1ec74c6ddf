"""`zub-raw identify [FILE...]`: what LibRaw finds in raw files, after open_file and after unpack.

Without a file it identifies the built-in sample. Files are read in reader processes.
A file that fails (refused, or killing or hanging its reader) gets a line on stderr
with the file system's reason, LibRaw's code or what happened to the reader; the others
still print, and the exit status is 1.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import zub_libraw
from zub_libraw_tools.cli.options import add_timeout
from zub_libraw_tools.codes import lookup
from zub_libraw_tools.core import (
    COLOUR_PERIOD,
    NO_BASELINE_EXPOSURE,
    SUCCESS,
    FileName,
    LibRawFailure,
    capture_time,
    colour_table,
    display_name,
    file_system_reason,
    filter_tile,
    known,
    open_raw,
    pattern_text,
    read_text,
    shutter_text,
    warning_text,
)

if TYPE_CHECKING:
    from zub_libraw_tools.reader import ReaderError

FLIPS = {0: "none", 3: "180 degrees", 5: "90 degrees counter-clockwise", 6: "90 degrees clockwise"}
LAYOUTS = {0: "none (a linear or full-colour raw)", 1: "Leaf CatchLight 16x16", 9: "X-Trans 6x6"}
LABEL_WIDTH = 15
UNKNOWN = "unknown"
Record = dict[str, Any]


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="*", metavar="FILE")
    parser.add_argument(
        "--json", action="store_true", help="one JSON object per file and line, with stable keys"
    )
    add_timeout(parser, "seconds a file may take in its reader process before that is killed")


def code(value: int) -> Record:
    name, message = lookup(value)
    return {"code": value, "name": name, "message": message}


def code_text(step: Record) -> str:
    return f"{step['code']} ({step['name']}: {step['message']})"


def levels(color: zub_libraw.ColorData) -> Record:
    """The values that decoders may change during unpack."""
    return {
        "black": color.black,
        "maximum": color.maximum,
        "data_maximum": color.data_maximum,
        "raw_bps": color.raw_bps,
    }


def layout(filters: int) -> str:
    if filters in LAYOUTS:
        return LAYOUTS[filters]
    return "Bayer" if filters > 1000 else f"filters code {filters}"


def identify(name: FileName) -> Record:
    """The file's records as plain values; keys are the same for every file that opens.

    It runs in a reader process (`run` maps it over the files), where the zone is UTC.
    """
    record: Record = {"file": display_name(name)}
    try:
        processor = open_raw(name)
    except LibRawFailure as failure:
        record["open_file"] = code(failure.code)
        record["reason"] = file_system_reason(name)  # None: LibRaw's code says it all
        return record
    record["open_file"] = code(SUCCESS)
    data = processor.imgdata
    idata, sizes, color, other = data.idata, data.sizes, data.color, data.other
    not_utf8 = []

    def text(owner: object, field: str) -> str:
        value = read_text(owner, field)
        if not value.utf8:
            not_utf8.append(field)
        return value.shown

    record["camera"] = {
        field: text(idata, field)
        for field in ("make", "model", "normalized_make", "normalized_model", "software")
    }
    record["sizes"] = {
        field: getattr(sizes, field)
        for field in (
            "raw_width",
            "raw_height",
            "width",
            "height",
            "left_margin",
            "top_margin",
            "iwidth",
            "iheight",
            "pixel_aspect",
            "flip",
        )
    }
    cam_mul = [float(m) for m in color.cam_mul]
    baseline = float(color.dng_levels.baseline_exposure)
    cdesc = text(idata, "cdesc")
    record["colour"] = {
        "cdesc": cdesc,
        "filters": idata.filters,
        "layout": layout(idata.filters),
        "pattern": filter_tile(colour_table(processor), cdesc),
        # cam_mul[0] is -1 (or 0) when the file has no as-shot white balance.
        "as_shot_white_balance": cam_mul[0] > 0,
        "cam_mul": cam_mul,
        "rgb_cam": [[float(v) for v in row[:3]] for row in color.rgb_cam],
        "dng": baseline != NO_BASELINE_EXPOSURE,
        "baseline_exposure": baseline if baseline != NO_BASELINE_EXPOSURE else None,
    }
    record["exposure"] = {  # None where the file gives none
        "iso": known(other.iso_speed),
        "shutter": known(other.shutter),  # seconds
        "aperture": known(other.aperture),
        "focal_length": known(other.focal_len),
    }
    taken = capture_time(other)
    # The camera's clock, and that clock read as UTC; both None when unknown.
    record["taken"] = {"clock": taken.text, "epoch": taken.epoch}
    record["texts"] = {"artist": text(other, "artist"), "description": text(other, "desc")}
    record["not_utf8"] = not_utf8
    record["open_file_levels"] = levels(color)
    unpacked = processor.unpack()
    record["unpack"] = code(unpacked)
    record["unpack_levels"] = levels(color) if unpacked == SUCCESS else None
    return record


def levels_text(values: Record, before: Record | None = None) -> str:
    """black / maximum / data maximum / bits, each marked when unpack changed it."""

    def shown(key: str, text: str) -> str:
        return text + (" (changed)" if before is not None and before[key] != values[key] else "")

    data_maximum = values["data_maximum"]
    return ", ".join(
        [
            shown("black", f"black {values['black']}"),
            shown("maximum", f"maximum {values['maximum']}"),
            shown(
                "data_maximum",
                f"data maximum {data_maximum}"
                + ("" if data_maximum else " (only processing sets it)"),
            ),
            shown("raw_bps", f"{values['raw_bps']} bits per sample"),
        ]
    )


def lines(record: Record) -> Iterator[tuple[str, str]]:
    yield "file", record["file"]
    yield "open_file", code_text(record["open_file"])
    if record["open_file"]["code"] != SUCCESS:
        return
    camera, sizes, colour = record["camera"], record["sizes"], record["colour"]
    exposure, texts = record["exposure"], record["texts"]
    yield "camera", f"{camera['make']} {camera['model']}"
    yield "normalised", f"{camera['normalized_make']} {camera['normalized_model']}".strip()
    yield "software", camera["software"]
    yield "raw size", f"{sizes['raw_width']} x {sizes['raw_height']}"
    yield (
        "visible size",
        (
            f"{sizes['width']} x {sizes['height']} at left {sizes['left_margin']}, "
            f"top {sizes['top_margin']}"
        ),
    )
    yield (
        "output size",
        f"{sizes['iwidth']} x {sizes['iheight']}, pixel aspect {sizes['pixel_aspect']:g}",
    )
    yield "flip", f"{sizes['flip']} ({FLIPS.get(sizes['flip'], 'unknown')})"
    yield "colours", f"{colour['cdesc']}, filters 0x{colour['filters']:08x}: {colour['layout']}"
    if colour["filters"]:
        tile = colour["pattern"]
        yield (
            "pattern",
            f"{pattern_text(tile)} ({len(tile)} x {len(tile[0])})"
            if tile
            else f"none that repeats within {COLOUR_PERIOD} x {COLOUR_PERIOD}",
        )
    cam_mul = " ".join(f"{m:.4g}" for m in colour["cam_mul"])
    yield (
        "as-shot WB",
        (
            cam_mul
            if colour["as_shot_white_balance"]
            else f"none in the file (cam_mul[0] = {colour['cam_mul'][0]:g}; LibRaw falls back "
            "to its automatic balance)"
        ),
    )
    for number, row in enumerate(colour["rgb_cam"]):
        yield "rgb_cam" if number == 0 else "", " ".join(f"{v:8.4f}" for v in row)
    yield (
        "DNG baseline",
        (
            f"{colour['baseline_exposure']:g} EV"
            if colour["dng"]
            else "not a DNG (baseline_exposure = -999)"
        ),
    )
    yield "ISO", UNKNOWN if exposure["iso"] is None else f"{exposure['iso']:g}"
    yield "shutter", shutter_text(exposure["shutter"])
    yield "aperture", UNKNOWN if exposure["aperture"] is None else f"f/{exposure['aperture']:.3g}"
    yield (
        "focal length",
        UNKNOWN if exposure["focal_length"] is None else f"{exposure['focal_length']:.4g} mm",
    )
    taken = record["taken"]
    yield (
        "taken",
        f"{taken['clock']} (the camera's clock)" if taken["epoch"] else "unknown (capture time 0)",
    )
    yield "artist", texts["artist"]
    yield "description", texts["description"]
    yield "after open", levels_text(record["open_file_levels"])
    yield "unpack", code_text(record["unpack"])
    if record["unpack_levels"] is not None:
        yield "after unpack", levels_text(record["unpack_levels"], record["open_file_levels"])
    for number, warning in enumerate(record["warnings"]):  # what LibRaw wrote to stderr
        yield "warnings" if number == 0 else "", warning_text(warning, record["file"])


def text_report(record: Record) -> str:
    return "\n".join(
        f"{label + ':' if label else '':<{LABEL_WIDTH}}{value}".rstrip()
        for label, value in lines(record)
    )


@contextlib.contextmanager
def _inputs(files: list[str]) -> Iterator[list[FileName]]:
    if files:
        yield [os.fsencode(name) for name in files]
        return
    from zub_libraw_tools.sample import builtin_sample_file

    with builtin_sample_file() as sample:
        yield [sample]


def failure_text(record: Record) -> str | None:
    """Why the file failed, in one line; None when it opened and unpacked."""
    if "failure" in record:
        return str(record["failure"]["message"])
    if record["open_file"]["code"] != SUCCESS:
        return f"{record['file']}: " + (
            record["reason"] or f"open_file: {code_text(record['open_file'])}"
        )
    if record["unpack"]["code"] != SUCCESS:
        return f"{record['file']}: unpack: {code_text(record['unpack'])}"
    return None


def failure_record(name: FileName, error: ReaderError) -> Record:
    """A file that killed or hung its reader: what happened, and what LibRaw said before."""
    return {
        "file": display_name(name),
        "failure": {
            "kind": failure_kind(error),
            "signal": getattr(error, "signal_name", None),
            "message": str(error),
        },
        "warnings": list(error.warnings),
    }


def failure_kind(error: ReaderError) -> str:
    from zub_libraw_tools.reader import ReaderCrashed, ReaderOutOfMemory, ReaderTimeout

    kinds = {ReaderCrashed: "crashed", ReaderTimeout: "timeout", ReaderOutOfMemory: "out of memory"}
    return next((kind for cls, kind in kinds.items() if isinstance(error, cls)), "failed")


def in_order(results: Iterator[tuple[int, Any]]) -> Iterator[tuple[int, Any]]:
    """Results that come as each file ends, in the order of the files."""
    waiting: dict[int, Any] = {}
    following = 0
    for index, result in results:
        waiting[index] = result
        while following in waiting:
            yield following, waiting.pop(following)
            following += 1


def run(args: argparse.Namespace) -> int:
    import json

    from zub_libraw_tools import _native
    from zub_libraw_tools.reader import IsolatedReader, ReaderError, ReaderFile

    libraw = _native.libraw_version()  # the readers run the same library
    status = 0
    reports = 0
    with _inputs(args.files) as names, IsolatedReader(timeout=args.timeout) as reader:
        # A confined reader opens only what it is handed: the name it gets is its own.
        handed = [(ReaderFile(name),) for name in names]
        results = reader.map(identify, handed, names=names)
        for index, result in in_order(results):
            if isinstance(result, ReaderError):
                record = failure_record(names[index], result)
            else:
                record = {**result.value, "file": display_name(names[index])}
                if "reason" in record:  # what the caller's own open found
                    record["reason"] = file_system_reason(names[index])
                record["warnings"] = list(result.warnings)
            failed = failure_text(record)
            if failed is not None:
                status = 1
                print(f"zub-raw identify: {failed}", file=sys.stderr, flush=True)
            if args.json:  # one object per file, failed ones too, so lines stay files
                print(json.dumps({**record, "libraw": libraw}, ensure_ascii=False), flush=True)
            elif record.get("open_file", {}).get("code") == SUCCESS:
                print(("\n" if reports else "") + text_report(record), flush=True)
                reports += 1
    return status
