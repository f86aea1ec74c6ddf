"""Reading files into the values of their rows, in isolated reader processes.

`row_values` runs in a reader; `read_all` hands the files to the readers and turns
what each ended in (an outcome, or its reader's crash, timeout or lack of memory)
into a row's values.
"""

from __future__ import annotations

import os
from collections.abc import Iterator, Sequence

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
    reason,
)
from zub_libraw_tools.catalogue.tree import file_of, with_reason
from zub_libraw_tools.codes import FILE_UNSUPPORTED, SUCCESS
from zub_libraw_tools.core import LibRawFailure, display_name, open_raw, pattern_text
from zub_libraw_tools.metadata import Metadata, extract, kept_processor
from zub_libraw_tools.reader import (
    IsolatedReader,
    Outcome,
    ReaderCrashed,
    ReaderError,
    ReaderFile,
    ReaderTimeout,
)


def row_values(path: bytes, with_unpack: bool, picture_sizes: PictureSizes | None = None) -> Result:
    """Everything the catalogue keeps of one file but its name, size and time; with
    `picture_sizes`, its pictures too (under "pictures", None when it has none to show)."""
    try:
        processor = open_raw(path, kept_processor())
    except LibRawFailure as refused:
        try:  # only now: an open of ours costs a tenth of what most files do
            os.close(os.open(path, os.O_RDONLY))
        except OSError as error:
            return failure(UNREADABLE, message=reason(error))
        status = UNSUPPORTED if refused.code == FILE_UNSUPPORTED else ERROR
        return failure(status, refused.code, message=str(refused))
    result = columns(extract(processor, with_unpack))
    if picture_sizes is not None and result["status"] == OK:
        result["pictures"] = pictures(path, picture_sizes)
    return result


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


def pictures(path: bytes, sizes: PictureSizes) -> dict[str, object] | None:
    """The stored pictures' columns, of the picture previews.sharpest chooses (the file
    is opened afresh: the preview must not follow an unpack on one processor); None when
    there is neither a preview nor a half-size picture."""
    from zub_libraw_tools import previews

    try:
        made = previews.upright_jpegs(path, [sizes.thumbnail, sizes.large or sizes.thumbnail])
    except LibRawFailure:
        return None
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


def read_safely(path: bytes, with_unpack: bool, sizes: PictureSizes | None = None) -> Result:
    try:
        return row_values(path, with_unpack, sizes)
    except MemoryError:
        raise  # the reader tells it apart: out of its memory limit
    except Exception as error:  # a fault of ours must not stop the scan: keep it in the row
        return failure(ERROR, message=f"{type(error).__name__}: {error}")


def result_of(ended: Outcome | ReaderError, file: str, sizes: PictureSizes | None = None) -> Result:
    """A row's values from what reading `file` ended in, with LibRaw's warnings; values
    the row cannot take (answers.check_row_values: a reader may send any) make it the
    file's error row."""
    if isinstance(ended, ReaderError):
        # The statuses name a reader's failures as its kinds do; the rest are errors.
        status = ended.kind if ended.kind in (CRASHED, TIMEOUT) else ERROR
        signal = getattr(ended, "signal", 0) or None
        result = failure(status, signal=signal, message=happened(ended))
    else:
        try:
            result = check_row_values(file, ended.value, sizes)
        except ReaderError as refused:
            result = failure(ERROR, message=happened(refused))
    return {**result, "warnings": "\n".join(ended.warnings) or None}


def happened(ended: ReaderError) -> str:
    """A row's message of what ended the reader: shorter than the error's own."""
    if isinstance(ended, ReaderCrashed):
        return f"killed by {ended.signal_name}" if ended.signal else f"exited with {ended.status}"
    if isinstance(ended, ReaderTimeout):
        return f"no result after {ended.seconds:g} s"
    return str(ended).removeprefix(f"{ended.file}: ")  # out of memory, a broken protocol


def read_all(
    reader: IsolatedReader,
    tasks: Sequence[Task],
    with_unpack: bool,
    timeout: float,
    sizes: PictureSizes | None = None,
) -> Iterator[tuple[Task, Result]]:
    """(task, result) for every task, in the order they finish; a crash or a timeout
    costs only its own file. With `sizes`, the readers make the pictures too."""
    files = [file_of(task) for task in tasks]  # an object is fetched where it is read
    arguments = [(ReaderFile(file), with_unpack, sizes) for file in files]
    names = [task.path for task in tasks]
    for index, ended in reader.map(read_safely, arguments, names, timeout, raises=False):
        result = result_of(ended, display_name(names[index]), sizes)
        yield tasks[index], with_reason(files[index], result)
