"""Developing a raw file with LibRaw's own processing: `dcraw_process`, the pipeline of
`dcraw_emu` and every LibRaw-based tool, into a NumPy array.

`develop(path)` reads the file in a reader process, the `develop` operation (a file that
crashes or hangs LibRaw raises the reader's error naming it); `develop(path,
isolated=False)` runs the same native operation in this process, for files the caller
trusts; `develop_processor(processor)` develops a
`zub_libraw.LibRaw` the caller has opened and unpacked (`prepare_processor` before its
open_file). Each takes a `DevelopOptions`,
or its fields as keywords.

The picture is LibRaw's: (height, width, colours) in reading order and upright (the
file's orientation applied), uint8 or uint16, three colours (one for a monochrome
camera). Afterwards a processor reads as after unpack: `dcraw_process` rewrites its
sizes, maximum and black, and those are put back, its parameters too.
"""

from __future__ import annotations

import dataclasses
import math
import typing
from collections.abc import Callable, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Literal

from zub_libraw_tools import colour_spaces
from zub_libraw_tools.colour_spaces import release_needed
from zub_libraw_tools.errors import ToolkitError
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.reader import DEFAULT_TIMEOUT, ReaderError
from zub_libraw_tools.sources import Source, source

if TYPE_CHECKING:
    import numpy as np

    import zub_libraw

__all__ = [
    "COLOUR_SPACES",
    "DEMOSAICS",
    "DevelopOptions",
    "InvalidOptions",
    "develop",
    "develop_processor",
    "prepare_processor",
    "output_profile",
]

#: Demosaic names and LibRaw's user_qual for each.
DEMOSAICS = {"linear": 0, "vng": 1, "ppg": 2, "ahd": 3, "dcb": 4, "dht": 11, "aahd": 12}
#: Colour space names and LibRaw's output_color for each.
COLOUR_SPACES = colour_spaces.COLOUR_SPACES
_HIGHLIGHTS = {"clip": 0, "unclip": 1, "blend": 2}
_CAMERA_MATRIX = {"never": 0, "dng": 1, "always": 3}
_FBDD = {"off": 0, "light": 1, "full": 2}
_WHITE_BALANCE = ("camera", "auto", "daylight")
#: The names of the options that take one, with LibRaw's number for each: what commands offer.
CHOICES = dict(demosaic=DEMOSAICS, highlights=_HIGHLIGHTS, camera_matrix=_CAMERA_MATRIX, fbdd=_FBDD)
# LibRaw's gamm[0] is the curve's reciprocal power: 0.45 by default, BT.709's.
BT709 = (1 / 0.45, 4.5)

# The largest values of LibRaw's int and float fields (C's int32 and float32).
INT32_MAX = 2**31 - 1
FLOAT32_MAX = 3.4028234663852886e38

WhiteBalance = Literal["camera", "auto", "daylight"] | tuple[float, float, float, float]
Highlights = Literal["clip", "unclip", "blend"] | int


class InvalidOptions(ToolkitError, ValueError):
    """A value of DevelopOptions that LibRaw would not take, or misread: named with the
    field, in one line."""


@dataclasses.dataclass(frozen=True)
class DevelopOptions:
    """What `dcraw_process` is given: each field sets fields of LibRaw's
    `libraw_output_params_t` (named below, with the `dcraw_emu` flag), defaults LibRaw's
    except the white balance. Invalid values raise InvalidOptions (a ValueError) on
    construction."""

    #: user_qual (-q): linear 0, vng 1, ppg 2, ahd 3 (default), dcb 4, dht 11, aahd 12.
    #: X-Trans files get LibRaw's X-Trans interpolation in one pass for ppg and in three
    #: from ahd up; linear and vng work as for Bayer.
    demosaic: str = "ahd"
    #: dcb_iterations (-dcbi): DCB's extra refinement passes, 0 by default.
    dcb_iterations: int = 0
    #: dcb_enhance_fl (-dcbe): DCB's colour enhancement, off by default.
    dcb_enhance: bool = False
    #: half_size (-h): each 2x2 block one pixel, no demosaic; off by default.
    half_size: bool = False
    #: four_color_rgb (-f): the two greens apart through the demosaic; off by default.
    four_colour_rgb: bool = False
    #: use_camera_wb (-w), use_auto_wb (-a) or user_mul (-r): "camera" (as shot; the
    #: default here, where LibRaw's own is "daylight", the camera's pre-multipliers),
    #: "auto" (averaged over the picture) or four multipliers R, G, B, G2 (G2 0: as G).
    white_balance: WhiteBalance = "camera"
    #: use_camera_matrix (+M / -M): "dng" (default: the file's matrix for DNG files,
    #: for others only with the camera's white balance), "always" or "never".
    camera_matrix: str = "dng"
    #: highlight (-H): "clip" (0, default), "unclip" (1), "blend" (2), or 3 to 9 to
    #: reconstruct them (higher favours white).
    highlights: Highlights = "clip"
    #: exp_correc, exp_shift (-aexpo): an exposure shift in EV, -2 to +3 (LibRaw's 0.25
    #: to 8 as a factor); 0 (default) leaves it off.
    exposure: float = 0.0
    #: exp_preser (-aexpo's second value): how much of the highlights a brightening
    #: shift preserves, 0 (default) to 1.
    preserve_highlights: float = 0.0
    #: no_auto_bright (-W): no brightening to the picture's histogram; off by default.
    no_auto_bright: bool = False
    #: auto_bright_thr (-U): the share of pixels auto-brightening lets clip, 0.01 by default.
    auto_bright_threshold: float = 0.01
    #: bright (-b): brightness, 1.0 by default.
    bright: float = 1.0
    #: output_color (-o): raw 0, srgb 1 (default), adobe 2, wide 3, prophoto 4, xyz 5,
    #: aces 6; from LibRaw 0.21 p3 7 and rec2020 8.
    colour_space: str = "srgb"
    #: output_bps (-6 for 16): 8 (default) or 16 bits.
    bits: int = 8
    #: gamm[0], gamm[1] (-g): the curve's power and toe slope, BT.709's (1/0.45, 4.5) by
    #: default; a toe slope of 0 is a pure power curve; "linear" is (1, 1).
    gamma: tuple[float, float] | Literal["linear"] = BT709
    #: user_flip (-t): None (default) turns as the file says, 0 not at all, 3 by 180
    #: degrees, 5 a quarter counter-clockwise, 6 a quarter clockwise (any of 0 to 7).
    flip: int | None = None
    #: use_fuji_rotate (-j turns it off): non-square pixels stretched square and Fuji's
    #: 45-degree sensors turned upright; on by default.
    stretch: bool = True
    #: threshold (-n): wavelet denoise threshold, 0 (default, off); 100 to 1000 is usual.
    denoise_threshold: float = 0.0
    #: med_passes (-m): 3x3 median filter passes on the colour differences, 0 by default.
    median_passes: int = 0
    #: fbdd_noiserd (-fbdd): FBDD noise reduction before the demosaic, "off" (default),
    #: "light" or "full".
    fbdd: str = "off"
    #: aber[0], aber[2] (-C): chromatic aberration, the red and blue layers' scales
    #: (dcraw_emu's values; LibRaw keeps their reciprocals), (1, 1) by default.
    chromatic_aberration: tuple[float, float] = (1.0, 1.0)
    #: user_black (-k): the black level instead of the file's; None (default) the file's.
    user_black: int | None = None
    #: user_sat (-S): the saturation (white) level instead of the file's; None (default).
    user_saturation: int | None = None
    #: adjust_maximum_thr (-c): the maximum lowered to the brightest value found when that
    #: is above this share of it; 0.75 by default, 0 off.
    adjust_maximum_threshold: float = 0.75
    #: green_matching (-G): the two greens' levels matched; off by default.
    green_matching: bool = False

    def __post_init__(self) -> None:
        self._check_names()
        self._check_numbers()

    def _check_names(self) -> None:
        _choice("demosaic", self.demosaic, DEMOSAICS)
        _choice("camera_matrix", self.camera_matrix, _CAMERA_MATRIX)
        _choice("colour_space", self.colour_space, COLOUR_SPACES)
        _choice("fbdd", self.fbdd, _FBDD)
        needed = release_needed(self.colour_space)
        if needed is not None:
            raise InvalidOptions(
                f"colour_space {self.colour_space!r} needs LibRaw {needed} or later; "
                "the linked LibRaw is older"
            )
        if isinstance(self.white_balance, str):
            if self.white_balance not in _WHITE_BALANCE:
                raise InvalidOptions(
                    f"white_balance {self.white_balance!r} is none of {', '.join(_WHITE_BALANCE)}"
                    " nor four multipliers"
                )
        else:
            multipliers = tuple(self.white_balance)
            if len(multipliers) != 4 or not all(_number(m) and m >= 0 for m in multipliers):
                raise InvalidOptions("white_balance multipliers must be four numbers of 0 or more")
            if not all(m > 0 for m in multipliers[:3]):
                raise InvalidOptions("white_balance multipliers R, G and B must be above 0")
        if isinstance(self.highlights, str):
            _choice("highlights", self.highlights, _HIGHLIGHTS)
        elif not (_integer(self.highlights) and 3 <= self.highlights <= 9):
            raise InvalidOptions(
                f"highlights {self.highlights!r} is none of clip, unclip, blend nor a "
                "reconstruction level 3 to 9"
            )

    def _check_numbers(self) -> None:
        _within("dcb_iterations", self.dcb_iterations, 0, INT32_MAX, integer=True)
        _within("median_passes", self.median_passes, 0, INT32_MAX, integer=True)
        _within("denoise_threshold", self.denoise_threshold, 0, FLOAT32_MAX)
        # Shares of the pixels and of the maximum; LibRaw takes an adjust_maximum_thr
        # above 0.99999 for its default.
        _within("auto_bright_threshold", self.auto_bright_threshold, 0, 1)
        _within("adjust_maximum_threshold", self.adjust_maximum_threshold, 0, 0.99999)
        if not (_number(self.exposure) and -2 <= self.exposure <= 3):
            raise InvalidOptions(f"exposure {self.exposure!r} is not an EV shift from -2 to +3")
        if not (_number(self.preserve_highlights) and 0 <= self.preserve_highlights <= 1):
            raise InvalidOptions(f"preserve_highlights {self.preserve_highlights!r} is not 0 to 1")
        if not (_number(self.bright) and 0 < self.bright <= FLOAT32_MAX):
            raise InvalidOptions(
                f"bright {self.bright!r} is not a number above 0 and up to {FLOAT32_MAX:g}"
            )
        if self.bits not in (8, 16) or isinstance(self.bits, bool):
            raise InvalidOptions(f"bits {self.bits!r} is neither 8 nor 16")
        if self.gamma != "linear":
            power, slope = _pair("gamma", self.gamma)
            if not (power > 0 and math.isfinite(1 / power)):
                raise InvalidOptions(f"gamma power {power!r} is not above 0")
            _within("gamma toe slope", slope, 0, math.inf)
        red, blue = _pair("chromatic_aberration", self.chromatic_aberration)
        if not all(scale > 0 and math.isfinite(1 / scale) for scale in (red, blue)):
            raise InvalidOptions("chromatic_aberration scales must be above 0")
        if self.flip is not None and not (_integer(self.flip) and 0 <= self.flip <= 7):
            raise InvalidOptions(f"flip {self.flip!r} is not None nor 0 to 7")
        if self.user_black is not None:
            _within("user_black", self.user_black, 0, INT32_MAX, integer=True)
        if self.user_saturation is not None:
            _within("user_saturation", self.user_saturation, 1, INT32_MAX, integer=True)
        if not isinstance(self.white_balance, str):
            for multiplier in self.white_balance:
                _within("a white_balance multiplier", multiplier, 0, FLOAT32_MAX)

    def params(self) -> dict[str, float]:
        """The imgdata.params fields these options set, by LibRaw's names."""
        wb = self.white_balance
        multipliers = (0.0,) * 4 if isinstance(wb, str) else tuple(float(m) for m in wb)
        power, slope = (1.0, 1.0) if self.gamma == "linear" else self.gamma
        red, blue = self.chromatic_aberration
        fields: dict[str, float] = {
            "user_qual": DEMOSAICS[self.demosaic],
            "dcb_iterations": self.dcb_iterations,
            "dcb_enhance_fl": int(self.dcb_enhance),
            "half_size": int(self.half_size),
            "four_color_rgb": int(self.four_colour_rgb),
            "use_camera_wb": int(wb == "camera"),
            "use_auto_wb": int(wb == "auto"),
            "use_camera_matrix": _CAMERA_MATRIX[self.camera_matrix],
            "highlight": (
                _HIGHLIGHTS[self.highlights]
                if isinstance(self.highlights, str)
                else self.highlights
            ),
            "exp_correc": int(self.exposure != 0),
            "exp_shift": 2.0**self.exposure,
            "exp_preser": self.preserve_highlights,
            "no_auto_bright": int(self.no_auto_bright),
            "auto_bright_thr": self.auto_bright_threshold,
            "bright": self.bright,
            "output_color": COLOUR_SPACES[self.colour_space],
            "output_bps": self.bits,
            # LibRaw's own 0.45 by default, which 1 / (1 / 0.45) misses by an ulp.
            "gamm[0]": 0.45 if power == BT709[0] else 1 / power,
            "gamm[1]": slope,
            "user_flip": -1 if self.flip is None else self.flip,
            "use_fuji_rotate": int(self.stretch),
            "threshold": self.denoise_threshold,
            "med_passes": self.median_passes,
            "fbdd_noiserd": _FBDD[self.fbdd],
            "aber[0]": 1 / red,
            "aber[2]": 1 / blue,
            "user_black": -1 if self.user_black is None else self.user_black,
            "user_sat": -1 if self.user_saturation is None else self.user_saturation,
            "adjust_maximum_thr": self.adjust_maximum_threshold,
            "green_matching": int(self.green_matching),
        }
        fields.update({f"user_mul[{i}]": m for i, m in enumerate(multipliers)})
        return fields


def _number(value: object) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def _integer(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _choice(field: str, value: object, choices: Mapping[str, int]) -> None:
    if value not in choices:
        raise InvalidOptions(f"{field} {value!r} is none of {', '.join(choices)}")


def _within(field: str, value: Any, low: float, high: float, integer: bool = False) -> None:
    if not (_integer(value) if integer else _number(value)) or not low <= value <= high:
        kind = "a whole number" if integer else "a number"
        low_text, high_text = (f"{bound}" if integer else f"{bound:g}" for bound in (low, high))
        bounds = f"of {low_text} or more" if high == math.inf else f"from {low_text} to {high_text}"
        raise InvalidOptions(f"{field} {value!r} is not {kind} {bounds}")


def _pair(field: str, value: object) -> tuple[float, float]:
    pair = tuple(value) if isinstance(value, (tuple, list)) else ()
    if len(pair) != 2 or not all(_number(v) for v in pair):
        raise InvalidOptions(f"{field} {value!r} is not two numbers")
    return float(pair[0]), float(pair[1])


def options_of(options: DevelopOptions | None, fields: Mapping[str, Any]) -> DevelopOptions:
    """`options` with `fields` replaced, or the defaults with them; TypeError on a
    keyword that is no option."""
    base = DevelopOptions() if options is None else options
    unknown = set(fields) - {f.name for f in dataclasses.fields(DevelopOptions)}
    if unknown:
        raise TypeError(f"develop() has no option {', '.join(sorted(unknown))}")
    return dataclasses.replace(base, **fields) if fields else base


def _refuse_crashing_denoise(options: DevelopOptions) -> None:
    """InvalidOptions for wavelet denoise where the LibRaw loaded is a 0.22 built with
    OpenMP: that branch of its wavelet_denoise sizes its buffers with a count it never
    sets (0.20 and 0.21 do not), and the branch is chosen when LibRaw is built."""
    from zub_libraw_tools import _native

    version = _native.libraw_version_number()
    if options.denoise_threshold <= 0 or version >> 8 != 0x0016:
        return
    if _native.libraw_openmp():
        raise InvalidOptions(
            f"denoise_threshold {options.denoise_threshold:g}: LibRaw 0.22.{version & 0xFF} built "
            "with OpenMP crashes in wavelet denoise, on any number of threads; develop without "
            "it, or with another LibRaw"
        )


def _processed(processor: zub_libraw.LibRaw, options: DevelopOptions) -> tuple[np.ndarray, bytes]:
    import numpy as np

    from zub_libraw_tools import _native

    def allocate(height: int, width: int, colours: int, bits: int) -> np.ndarray:
        return np.empty((height, width, colours), np.uint16 if bits == 16 else np.uint8)

    _refuse_crashing_denoise(options)
    code, image, profile = _native.develop(processor, options.params(), allocate)
    if code != 0:
        raise LibRawFailure("dcraw_process", code)
    return image, profile


def prepare_processor(
    processor: zub_libraw.LibRaw, options: DevelopOptions | None = None, **fields: Any
) -> None:
    """Write the options into the processor's imgdata.params before its open_file, as
    dcraw_emu does: LibRaw reads camera_matrix and white_balance "camera" (which colour
    matrix) and half_size, denoise_threshold and chromatic_aberration (an even size for
    a mosaic) while it opens the file."""
    from zub_libraw_tools import _native

    _native.set_params(processor, options_of(options, fields).params())


def develop_processor(
    processor: zub_libraw.LibRaw, options: DevelopOptions | None = None, **fields: Any
) -> np.ndarray:
    """The picture of a processor the caller opened and unpacked, in this process;
    LibRawFailure when dcraw_process fails (out of order before unpack). What LibRaw
    read at open_file follows the params the processor had then: `prepare_processor`
    with the same options before open_file gives what `develop()` gives."""
    return _processed(processor, options_of(options, fields))[0]


def develop(
    path: Source,
    options: DevelopOptions | None = None,
    *,
    isolated: bool = True,
    timeout: float | None = DEFAULT_TIMEOUT,
    on_warning: Callable[[str], object] | None = None,
    **fields: Any,
) -> np.ndarray:
    """The picture of the raw file `path` as LibRaw's `dcraw_process` makes it with
    `options` (or its fields as keywords). In a reader process unless `isolated` is
    False; `timeout` is the seconds the reader may take, None for no limit.
    `on_warning` is called with each line LibRaw reported while it read the file (its
    data errors and warnings). LibRawFailure when LibRaw refuses the file, a
    ReaderError when it crashes or hangs the reader.
    `path` may also be a binary file object, a buffer or a URL (see `sources`)."""
    from zub_libraw_tools.reader.pool import answer_here, shared_reader

    path = source(path)  # ValueError for a name no file can have, before any reader
    chosen = options_of(options, fields)
    _refuse_crashing_denoise(chosen)
    params = chosen.params()
    said: Sequence[str] = ()
    try:
        if isolated:
            answer = shared_reader().ask("develop", path, timeout=timeout, params=params)
        else:
            answer = answer_here("develop", path, params=params)
        said = answer.warnings
    except ReaderError as error:
        if type(error) is ReaderError:  # it answered, and not as it should: its lines too
            said = error.warnings
        raise
    finally:
        if on_warning is not None:
            for warning in said:
                on_warning(warning)
    return typing.cast("np.ndarray", answer.value)


def output_profile(options: DevelopOptions) -> bytes:
    """The ICC profile LibRaw builds for the options' colour space and gamma, as
    dcraw_emu's TIFFs carry it (b'' for raw colour): LibRaw's own bytes, which depend on
    nothing else, so they come from a tiny picture of ours developed here, never from
    a reader that a file may have taken over."""
    import tempfile

    import numpy as np

    from zub_libraw_tools.dng import write_dng
    from zub_libraw_tools.libraw_calls import open_raw, unpack

    with tempfile.TemporaryDirectory() as folder:
        processor = open_raw(write_dng(f"{folder}/grey.dng", np.full((24, 24), 1000)))
        unpack(processor)
    tiny = dataclasses.replace(options, half_size=True, flip=0, denoise_threshold=0.0)
    return _processed(processor, tiny)[1]
