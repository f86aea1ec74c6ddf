"""What LibRaw reads from a raw file beyond the module's records: the camera's embedded
preview, the lens and the GPS position, through the toolkit's native part. Each reads
from a processor the caller opened (libraw_calls.open_raw), so a file is opened once."""

from __future__ import annotations

import dataclasses

import zub_libraw
from zub_libraw_tools import _native
from zub_libraw_tools.codes import OUT_OF_ORDER_CALL, SUCCESS
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.text import Text, decode_text

__all__ = [
    "BITMAP",
    "JPEG",
    "Lens",
    "Position",
    "Preview",
    "read_lens",
    "read_position",
    "read_preview",
]

#: Preview.format of a JPEG preview: `data` is a JPEG file.
JPEG = "jpeg"
#: Preview.format of a bitmap preview: `data` is rows of 8-bit pixels.
BITMAP = "bitmap"


@dataclasses.dataclass(frozen=True)
class Preview:
    """The embedded preview as LibRaw hands it out: a JPEG file's bytes (LibRaw adds an
    Exif block where the camera's JPEG has none), or rows of 8-bit pixels of `colours`
    components. `width` and `height` are LibRaw's; for a JPEG the file's own count."""

    format: str
    width: int
    height: int
    colours: int
    data: bytes


def read_preview(processor: zub_libraw.LibRaw) -> Preview:
    """LibRawFailure (unpack_thumb, or dcraw_make_mem_thumb for a format LibRaw cannot
    hand out) when the file has no preview LibRaw reads."""
    unpacked = _native.unpack_thumb(processor)
    # Out of order also when this processor's preview is unpacked already: then the
    # copy below succeeds.
    if unpacked not in (SUCCESS, OUT_OF_ORDER_CALL):
        raise LibRawFailure("unpack_thumb", unpacked)
    record = _native.preview_record(processor)
    code, data = _native.make_mem_thumb(processor)
    if unpacked != SUCCESS and code != SUCCESS:
        raise LibRawFailure("unpack_thumb", unpacked)
    if code != SUCCESS:
        raise LibRawFailure("dcraw_make_mem_thumb", code)
    kind = JPEG if record.format == _native.THUMBNAIL_JPEG else BITMAP
    return Preview(kind, record.width, record.height, record.colors, data)


@dataclasses.dataclass(frozen=True)
class Lens:
    """The lens as the file names it (EXIF LensModel or DNG), its focal range in mm and
    its widest apertures (f-numbers) at either end; None where the file does not say."""

    name: Text | None
    min_focal: float | None
    max_focal: float | None
    max_aperture_wide: float | None
    max_aperture_tele: float | None


def read_lens(processor: zub_libraw.LibRaw) -> Lens:
    """imgdata.lens of an opened processor."""
    lens = _native.lens(processor)
    return Lens(
        None if lens.name is None else decode_text(lens.name),
        lens.min_focal,
        lens.max_focal,
        lens.max_aperture_wide,
        lens.max_aperture_tele,
    )


@dataclasses.dataclass(frozen=True)
class Position:
    """Signed decimal degrees (north and east positive) and metres above sea level."""

    latitude: float
    longitude: float
    altitude: float


def read_position(processor: zub_libraw.LibRaw) -> Position | None:
    """None where LibRaw read no position (or a GPS block of zeros)."""
    position = _native.position(processor)
    if position is None:
        return None
    return Position(position.latitude, position.longitude, position.altitude)
