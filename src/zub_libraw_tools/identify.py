"""What LibRaw reads of a raw file, as one record: `read(path)` gives its `Metadata`.

`zub-raw identify` prints these values, the catalogue's rows hold them and the gallery
shows them: the reader's `metadata` operation, run in a reader process unless asked
otherwise (`extract` reads the same of a processor of the caller's own).

    metadata = read("IMG_0001.CR2")
    metadata.camera.model, metadata.exposure.shutter, metadata.sizes.width

Texts that are not UTF-8 come with their bytes escaped after text.UNDECODABLE_MARK;
numbers a file does not give are None.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Iterable, Iterator
from typing import Any

import zub_libraw
from zub_libraw_tools import _native
from zub_libraw_tools.codes import SUCCESS, lookup
from zub_libraw_tools.embedded import Lens, Position, read_lens, read_position
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.names import FileName, display_name, file_system_reason
from zub_libraw_tools.reader import (
    DEFAULT_TIMEOUT,
    IsolatedReader,
    ReaderError,
    answer_here,
    shared_reader,
)
from zub_libraw_tools.sources import Source, source
from zub_libraw_tools.text import decode_text
from zub_libraw_tools.values import CaptureTime, tile_letters

__all__ = [
    "FLIPS",
    "LAYOUTS",
    "Camera",
    "Colour",
    "Exposure",
    "Levels",
    "Metadata",
    "Sizes",
    "Texts",
    "code_record",
    "extract",
    "in_order",
    "read",
    "read_many",
]

#: Sizes.flip's codes in words.
FLIPS = {0: "none", 3: "180 degrees", 5: "90 degrees counter-clockwise", 6: "90 degrees clockwise"}
#: Colour.filters' codes that name a layout, in words (one above 1000 is a Bayer mask).
LAYOUTS = {0: "none (a linear or full-colour raw)", 1: "Leaf CatchLight 16x16", 9: "X-Trans 6x6"}


@dataclasses.dataclass(frozen=True, slots=True)
class Camera:
    """The camera as the file names it."""

    #: The maker as the file writes it (idata.make).
    make: str
    #: The model as the file writes it (idata.model).
    model: str
    #: LibRaw's name of the maker, the same for all its files (idata.normalized_make).
    normalized_make: str
    #: LibRaw's name of the model (idata.normalized_model).
    normalized_model: str
    #: The firmware or program that wrote the file (idata.software).
    software: str


@dataclasses.dataclass(frozen=True, slots=True)
class Exposure:
    """How the picture was taken; each None where the file gives none (LibRaw holds 0)."""

    #: ISO speed.
    iso: float | None
    #: Exposure time, seconds (LibRaw's single precision: 1/250 s is 0.004000000189989805).
    shutter: float | None
    #: Aperture, f-number.
    aperture: float | None
    #: Focal length, millimetres.
    focal_length: float | None


@dataclasses.dataclass(frozen=True, slots=True)
class Sizes:
    """The raw frame, its visible area and the picture processing makes of it, in pixels."""

    #: The whole raw frame, photosites across.
    raw_width: int
    #: The whole raw frame, photosites down.
    raw_height: int
    #: The visible area across, inside the margins.
    width: int
    #: The visible area down.
    height: int
    #: Photosites left of the visible area.
    left_margin: int
    #: Photosites above the visible area.
    top_margin: int
    #: The processed picture across before it is turned (pixel aspect corrected).
    iwidth: int
    #: The processed picture down before it is turned.
    iheight: int
    #: Width of a photosite over its height (1 for square ones).
    pixel_aspect: float
    #: How the picture is turned upright: 0 none, 3 180°, 5 90° counter-clockwise, 6 90°
    #: clockwise (FLIPS names them).
    flip: int

    @property
    def flip_text(self) -> str:
        """The turn in words: `90 degrees clockwise`."""
        return FLIPS.get(self.flip, "unknown")


@dataclasses.dataclass(frozen=True, slots=True)
class Colour:
    """The colour filter, the camera's balance and its colour matrix."""

    #: The letter of each colour index, as LibRaw names them (`RGBG`).
    cdesc: str
    #: LibRaw's filter code: a 32-bit mask for a Bayer mosaic, 9 for X-Trans, 1 for Leaf's
    #: 16x16, 0 without a mosaic (a linear or full-colour raw).
    filters: int
    #: The smallest tile of the mosaic that repeats over what COLOR gives, a string of
    #: colour letters per row; empty without a mosaic, or when none repeats within
    #: values.COLOUR_PERIOD.
    pattern: tuple[str, ...]
    #: The as-shot white balance multipliers of the colours (cam_mul); the first is -1 or 0
    #: when the file has none.
    cam_mul: tuple[float, ...]
    #: The matrix from the camera's colours to sRGB: 3 rows of 4 (rgb_cam).
    rgb_cam: tuple[tuple[float, ...], ...]
    #: The DNG's BaselineExposure, EV; None when the file is not a DNG.
    baseline_exposure: float | None

    @property
    def layout(self) -> str:
        """The kind of mosaic in words: `Bayer`, `X-Trans 6x6`, ..."""
        if self.filters in LAYOUTS:
            return LAYOUTS[self.filters]
        return "Bayer" if self.filters > 1000 else f"filters code {self.filters}"

    @property
    def as_shot_white_balance(self) -> bool:
        """Whether the file has an as-shot balance (LibRaw otherwise uses its automatic one)."""
        return self.cam_mul[0] > 0


@dataclasses.dataclass(frozen=True, slots=True)
class Levels:
    """The values decoders may change during unpack."""

    #: The black level, in raw units.
    black: int
    #: The white level: the largest raw value LibRaw expects.
    maximum: int
    #: The largest raw value found; 0 until processing sets it.
    data_maximum: int
    #: Bits per raw sample.
    raw_bps: int


@dataclasses.dataclass(frozen=True, slots=True)
class Texts:
    """The photographer's texts."""

    #: The artist (other.artist).
    artist: str
    #: The image description (other.desc).
    description: str
    #: LibRaw's names of the text fields whose bytes are not UTF-8, camera's first
    #: (`make` ... `software`, `cdesc`, `artist`, `desc`).
    not_utf8: tuple[str, ...]


@dataclasses.dataclass(frozen=True, slots=True)
class Metadata:
    """What LibRaw reads of a raw file after open_file, and after unpack when asked."""

    #: The file's name for people (names.display_name); empty when not known.
    file: str
    #: open_file's return code: always SUCCESS, as `read` raises for a file LibRaw refuses.
    open_code: int
    #: unpack's return code; None when unpack was not asked.
    unpack_code: int | None
    #: The camera.
    camera: Camera
    #: The lens; its fields None where the file does not say.
    lens: Lens
    #: The capture time: the camera's clock and that clock read as UTC, None when unknown.
    taken: CaptureTime
    #: ISO, shutter, aperture and focal length.
    exposure: Exposure
    #: The frame's sizes and how it is turned.
    sizes: Sizes
    #: The filter mosaic, the balance and the colour matrix.
    colour: Colour
    #: Black, white and bits after open_file.
    levels: Levels
    #: The same after unpack; None when unpack was not asked or failed.
    unpack_levels: Levels | None
    #: Where the picture was taken; None without a GPS position.
    place: Position | None
    #: Artist and description.
    texts: Texts
    #: What LibRaw wrote to stderr while reading the file, a line each (in a reader only).
    warnings: tuple[str, ...]

    def as_dict(self) -> dict[str, Any]:
        """Plain values for JSON, as `zub-raw identify --json` prints them: `open_file` and
        `unpack` as {code, name, message}, `libraw` the LibRaw that read it."""
        colour = self.colour
        return {
            "file": self.file,
            "open_file": code_record(self.open_code),
            "camera": _fields(self.camera),
            "sizes": _fields(self.sizes),
            "colour": {
                "cdesc": colour.cdesc,
                "filters": colour.filters,
                "layout": colour.layout,
                "pattern": list(colour.pattern),
                "as_shot_white_balance": colour.as_shot_white_balance,
                "cam_mul": list(colour.cam_mul),
                "rgb_cam": [list(row[:3]) for row in colour.rgb_cam],
                "dng": colour.baseline_exposure is not None,
                "baseline_exposure": colour.baseline_exposure,
            },
            "exposure": _fields(self.exposure),
            "taken": {"clock": self.taken.text, "epoch": self.taken.epoch},
            "texts": {"artist": self.texts.artist, "description": self.texts.description},
            "not_utf8": list(self.texts.not_utf8),
            "open_file_levels": _fields(self.levels),
            "unpack": None if self.unpack_code is None else code_record(self.unpack_code),
            "unpack_levels": None if self.unpack_levels is None else _fields(self.unpack_levels),
            "warnings": list(self.warnings),
            "libraw": _native.libraw_version(),  # the readers run the caller's library
        }


def _fields(record: Any) -> dict[str, Any]:
    return {field.name: getattr(record, field.name) for field in dataclasses.fields(record)}


def code_record(code: int) -> dict[str, Any]:
    """A return code for JSON: {code, name, message}."""
    name, message = lookup(code)
    return {"code": code, "name": name, "message": message}


# The extraction, in the process that opened the file.

CAMERA = tuple(field.name for field in dataclasses.fields(Camera))


def extract(processor: zub_libraw.LibRaw, unpack: bool, file: str = "") -> Metadata:
    """The Metadata of the file `processor` opened (unpacking it when asked), with no
    warnings: a reader's come beside its value. Three native calls read the values (the
    row's, the lens's and the GPS position's), as a catalogue reads thousands of files."""
    values = _native.catalogue_values(processor)
    not_utf8: list[str] = []

    def text(value: str | bytes, field: str) -> str:
        if isinstance(value, str):
            return value
        not_utf8.append(field)
        return decode_text(value).shown

    camera = Camera(*map(text, values["camera"], CAMERA))
    cdesc = text(values["cdesc"], "cdesc")
    texts = (text(values["artist"], "artist"), text(values["desc"], "desc"))
    colour = Colour(
        cdesc,
        values["filters"],
        tuple(tile_letters(values["tile"], cdesc)),
        values["cam_mul"],
        values["rgb_cam"],
        values["baseline_exposure"],
    )
    unpack_code = unpack_levels = None
    if unpack:
        unpack_code = processor.unpack()
        if unpack_code == SUCCESS:
            color = processor.imgdata.color
            unpack_levels = Levels(color.black, color.maximum, color.data_maximum, color.raw_bps)
    return Metadata(
        file=file,
        open_code=SUCCESS,
        unpack_code=unpack_code,
        camera=camera,
        lens=read_lens(processor),
        taken=CaptureTime(*values["taken"]),
        exposure=Exposure(*values["exposure"]),
        sizes=Sizes(*values["sizes"]),
        colour=colour,
        levels=Levels(*values["levels"]),
        unpack_levels=unpack_levels,
        place=read_position(processor),
        texts=Texts(*texts, tuple(not_utf8)),
        warnings=(),
    )


def from_value(file: str, value: dict[str, Any], warnings: tuple[str, ...] = ()) -> Metadata:
    """The Metadata of a `metadata` answer, its layout checked (answers.check_metadata):
    the reader's path and the in-process one build it here alike."""
    not_utf8: list[str] = []

    def text(held: str | bytes, field: str) -> str:
        if isinstance(held, str):
            return held
        not_utf8.append(field)
        return decode_text(held).shown

    camera = Camera(*(text(value["camera"][name], name) for name in CAMERA))
    cdesc = text(value["cdesc"], "cdesc")
    texts = (text(value["artist"], "artist"), text(value["desc"], "desc"))
    colour = Colour(
        cdesc,
        value["filters"],
        tuple(tile_letters(value["tile"], cdesc)),
        tuple(value["cam_mul"]),
        tuple(tuple(row) for row in value["rgb_cam"]),
        value["baseline_exposure"],
    )
    lens, place, unpacked = value["lens"], value["place"], value["unpack_levels"]
    name = lens["name"]
    return Metadata(
        file=file,
        open_code=SUCCESS,
        unpack_code=value["unpack_code"],
        camera=camera,
        lens=Lens(
            None if name is None else decode_text(name if type(name) is bytes else name.encode()),
            lens["min_focal"],
            lens["max_focal"],
            lens["max_aperture_wide"],
            lens["max_aperture_tele"],
        ),
        taken=CaptureTime(value["taken"]["text"], value["taken"]["epoch"]),
        exposure=Exposure(**value["exposure"]),
        sizes=Sizes(**value["sizes"]),
        colour=colour,
        levels=Levels(**value["levels"]),
        unpack_levels=None if unpacked is None else Levels(**unpacked),
        place=None if place is None else Position(**place),
        texts=Texts(*texts, tuple(not_utf8)),
        warnings=warnings,
    )


# Reading: in a reader, or here.


def read(
    path: Source,
    *,
    isolated: bool = True,
    unpack: bool = True,
    timeout: float | None = DEFAULT_TIMEOUT,
) -> Metadata:
    """The Metadata of the raw file `path`, read in a reader process unless `isolated`
    is False (then LibRaw's warnings go to this process's stderr): one this process
    keeps for its top-level calls, so only the first call waits for a reader to start.
    `timeout` is the reader's, in seconds (None: no limit). LibRawFailure when LibRaw
    refuses the file, with the file system's reason where that explains it; unpack's
    failure is kept in `unpack_code`. A ReaderError when the file crashes or hangs its
    reader; ValueError for a name no file can have. `path` may also be a binary file
    object, a buffer or a URL (see `sources`)."""
    path = source(path)
    try:
        if not isolated:
            return answer_here("metadata", path, unpack=unpack).value
        return shared_reader().ask("metadata", path, unpack=unpack, timeout=timeout).value
    except LibRawFailure as refused:
        raise _refused(path, refused) from None


def read_many(
    paths: Iterable[Source],
    *,
    jobs: int | None = None,
    timeout: float | None = DEFAULT_TIMEOUT,
    unpack: bool = True,
) -> Iterator[tuple[Source, Metadata | LibRawFailure | ReaderError]]:
    """(path, its Metadata or what failed) for every path, in their order, read in `jobs`
    reader processes (one per CPU by default). A file LibRaw refuses gives LibRawFailure
    (see `read`), one that crashes or hangs its reader a ReaderError: either costs only
    its own file. ReaderStartError when no reader starts."""
    given = list(paths)
    names = [source(name, check=False) for name in given]  # a bad name costs its item
    with IsolatedReader(jobs, timeout=timeout) as reader:
        for index, ended in in_order(reader.ask_many("metadata", names, unpack=unpack)):
            if isinstance(ended, LibRawFailure):
                yield given[index], _refused(names[index], ended)
            elif isinstance(ended, ReaderError):
                yield given[index], ended
            else:
                yield given[index], ended.value


def _refused(name: FileName, refused: LibRawFailure) -> LibRawFailure:
    """A refusal as this process tells it: the file named, the file system's reason (what
    the caller's own open found, or finds now) and the reader's warnings."""
    reason = refused.reason or file_system_reason(name)
    return LibRawFailure(refused.call, refused.code, display_name(name), refused.warnings, reason)


def in_order(results: Iterable[tuple[int, Any]]) -> Iterator[tuple[int, Any]]:
    """Results that come as each item ends, in the order of the items."""
    waiting: dict[int, Any] = {}
    following = 0
    for index, result in results:
        waiting[index] = result
        while following in waiting:
            yield following, waiting.pop(following)
            following += 1
