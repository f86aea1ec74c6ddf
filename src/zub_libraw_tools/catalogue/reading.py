"""Reading files into the values of their rows, in isolated reader processes.

`read_file` runs in a reader; `read_all` hands the files to the readers and turns
what each ended in (an outcome, or its reader's crash, timeout or lack of memory)
into a row's values.
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Iterator, Sequence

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
from zub_libraw_tools.core import (
    NO_BASELINE_EXPOSURE,
    LibRawFailure,
    capture_time,
    colour_table,
    filter_tile,
    open_raw,
    pattern_text,
    read_text,
    unpack,
)
from zub_libraw_tools.reader import (
    IsolatedReader,
    Outcome,
    ReaderCrashed,
    ReaderError,
    ReaderTimeout,
)

LIBRAW_FILE_UNSUPPORTED = -2


def known(value: float) -> float | None:
    """LibRaw holds 0 for a number the file does not have."""
    return value or None


def read_file(path: bytes, with_unpack: bool, picture_sizes: PictureSizes | None = None) -> Result:
    """Everything the catalogue keeps of one file but its name, size and time; with
    `picture_sizes`, its pictures too (under "pictures", None when it has none to show)."""
    from zub_libraw_tools import embedded

    try:
        os.close(os.open(path, os.O_RDONLY))
    except OSError as error:
        return failure(UNREADABLE, message=reason(error))
    try:
        processor = open_raw(path)
    except LibRawFailure as refused:
        status = UNSUPPORTED if refused.code == LIBRAW_FILE_UNSUPPORTED else ERROR
        return failure(status, refused.code, message=str(refused))
    data = processor.imgdata
    idata, sizes, color, other = data.idata, data.sizes, data.color, data.other
    taken = capture_time(other)
    baseline = color.dng_levels.baseline_exposure
    colours = read_text(idata, "cdesc").shown
    result: Result = {
        "status": OK,
        "make": read_text(idata, "make").shown,
        "model": read_text(idata, "model").shown,
        "normalized_make": read_text(idata, "normalized_make").shown,
        "normalized_model": read_text(idata, "normalized_model").shown,
        "software": read_text(idata, "software").shown,
        "artist": read_text(other, "artist").shown,
        "capture_time": taken.text,
        "capture_epoch": taken.epoch,
        "iso": known(other.iso_speed),
        "shutter": known(other.shutter),
        "aperture": known(other.aperture),
        "focal_length": known(other.focal_len),
        "raw_width": sizes.raw_width,
        "raw_height": sizes.raw_height,
        "width": sizes.width,
        "height": sizes.height,
        "left_margin": sizes.left_margin,
        "top_margin": sizes.top_margin,
        "flip": sizes.flip,
        "filters": idata.filters,
        "pattern": pattern_text(filter_tile(colour_table(processor), colours)),
        "colours": colours,
        "black": color.black,
        "maximum": color.maximum,
        "cam_mul": color.cam_mul.tolist(),
        "rgb_cam": color.rgb_cam.tolist(),
        "baseline_exposure": None if baseline == NO_BASELINE_EXPOSURE else baseline,
    }
    lens = embedded.read_lens(processor)
    position = embedded.read_position(processor)
    result.update(
        lens=None if lens.name is None else lens.name.shown,
        lens_min_focal=lens.min_focal,
        lens_max_focal=lens.max_focal,
        lens_max_aperture_wide=lens.max_aperture_wide,
        lens_max_aperture_tele=lens.max_aperture_tele,
    )
    if position is not None:
        result.update(dataclasses.asdict(position))
    if with_unpack:
        try:
            unpack(processor)
        except LibRawFailure as refused:
            result.update(failure(ERROR, refused.code, message=str(refused)))
            result["unpack_code"] = refused.code
        else:
            result.update(unpack_code=0, black_unpacked=color.black, maximum_unpacked=color.maximum)
    if picture_sizes is not None and result["status"] == OK:
        result["pictures"] = pictures(path, picture_sizes)
    return result


def pictures(path: bytes, sizes: PictureSizes) -> dict[str, object] | None:
    """The stored pictures' columns, from the preview or else the half-size picture (the
    file is opened afresh: the preview must not follow an unpack on one processor);
    None when there is neither."""
    from zub_libraw_tools import thumbnail

    try:
        made = thumbnail.upright_jpegs(path, [sizes.thumbnail, sizes.large or sizes.thumbnail])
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
        return read_file(path, with_unpack, sizes)
    except MemoryError:
        raise  # the reader tells it apart: out of its memory limit
    except Exception as error:  # a fault of ours must not stop the scan: keep it in the row
        return failure(ERROR, message=f"{type(error).__name__}: {error}")


def result_of(ended: Outcome | ReaderError) -> Result:
    """A row's values from what reading a file ended in, with LibRaw's warnings."""
    if isinstance(ended, ReaderCrashed):
        how = f"killed by {ended.signal_name}" if ended.signal else f"exited with {ended.status}"
        result = failure(CRASHED, signal=ended.signal or None, message=how)
    elif isinstance(ended, ReaderTimeout):
        result = failure(TIMEOUT, message=f"no result after {ended.seconds:g} s")
    elif isinstance(ended, ReaderError):  # out of memory
        result = failure(ERROR, message=str(ended).removeprefix(f"{ended.file}: "))
    else:
        result = ended.value
    result["warnings"] = "\n".join(ended.warnings) or None
    return result


def read_all(
    reader: IsolatedReader,
    tasks: Sequence[Task],
    with_unpack: bool,
    timeout: float,
    sizes: PictureSizes | None = None,
) -> Iterator[tuple[Task, Result]]:
    """(task, result) for every task, in the order they finish; a crash or a timeout
    costs only its own file. With `sizes`, the readers make the pictures too."""
    arguments = [(task.path, with_unpack, sizes) for task in tasks]
    names = [task.path for task in tasks]
    for index, ended in reader.map(read_safely, arguments, names=names, timeout=timeout):
        yield tasks[index], result_of(ended)
