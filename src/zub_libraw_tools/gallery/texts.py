"""What the gallery shows of a row, as a photographer reads it: `1/250 s`, `f/2.8`,
`ISO 400`, `24.3 MB`, `6000 × 4000`. Every text of the page is made here, so the page
only puts texts in.

Another tool may have put any type in any column (SQLite keeps what it is given): a
value that is not of its column's own type is shown as text.
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable
from typing import Any

from zub_libraw_tools.core import display_name, shutter_text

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


def span(low: float, high: float, unit: str = "", prefix: str = "") -> str:
    return f"{prefix}{low:g}{unit}" if low == high else f"{prefix}{low:g}–{high:g}{unit}"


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
    ("Aperture", formatted(lambda f: f"f/{f:g}", "aperture")),
    ("ISO", formatted(lambda iso: f"ISO {iso:g}", "iso")),
    ("Focal length", formatted(lambda mm: f"{mm:g} mm", "focal_length")),
    (
        "Lens focal range",
        formatted(lambda low, high: span(low, high, " mm"), "lens_min_focal", "lens_max_focal"),
    ),
    (
        "Lens aperture",
        formatted(
            lambda wide, tele: span(wide, tele, prefix="f/"),
            "lens_max_aperture_wide",
            "lens_max_aperture_tele",
        ),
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
