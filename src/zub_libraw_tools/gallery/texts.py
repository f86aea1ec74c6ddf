"""What the gallery shows of a row, as a photographer reads it: `1/250 s`, `f/5.6` (for
5.59592), `24.3 MB`, `6000 × 4000`. Every text of the page is made here, so the page
only puts texts in.

Another tool may have put any type in any column (SQLite keeps what it is given): a
value that is not of its column's own type is shown as text.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from typing import Any

from zub_libraw_tools.names import display_name
from zub_libraw_tools.values import shutter_text

Row = dict[str, Any]

TIMESTAMP = re.compile(r"(\d{4}):(\d\d):(\d\d) (\d\d:\d\d:\d\d)")


def text(value: Any) -> str | None:
    """Any value as text: bytes escaped where they are not UTF-8; None stays None."""
    if value is None or isinstance(value, str):
        return value
    return display_name(value) if isinstance(value, bytes) else str(value)


def number(value: Any) -> float | None:
    """A finite number; None for anything else."""
    if isinstance(value, int | float) and not isinstance(value, bool) and math.isfinite(value):
        return value
    return None


def unknown(value: Any) -> bool:
    """None, or a float that is no number (NaN, infinite)."""
    return value is None or (isinstance(value, float) and not math.isfinite(value))


def taken_text(capture_time: Any) -> str | None:
    """LibRaw's `2021:06:07 08:09:10` as `2021-06-07 08:09:10`."""
    shown = text(capture_time)
    match = TIMESTAMP.fullmatch(shown or "")
    return f"{match[1]}-{match[2]}-{match[3]} {match[4]}" if match else shown


def capture_date(capture_time: Any) -> str | None:
    """`2021-06-07`, what a date field of the page compares with; None when unknown."""
    match = TIMESTAMP.fullmatch(text(capture_time) or "")
    return f"{match[1]}-{match[2]}-{match[3]}" if match else None


def camera_of(row: Row) -> str | None:
    """Make and model, the make said once when the model repeats it."""
    make, model = (text(row.get(key)) or "" for key in ("make", "model"))
    camera = model if model.lower().startswith(make.lower()) else f"{make} {model}"
    return camera.strip() or None


def size_text(size: float) -> str:
    """Bytes in decimal units, three digits at most before the point: `24.3 MB`."""
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if size >= scale:
            return f"{size / scale:.1f} {unit}"
    return f"{size:g} bytes"


def formatted(shape: Callable[..., str], *columns: str) -> Callable[[Row], str | None]:
    """The text of `columns` through `shape` when all are numbers; else the values of
    other types as text, side by side, or None (unknown) when there are none."""

    def shown(row: Row) -> str | None:
        values = [row.get(column) for column in columns]
        numbers = [number(value) for value in values]
        if all(value is not None for value in numbers):
            return shape(*numbers)
        odd = [text(value) for value in values if number(value) is None and not unknown(value)]
        return " ".join(t for t in odd if t) or None

    return shown


def column(name: str) -> Callable[[Row], str | None]:
    return lambda row: text(row.get(name)) or None


def focal_range(low: float, high: float) -> str:
    short, long = one_decimal(low), one_decimal(high)
    return f"{short} mm" if short == long else f"{short}–{long} mm"


# The f-numbers of the third stops as lenses and cameras write them, from f/0.7 on: the
# stop k of them is 2 ** (k / 6), FIRST_STOP the k of the first.
THIRD_STOPS: tuple[float, ...] = (
    *(0.7, 0.8, 0.9, 1, 1.1, 1.2, 1.4, 1.6, 1.8, 2, 2.2, 2.5, 2.8, 3.2, 3.5, 4, 4.5, 5, 5.6),
    *(6.3, 7.1, 8, 9, 10, 11, 13, 14, 16, 18, 20, 22, 25, 29, 32, 36, 40, 45, 51, 57, 64),
    *(72, 81, 90),
)
FIRST_STOP = -3
# How near a third stop (as written, or exactly) an f-number is read as that stop: a
# camera's 5.59592 or 5.657 is f/5.6, a lens's half stop f/4.8 is not f/5.
STOP_TOLERANCE = 0.015


def f_number(value: float) -> str:
    """`5.6` for f/5.59592: the third stop it is, else the f-number to one decimal (two
    digits below 1: `0.95`)."""
    if value > 0:
        stop = round(6 * math.log2(value))
        if 0 <= stop - FIRST_STOP < len(THIRD_STOPS):
            written = THIRD_STOPS[stop - FIRST_STOP]
            if any(
                abs(value - near) <= STOP_TOLERANCE * near for near in (written, 2 ** (stop / 6))
            ):
                return f"{written:g}"
    return f"{value:.2g}" if 0 < value < 1 else one_decimal(value)


def one_decimal(value: float) -> str:
    """`35`, `4.2`: a length or an f-number as photographers write it."""
    return f"{round(value, 1):g}"


def apertures(wide: float, tele: float) -> str:
    """A zoom's widest apertures at its two ends: `f/3.5–5.6`, or `f/2.8` for one."""
    low, high = f_number(wide), f_number(tele)
    return f"f/{low}" if low == high else f"f/{low}–{high}"


def dimensions(width: float, height: float) -> str:
    return f"{width:g} × {height:g}"


def place(latitude: float, longitude: float) -> str:
    north, east = ("N" if latitude >= 0 else "S"), ("E" if longitude >= 0 else "W")
    return f"{abs(latitude):.6f}° {north}, {abs(longitude):.6f}° {east}"


# The large view's table: a label and how its value is read from the row. Technical
# columns (the name's bytes, mtime_ns, filters, cam_mul, rgb_cam, margins, the schema
# version) are left out: they are for queries, not for looking at a picture.
DETAILS: tuple[tuple[str, Callable[[Row], str | None]], ...] = (
    ("Status", column("status")),
    ("Message", column("message")),
    ("LibRaw code", column("code_name")),
    ("Make", column("make")),
    ("Model", column("model")),
    ("Lens", column("lens")),
    ("Taken", lambda row: taken_text(row.get("capture_time"))),
    ("Shutter", formatted(shutter_text, "shutter")),
    ("Aperture", formatted(lambda f: f"f/{f_number(f)}", "aperture")),
    ("ISO", formatted(lambda iso: f"{iso:.0f}", "iso")),  # the label says ISO
    ("Focal length", formatted(lambda mm: f"{one_decimal(mm)} mm", "focal_length")),
    ("Lens focal range", formatted(focal_range, "lens_min_focal", "lens_max_focal")),
    (
        "Lens aperture",
        formatted(apertures, "lens_max_aperture_wide", "lens_max_aperture_tele"),
    ),
    ("Position", formatted(place, "latitude", "longitude")),
    ("Altitude", formatted(lambda metres: f"{metres:.0f} m", "altitude")),
    ("Size", formatted(dimensions, "width", "height")),
    ("Raw size", formatted(dimensions, "raw_width", "raw_height")),
    ("Mosaic", column("pattern")),
    (
        "Levels",
        formatted(lambda black, white: f"black {black:g}, white {white:g}", "black", "maximum"),
    ),
    ("Baseline exposure", formatted(lambda ev: f"{ev:+.2g} EV", "baseline_exposure")),
    ("File size", formatted(size_text, "size")),
    ("Artist", column("artist")),
    ("Software", column("software")),
    ("Warnings", column("warnings")),
)
LABELS = [label for label, _ in DETAILS]


def details(row: Row) -> list[str | None]:
    """The large view's texts of a row, one per label of DETAILS; None where unknown."""
    return [shown(row) for _, shown in DETAILS]
