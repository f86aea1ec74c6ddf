"""The reads bench/catalogue.py times in processes of their own: the bare loop, the
catalogue's reads in one process with no readers and no store, and those reads one
part at a time.

    python bench/catalogue_reads.py --bare FOLDER
    python bench/catalogue_reads.py --parts FOLDER ROUNDS    # prints CPU ms per file, as JSON
"""

from __future__ import annotations

import json
import os
import pathlib
import sys
import time

import zub_libraw
from zub_libraw_tools import _native
from zub_libraw_tools.catalogue.reading import read_safely

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from oracles import colour_table, filter_tile  # noqa: E402  the tests' Python reading of the tile


def bare_loop(archive: pathlib.Path) -> None:
    """The same reads in one process, no readers and no store: what reading alone costs."""
    for top, _, names in os.walk(os.fsencode(archive)):
        for name in names:
            read_safely(os.path.join(top, name), False)


# The values a row keeps, as the module's properties that hold them.
PROPERTIES = {
    "idata": "make model normalized_make normalized_model software cdesc filters".split(),
    "sizes": "raw_width raw_height width height left_margin top_margin flip".split(),
    "color": "black maximum cam_mul rgb_cam".split(),
    "other": "artist timestamp iso_speed shutter aperture focal_len".split(),
}


def property_reads(processor) -> None:
    """The row's values read a property at a time, as the native call spares."""
    data = processor.imgdata
    for record, names in PROPERTIES.items():
        held = getattr(data, record)
        for name in names:
            getattr(held, name)
    data.color.dng_levels.baseline_exposure  # noqa: B018  the read is what is timed


def parts_here(folder: pathlib.Path, rounds: int) -> dict[str, float]:
    names = [os.path.join(os.fsencode(folder), name) for name in os.listdir(os.fsencode(folder))]
    kept = zub_libraw.LibRaw()
    opened = []
    for name in names:
        processor = zub_libraw.LibRaw()
        if processor.open_file(name) == 0:
            opened.append(processor)

    def reopen() -> None:
        for name in names:
            kept.open_file(name)

    parts = {
        "the whole read of a file (the bare loop's)": lambda: [
            read_safely(name, False) for name in names
        ],
        "a new LibRaw() for each file (what the kept processor saves)": lambda: [
            zub_libraw.LibRaw() for _ in names
        ],
        "LibRaw's open_file on the kept processor": reopen,
        "the row's values in one native call (filter tile included)": lambda: [
            _native.catalogue_values(p) for p in opened
        ],
        "the native lens and GPS reads": lambda: [
            (_native.lens(p), _native.position(p)) for p in opened
        ],
        "instead: the same values a property at a time": lambda: [
            property_reads(p) for p in opened
        ],
        "instead: COLOR over one period and the tile found in Python": lambda: [
            filter_tile(colour_table(p), "RGBG") for p in opened
        ],
    }
    best = dict.fromkeys(parts, float("inf"))
    for _ in range(rounds):
        for part, work in parts.items():
            start = time.process_time()
            work()
            best[part] = min(best[part], time.process_time() - start)
    return {part: 1000 * seconds / len(names) for part, seconds in best.items()}


if __name__ == "__main__":
    if sys.argv[1:2] == ["--bare"] and len(sys.argv) == 3:
        bare_loop(pathlib.Path(sys.argv[2]))
    elif sys.argv[1:2] == ["--parts"] and len(sys.argv) == 4:
        print(json.dumps(parts_here(pathlib.Path(sys.argv[2]), int(sys.argv[3]))))
    else:
        sys.exit(__doc__)
