"""The built-in sample's colour chart: its patches, their place, and its photosites.

A 24-patch colour checker in sRGB, laid out so that LibRaw's own processing of its
mosaic (black, as-shot white balance, the camera-to-sRGB matrix it derives from the
file's colour matrix) gives back the patches' sRGB colours with the sRGB curve and no
auto-brightening (`dcraw_emu -w -g 2.4 12.92 -W`).
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from zub_libraw_tools.dng import CAMERA_FROM_XYZ, Matrix, cfa_indices

__all__ = [
    "CHART_BLACK",
    "CHART_COLOURS",
    "CHART_NEUTRAL",
    "CHART_SIZE",
    "CHART_WHITE",
    "XYZ_FROM_SRGB",
    "camera_from_srgb",
    "chart_box",
    "chart_display",
    "chart_mosaic",
    "chart_preview",
    "srgb_to_linear",
]

#: Linear sRGB to XYZ (D65), as LibRaw has it.
XYZ_FROM_SRGB = np.array(
    [
        [0.4124564, 0.3575761, 0.1804375],
        [0.2126729, 0.7151522, 0.0721750],
        [0.0193339, 0.1191920, 0.9503041],
    ]
)

#: The chart: display (sRGB, 8-bit) colours of the classic 24-patch checker, 4 rows
#: of 6, in reading order.
CHART_COLOURS = (
    (
        (115, 82, 68),
        (194, 150, 130),
        (98, 122, 157),
        (87, 108, 67),
        (133, 128, 177),
        (103, 189, 170),
    ),
    ((214, 126, 44), (80, 91, 166), (193, 90, 99), (94, 60, 108), (157, 188, 64), (224, 163, 46)),
    ((56, 61, 150), (70, 148, 73), (175, 54, 60), (231, 199, 31), (187, 86, 149), (8, 133, 161)),
    (
        (243, 243, 242),
        (200, 200, 200),
        (160, 160, 160),
        (122, 122, 121),
        (85, 85, 85),
        (52, 52, 52),
    ),
)
CHART_SIZE = (192, 256)  #: height, width in photosites
CHART_BLACK = 64  #: the black level of its samples
CHART_WHITE = 4095  #: their white level
#: As shot white balance: the camera saw red at half and blue at 0.7 of green.
CHART_NEUTRAL = (0.5, 1.0, 0.7)
_CELL = (48, 42)  # every patch sits in its own cell, with a dark frame around it
_ORIGIN = (0, 2)
_INSET = 4
_FRAME = (20, 20, 20)


def chart_box(row: int, col: int) -> tuple[int, int, int, int]:
    """Photosite rows and columns (top, left, bottom, right; end exclusive) of one patch."""
    top = _ORIGIN[0] + row * _CELL[0] + _INSET
    left = _ORIGIN[1] + col * _CELL[1] + _INSET
    return top, left, top + _CELL[0] - 2 * _INSET, left + _CELL[1] - 2 * _INSET


def srgb_to_linear(display: NDArray[np.float64]) -> NDArray[np.float64]:
    """The sRGB transfer curve undone, on values in [0, 1]."""
    linear: NDArray[np.float64] = np.where(
        display <= 0.04045, display / 12.92, ((display + 0.055) / 1.055) ** 2.4
    )
    return linear


def camera_from_srgb(color_matrix: Matrix) -> NDArray[np.float64]:
    """linear sRGB -> white-balanced camera RGB, the inverse of the rgb_cam LibRaw
    derives from an XYZ -> camera matrix: its rows normalised to sum to one."""
    cam_rgb = np.asarray(color_matrix, float) @ XYZ_FROM_SRGB
    normalised: NDArray[np.float64] = cam_rgb / cam_rgb.sum(axis=1, keepdims=True)
    return normalised


def chart_display() -> NDArray[np.float64]:
    """The chart's sRGB colours (0-255) at each photosite, (H, W, 3)."""
    height, width = CHART_SIZE
    display = np.broadcast_to(np.array(_FRAME, float), (height, width, 3)).copy()
    for i, row in enumerate(CHART_COLOURS):
        for j, colour in enumerate(row):
            top, left, bottom, right = chart_box(i, j)
            display[top:bottom, left:right] = colour
    return display


def chart_preview() -> NDArray[np.uint8]:
    """The chart at half size in 8-bit sRGB: the built-in sample's embedded preview, as a
    camera keeps one of its own rendering beside the raw data."""
    return chart_display()[::2, ::2].astype(np.uint8)


def chart_mosaic(
    cfa: str | Sequence[str] = "RGGB",
    neutral: Sequence[float] = CHART_NEUTRAL,
    color_matrix: Matrix = CAMERA_FROM_XYZ,
) -> NDArray[np.uint16]:
    """The chart's photosites through `cfa`, black CHART_BLACK, white CHART_WHITE.

    Each holds black + (white - black) * camera * neutral of its own colour, where
    camera is the patch's linear sRGB colour in white-balanced camera RGB; the as-shot
    multipliers (1 / neutral) and rgb_cam then give back the patch's sRGB colour.
    The top-left block is a clipped highlight at the white level: without one, LibRaw
    would take the brightest patch for its maximum (adjust_maximum).
    """
    height, width = CHART_SIZE
    camera = srgb_to_linear(chart_display() / 255) @ camera_from_srgb(color_matrix).T
    seen = np.clip(camera * np.asarray(neutral, float), 0, 1)
    pattern = np.array(cfa_indices(cfa))
    size = len(pattern)
    channel = pattern[np.arange(height)[:, None] % size, np.arange(width)[None, :] % size]
    mosaic = np.take_along_axis(seen, channel[..., None], axis=2)[..., 0]
    mosaic[:size, :size] = 1
    return np.round(CHART_BLACK + mosaic * (CHART_WHITE - CHART_BLACK)).astype(np.uint16)
