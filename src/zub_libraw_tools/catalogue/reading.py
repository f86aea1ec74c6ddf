"""Reading files into the values of their rows, in isolated reader processes.

`read_all` asks the readers for each file's `row` (its values and, when asked, its
pictures, from one open) and turns what each ended in (an answer, LibRaw's refusal, or
its reader's crash, timeout or lack of memory) into a row's values.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import TYPE_CHECKING, Any

from zub_libraw_tools.answers import check_row_values
from zub_libraw_tools.catalogue.rows import (
    CRASHED,
    ERROR,
    OK,
    TIMEOUT,
    UNREADABLE,
    UNSUPPORTED,
    PictureSizes,
    Result,
    Task,
    failure,
)
from zub_libraw_tools.catalogue.tree import file_of, with_reason
from zub_libraw_tools.codes import FILE_UNSUPPORTED, SUCCESS
from zub_libraw_tools.identify import Metadata, from_value
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.names import FileName
from zub_libraw_tools.reader import (
    Answer,
    IsolatedReader,
    ReaderCrashed,
    ReaderError,
    ReaderTimeout,
    answer_here,
)
from zub_libraw_tools.values import pattern_text

if TYPE_CHECKING:
    from zub_libraw_tools import thumbnails


def columns(metadata: Metadata) -> Result:
    """A row's values of what LibRaw read (rows.COLUMNS says what each holds)."""
    camera, exposure, sizes, colour = (
        metadata.camera,
        metadata.exposure,
        metadata.sizes,
        metadata.colour,
    )
    lens, place = metadata.lens, metadata.place
    result: Result = {
        "status": OK,
        "make": camera.make,
        "model": camera.model,
        "normalized_make": camera.normalized_make,
        "normalized_model": camera.normalized_model,
        "software": camera.software,
        "artist": metadata.texts.artist,
        "capture_time": metadata.taken.text,
        "capture_epoch": metadata.taken.epoch,
        "iso": exposure.iso,
        "shutter": exposure.shutter,
        "aperture": exposure.aperture,
        "focal_length": exposure.focal_length,
        "raw_width": sizes.raw_width,
        "raw_height": sizes.raw_height,
        "width": sizes.width,
        "height": sizes.height,
        "left_margin": sizes.left_margin,
        "top_margin": sizes.top_margin,
        "flip": sizes.flip,
        "filters": colour.filters,
        "pattern": pattern_text(colour.pattern),
        "colours": colour.cdesc,
        "black": metadata.levels.black,
        "maximum": metadata.levels.maximum,
        "cam_mul": list(colour.cam_mul),
        "rgb_cam": [list(row) for row in colour.rgb_cam],
        "baseline_exposure": colour.baseline_exposure,
        "lens": None if lens.name is None else lens.name.shown,
        "lens_min_focal": lens.min_focal,
        "lens_max_focal": lens.max_focal,
        "lens_max_aperture_wide": lens.max_aperture_wide,
        "lens_max_aperture_tele": lens.max_aperture_tele,
    }
    if place is not None:
        result.update(latitude=place.latitude, longitude=place.longitude, altitude=place.altitude)
    code = metadata.unpack_code
    if code is not None:
        result["unpack_code"] = code
        if code != SUCCESS:
            result.update(failure(ERROR, code, message=str(LibRawFailure("unpack", code))))
        elif metadata.unpack_levels is not None:
            unpacked = metadata.unpack_levels
            result.update(black_unpacked=unpacked.black, maximum_unpacked=unpacked.maximum)
    return result


def picture_sides(sizes: PictureSizes) -> list[int]:
    """The long edges of the pictures a row keeps: the thumbnail's and the large view's
    (the thumbnail's again when there is none)."""
    return [sizes.thumbnail, sizes.large or sizes.thumbnail]


def picture_columns(made: Sequence[thumbnails.Thumbnail], sizes: PictureSizes) -> dict[str, object]:
    """The row's picture columns of the JPEGs made for `picture_sides(sizes)`."""
    small, large = made
    return {
        "thumbnail_source": small.source,
        "thumbnail": small.data,
        "thumbnail_width": small.width,
        "thumbnail_height": small.height,
        "large": large.data if sizes.large else None,
        "large_width": large.width if sizes.large else None,
        "large_height": large.height if sizes.large else None,
        "thumbnail_size": sizes.thumbnail,
        "large_size": sizes.large,
    }


def row_of_answer(
    file: str, value: dict[str, Any], asked: list[int] | None, warnings: Sequence[str] = ()
) -> Result:
    """A row's values of a `row` answer whose layout was checked (answers.check_row):
    the columns of its metadata, its pictures when `asked` ([thumbnail size, large size]),
    all checked as the row takes them."""
    result = columns(from_value(file, value["metadata"]))
    sizes = None if asked is None else PictureSizes(*asked)
    if sizes is not None and result["status"] == OK:
        from zub_libraw_tools.answers import check_pixels
        from zub_libraw_tools.thumbnails import upright_jpegs_of

        made = value["pictures"]
        result["pictures"] = (
            None
            if made is None
            else picture_columns(
                upright_jpegs_of(check_pixels(file, made, warnings), picture_sides(sizes)), sizes
            )
        )
    return check_row_values(file, result, sizes, warnings)


def result_of(ended: Answer | LibRawFailure | ReaderError) -> Result:
    """A row's values from what reading a file ended in (an answer's values are checked
    already: answers.check_row), with LibRaw's warnings."""
    if isinstance(ended, Answer):
        result = ended.value
    elif isinstance(ended, LibRawFailure):
        if ended.reason is not None:  # the caller could not open it
            result = failure(UNREADABLE, message=ended.reason)
        else:
            status = UNSUPPORTED if ended.code == FILE_UNSUPPORTED else ERROR
            result = failure(status, ended.code, message=ended.detail)
    else:
        # The statuses name a reader's failures as its kinds do; the rest are errors.
        status = ended.kind if ended.kind in (CRASHED, TIMEOUT) else ERROR
        killed = getattr(ended, "signal", 0)
        signal = {"signal": killed} if killed else {}
        result = failure(status, message=happened(ended), **signal)
    return {**result, "warnings": "\n".join(ended.warnings) or None}


def happened(ended: ReaderError) -> str:
    """A row's message of what ended the reader: shorter than the error's own."""
    if isinstance(ended, ReaderCrashed):
        return f"killed by {ended.signal_name}" if ended.signal else f"exited with {ended.status}"
    if isinstance(ended, ReaderTimeout):
        return f"no result after {ended.seconds:g} s"
    return str(ended).removeprefix(f"{ended.file}: ")  # out of memory, a broken protocol


def row_args(with_unpack: bool, sizes: PictureSizes | None) -> dict[str, Any]:
    """The `row` op's args: unpack or not, and the pictures of `sizes` when asked (the
    half-size picture developed as a thumbnail's fallback is)."""
    if sizes is None:
        return {"unpack": with_unpack, "pictures": None}
    from zub_libraw_tools.thumbnails import half_size_params

    pictures = [sizes.thumbnail, sizes.large]
    return {"unpack": with_unpack, "pictures": pictures, "half_size": half_size_params()}


def row_values(path: FileName, with_unpack: bool, sizes: PictureSizes | None = None) -> Result:
    """A row's values of one file read in this process, by the code a reader runs and
    checked alike: for files of one's own, and for tests."""
    try:
        ended: Answer | LibRawFailure | ReaderError = answer_here(
            "row", path, **row_args(with_unpack, sizes)
        )
    except (LibRawFailure, ReaderError) as failed:
        ended = failed
    return result_of(ended)


def read_all(
    reader: IsolatedReader,
    tasks: Sequence[Task],
    with_unpack: bool,
    timeout: float | None,
    sizes: PictureSizes | None = None,
) -> Iterator[tuple[Task, Result]]:
    """(task, result) for every task, in the order they finish; a crash or a timeout
    costs only its own file. With `sizes`, the readers make the pictures too."""
    files = [file_of(task) for task in tasks]  # an object is fetched where it is read
    args = row_args(with_unpack, sizes)
    for index, ended in reader.ask_many("row", files, timeout=timeout, **args):
        yield tasks[index], with_reason(files[index], result_of(ended))
