"""Reading files into the values of their rows, in isolated reader processes.

`read_file` runs in a reader; `read_all` hands the files to the readers and turns
what each ended in (an outcome, or its reader's crash, timeout or lack of memory)
into a row's values.
"""

from __future__ import annotations

import os
import threading
from collections.abc import Iterator, Sequence

import zub_libraw
from zub_libraw_tools import _native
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
    LibRawFailure,
    decode_text,
    open_raw,
    pattern_text,
    tile_letters,
    unpack,
)
from zub_libraw_tools.reader import (
    IsolatedReader,
    Outcome,
    ReaderCrashed,
    ReaderError,
    ReaderFile,
    ReaderTimeout,
)

LIBRAW_FILE_UNSUPPORTED = -2
# The texts of a row, which _native.catalogue_values gives as the file's bytes.
TEXTS = ("make", "model", "normalized_make", "normalized_model", "software", "artist")


_kept = threading.local()


def kept_processor() -> zub_libraw.LibRaw:
    """This thread's processor, for one file after another: making a processor costs a
    third of what reading most files does. A thread, as a Dask worker may run several."""
    processor = getattr(_kept, "processor", None)
    if processor is None:
        processor = _kept.processor = zub_libraw.LibRaw()
    return processor


def read_file(path: bytes, with_unpack: bool, picture_sizes: PictureSizes | None = None) -> Result:
    """Everything the catalogue keeps of one file but its name, size and time; with
    `picture_sizes`, its pictures too (under "pictures", None when it has none to show)."""
    try:
        os.close(os.open(path, os.O_RDONLY))
    except OSError as error:
        return failure(UNREADABLE, message=reason(error))
    try:
        processor = open_raw(path, kept_processor())
    except LibRawFailure as refused:
        status = UNSUPPORTED if refused.code == LIBRAW_FILE_UNSUPPORTED else ERROR
        return failure(status, refused.code, message=str(refused))
    values = _native.catalogue_values(processor)  # one call: a catalogue reads thousands
    colours = decode_text(values.pop("cdesc")).shown
    result: Result = {"status": OK, "colours": colours}
    for name in TEXTS:
        result[name] = decode_text(values.pop(name)).shown
    result["pattern"] = pattern_text(tile_letters(values.pop("tile"), colours))
    result.update(values)
    lens = _native.lens(processor)
    result.update(
        lens=None if lens.name is None else decode_text(lens.name).shown,
        lens_min_focal=lens.min_focal,
        lens_max_focal=lens.max_focal,
        lens_max_aperture_wide=lens.max_aperture_wide,
        lens_max_aperture_tele=lens.max_aperture_tele,
    )
    position = _native.position(processor)
    if position is not None:
        result.update(
            latitude=position.latitude, longitude=position.longitude, altitude=position.altitude
        )
    if with_unpack:
        try:
            unpack(processor)
        except LibRawFailure as refused:
            result.update(failure(ERROR, refused.code, message=str(refused)))
            result["unpack_code"] = refused.code
        else:
            color = processor.imgdata.color
            result.update(unpack_code=0, black_unpacked=color.black, maximum_unpacked=color.maximum)
    if picture_sizes is not None and result["status"] == OK:
        result["pictures"] = pictures(path, picture_sizes)
    return result


def pictures(path: bytes, sizes: PictureSizes) -> dict[str, object] | None:
    """The stored pictures' columns, from the preview or else the half-size picture (the
    file is opened afresh: the preview must not follow an unpack on one processor);
    None when there is neither."""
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
    arguments = [(ReaderFile(task.path), with_unpack, sizes) for task in tasks]
    names = [task.path for task in tasks]
    for index, ended in reader.map(read_safely, arguments, names=names, timeout=timeout):
        yield tasks[index], result_of(ended)
