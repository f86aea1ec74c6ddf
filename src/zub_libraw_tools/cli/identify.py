"""`zub-raw identify [FILE...]`: what LibRaw finds in raw files, after open_file and after unpack.

Without a file it identifies the built-in sample. Files are read in reader processes
(metadata.read_many). A file that fails (refused, or killing or hanging its reader) gets
a line on stderr with the file system's reason, LibRaw's code or what happened to the
reader; the others still print, and the exit status is 1.
"""

from __future__ import annotations

import argparse
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from zub_libraw_tools.cli.options import add_timeout, input_files
from zub_libraw_tools.codes import SUCCESS, describe
from zub_libraw_tools.libraw_calls import warning_text
from zub_libraw_tools.text import terminal_text
from zub_libraw_tools.values import COLOUR_PERIOD, pattern_text, shutter_text

if TYPE_CHECKING:
    from zub_libraw_tools.identify import Levels, Metadata
    from zub_libraw_tools.libraw_calls import LibRawFailure
    from zub_libraw_tools.reader import ReaderError

    Result = Metadata | LibRawFailure | ReaderError

LABEL_WIDTH = 15
UNKNOWN = "unknown"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="*", metavar="FILE")
    parser.add_argument(
        "--json", action="store_true", help="one JSON object per file and line, with stable keys"
    )
    add_timeout(parser, "seconds a file may take in its reader process before that is killed")


def levels_text(values: Levels, before: Levels | None = None) -> str:
    """black / maximum / data maximum / bits, each marked when unpack changed it."""

    def shown(key: str, text: str) -> str:
        changed = before is not None and getattr(before, key) != getattr(values, key)
        return text + (" (changed)" if changed else "")

    data_maximum = values.data_maximum
    return ", ".join(
        [
            shown("black", f"black {values.black}"),
            shown("maximum", f"maximum {values.maximum}"),
            shown(
                "data_maximum",
                f"data maximum {data_maximum}"
                + ("" if data_maximum else " (only processing sets it)"),
            ),
            shown("raw_bps", f"{values.raw_bps} bits per sample"),
        ]
    )


def lines(metadata: Metadata) -> Iterator[tuple[str, str]]:
    camera, sizes, colour = metadata.camera, metadata.sizes, metadata.colour
    exposure, texts = metadata.exposure, metadata.texts
    yield "file", metadata.file
    yield "open_file", describe(metadata.open_code)
    yield "camera", f"{camera.make} {camera.model}"
    yield "normalised", f"{camera.normalized_make} {camera.normalized_model}".strip()
    yield "software", camera.software
    yield "raw size", f"{sizes.raw_width} x {sizes.raw_height}"
    yield (
        "visible size",
        f"{sizes.width} x {sizes.height} at left {sizes.left_margin}, top {sizes.top_margin}",
    )
    yield "output size", f"{sizes.iwidth} x {sizes.iheight}, pixel aspect {sizes.pixel_aspect:g}"
    yield "flip", f"{sizes.flip} ({sizes.flip_text})"
    yield "colours", f"{colour.cdesc}, filters 0x{colour.filters:08x}: {colour.layout}"
    if colour.filters:
        tile = colour.pattern
        yield (
            "pattern",
            f"{pattern_text(tile)} ({len(tile)} x {len(tile[0])})"
            if tile
            else f"none that repeats within {COLOUR_PERIOD} x {COLOUR_PERIOD}",
        )
    yield (
        "as-shot WB",
        (
            " ".join(f"{m:.4g}" for m in colour.cam_mul)
            if colour.as_shot_white_balance
            else f"none in the file (cam_mul[0] = {colour.cam_mul[0]:g}; LibRaw falls back "
            "to its automatic balance)"
        ),
    )
    for number, row in enumerate(colour.rgb_cam):
        yield "rgb_cam" if number == 0 else "", " ".join(f"{v:8.4f}" for v in row[:3])
    yield (
        "DNG baseline",
        (
            "not a DNG (baseline_exposure = -999)"
            if colour.baseline_exposure is None
            else f"{colour.baseline_exposure:g} EV"
        ),
    )
    yield "ISO", UNKNOWN if exposure.iso is None else f"{exposure.iso:g}"
    yield "shutter", shutter_text(exposure.shutter)
    yield "aperture", UNKNOWN if exposure.aperture is None else f"f/{exposure.aperture:.3g}"
    yield (
        "focal length",
        UNKNOWN if exposure.focal_length is None else f"{exposure.focal_length:.4g} mm",
    )
    taken = metadata.taken
    yield (
        "taken",
        f"{taken.text} (the camera's clock)" if taken.epoch else "unknown (capture time 0)",
    )
    yield "artist", texts.artist
    yield "description", texts.description
    yield "after open", levels_text(metadata.levels)
    if metadata.unpack_code is not None:
        yield "unpack", describe(metadata.unpack_code)
    if metadata.unpack_levels is not None:
        yield "after unpack", levels_text(metadata.unpack_levels, metadata.levels)
    for number, warning in enumerate(metadata.warnings):  # what LibRaw wrote to stderr
        yield "warnings" if number == 0 else "", warning_text(warning, metadata.file)


def text_report(metadata: Metadata) -> str:
    """The readable layout of a file's values, a `label: value` line each."""
    return "\n".join(
        f"{label + ':' if label else '':<{LABEL_WIDTH}}{terminal_text(value)}".rstrip()
        for label, value in lines(metadata)
    )


def failure_text(result: Result) -> str | None:
    """Why the file failed, in one line naming it; None when it opened and unpacked."""
    from zub_libraw_tools.libraw_calls import LibRawFailure
    from zub_libraw_tools.reader import ReaderError

    if isinstance(result, ReaderError):  # its message names the file
        return str(result)
    if isinstance(result, LibRawFailure):
        return f"{result.file}: {result.reason}" if result.reason else str(result)
    if result.unpack_code not in (None, SUCCESS):
        return f"{result.file}: unpack: {describe(result.unpack_code)}"
    return None


def json_record(result: Result) -> dict[str, Any]:
    """One file's JSON object: its values, or what failed with LibRaw's warnings, so the
    stream stays one object per file."""
    from zub_libraw_tools import _native
    from zub_libraw_tools.identify import Metadata, code_record
    from zub_libraw_tools.libraw_calls import LibRawFailure

    if isinstance(result, Metadata):
        return result.as_dict()
    record: dict[str, Any]
    if isinstance(result, LibRawFailure):
        record = {"file": result.file, "open_file": code_record(result.code)}
        record["reason"] = result.reason  # None: LibRaw's code says it all
    else:
        failure = {"kind": result.kind, "signal": getattr(result, "signal_name", None)}
        record = {"file": result.file, "failure": {**failure, "message": str(result)}}
    record["warnings"] = list(result.warnings)
    return {**record, "libraw": _native.libraw_version()}


def run(args: argparse.Namespace) -> int:
    import json

    from zub_libraw_tools.cli import complain
    from zub_libraw_tools.identify import Metadata, read_many

    status = 0
    reports = 0
    with input_files(args.files) as names:
        for _, result in read_many(names, timeout=args.timeout):
            failed = failure_text(result)
            if failed is not None:
                status = 1
                complain("identify", failed)
            if args.json:
                print(json.dumps(json_record(result), ensure_ascii=False), flush=True)
            elif isinstance(result, Metadata):
                print(("\n" if reports else "") + text_report(result), flush=True)
                reports += 1
    return status
