"""LibRaw's thumbnail, lens and GPS records of a zub_libraw.LibRaw, a catalogue row's values
in one call, and the LibRaw loaded"""

from collections.abc import Callable, Mapping
from typing import Any, final

import zub_libraw

THUMBNAIL_UNKNOWN: int
THUMBNAIL_JPEG: int
THUMBNAIL_BITMAP: int
THUMBNAIL_BITMAP16: int
THUMBNAIL_LAYER: int
THUMBNAIL_ROLLEI: int
LIBRAW_INTERFACE: int
TILE_PERIOD: int
CAPTURE_TIME_FORMAT: str
VALUE: int
REFUSED: int
NO_MEMORY: int
FAULT: int

@final
class PreviewRecord:
    """imgdata.thumbnail, LibRaw's record of the embedded preview, as unpack_thumb() left it
    (its bytes through make_mem_thumb())"""

    @property
    def format(self) -> int:
        """LibRaw_thumbnail_formats: the THUMBNAIL_* constants"""

    @property
    def width(self) -> int:
        """twidth: width in pixels (0 for some JPEGs)"""

    @property
    def height(self) -> int:
        """theight: height in pixels (0 for some JPEGs)"""

    @property
    def colors(self) -> int:
        """tcolors: colour components"""

    @property
    def length(self) -> int:
        """tlength: bytes LibRaw holds"""

def unpack_thumb(processor: zub_libraw.LibRaw) -> int:
    """LibRaw::unpack_thumb() on the processor's open file: a LibRaw return code. A fatal one
    (below -100000) means LibRaw closed the file and freed what it had read of it."""

def preview_record(processor: zub_libraw.LibRaw) -> PreviewRecord:
    """The processor's record of its embedded preview (imgdata.thumbnail)"""

def make_mem_thumb(processor: zub_libraw.LibRaw) -> tuple[int, bytes]:
    """LibRaw::dcraw_make_mem_thumb() after unpack_thumb(): (code, bytes), the bytes empty
    unless the code is 0. A JPEG as LibRaw hands it out (with an Exif block added where the
    camera's has none, and its GPS references mended), a bitmap as rows of 8-bit pixels."""

def row_picture_of(
    processor: zub_libraw.LibRaw, name: bytes | str, largest: int, half_size: Mapping[str, float]
) -> tuple[int, dict[str, Any] | None]:
    """A catalogue row's picture by the catalogue's rule (thumbnails.upright_jpegs): (status,
    value) as the reader's row op replies: status 0 with the picture {source, preview_jpeg,
    flip, width, height, colours, data}, 1 {call, code}, 2 None (no memory). For rows read by
    the module's processors."""

@final
class Lens:
    """imgdata.lens: None where the file does not say"""

    @property
    def name(self) -> bytes | None:
        """Lens: the lens model's bytes as the file has them"""

    @property
    def min_focal(self) -> float | None:
        """MinFocal: shortest focal length, mm"""

    @property
    def max_focal(self) -> float | None:
        """MaxFocal: longest focal length, mm"""

    @property
    def max_aperture_wide(self) -> float | None:
        """MaxAp4MinFocal: widest aperture (f-number) at the shortest focal length"""

    @property
    def max_aperture_tele(self) -> float | None:
        """MaxAp4MaxFocal: widest aperture (f-number) at the longest focal length"""

def lens(processor: zub_libraw.LibRaw) -> Lens:
    """The lens record of the processor's open file"""

@final
class Position:
    """imgdata.other.parsed_gps as a position"""

    @property
    def latitude(self) -> float:
        """decimal degrees, north positive"""

    @property
    def longitude(self) -> float:
        """decimal degrees, east positive"""

    @property
    def altitude(self) -> float:
        """metres, above sea level positive"""

def position(processor: zub_libraw.LibRaw) -> Position | None:
    """The GPS position of the processor's open file, or None where it has none"""

def libraw_version() -> str:
    '''LibRaw::version() of the library loaded: its release, as "0.21.4-Release"'''

def libraw_version_number() -> int:
    """LibRaw::versionNumber() of the library loaded: major << 16 | minor << 8 | patch"""

def libraw_openmp() -> bool:
    """Whether the library loaded was built with OpenMP (it needs libgomp): LibRaw chooses its
    OpenMP branches when it is built, so no thread count avoids them"""

def camera_list() -> list[str]:
    '''LibRaw::cameraList(): every camera model the library loaded knows, as "Make Model"'''

def camera_count() -> int:
    """LibRaw::cameraCount(): how many models camera_list() gives"""

def return_codes() -> list[tuple[int, str, str]]:
    """LibRaw's return codes as (code, name, text): the names of the headers the build used, the
    texts libraw_strerror() of the library loaded gives"""

def libraw_strerror(code: int) -> str:
    """libraw_strerror() of the library loaded: the text of `code`, "Unknown error code" for a
    code it does not know"""

def catalogue_values(processor: zub_libraw.LibRaw) -> dict[str, Any]:
    """The values metadata.Metadata holds of the processor's open file but the lens and the
    position, in its groups (camera, exposure, sizes and levels as tuples of their fields):
    texts str where UTF-8 and their bytes where not, numbers a file does not give None,
    `tile` the smallest tile of COLOR's indices (core.tile_letters makes them letters)"""

def set_params(processor: zub_libraw.LibRaw, options: Mapping[str, float]) -> None:
    """Write `options` (imgdata.params fields by name, as develop() takes them) into the
    processor's params, to stay: for open_file, which reads some of them."""

def develop(
    processor: zub_libraw.LibRaw,
    options: Mapping[str, float],
    allocate: Callable[[int, int, int, int], Any],
) -> tuple[int, Any, bytes]:
    """LibRaw::dcraw_process() on an unpacked processor with `options` (imgdata.params fields by
    name: user_qual, gamm[0], ...) set for it, then copy_mem_image() into allocate(height,
    width, colours, bits): (code, that buffer or None, the output ICC profile or b'').
    Afterwards the processor reads as after unpack: its params, sizes, colour data and
    progress are put back and the processed image freed."""

def develop_params() -> dict[str, str]:
    """The imgdata.params fields develop() and set_params() take: name to "int" (whole numbers
    only) or "float"."""

@final
class Arrays:
    """The image buffer of one answer: the bytes its arrays' offsets count into"""

def answer(op: str, fd: int, args: dict) -> tuple:
    """(status, value, warnings, arrays) of op on the file open at fd, as the reader answers it
    (its reply decoded by msgpack), in this process; fd stays open"""

def layouts() -> dict:
    """Every reply layout by name: [(field, kind, nullable, detail), ...]; detail is a record's
    layout name, a list's (length or 0, element), an array's (dtype, shape or ())"""

def record_layouts() -> dict:
    """The module's record classes by name: [(field, kind, dtype, shape, record), ...]"""

def reader_program() -> str:
    """The path of the zub-reader program installed beside this module"""
