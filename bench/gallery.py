"""Gallery: `zub-raw gallery` of a 10,000-row catalogue with pictures, and its page in Chromium.

    python bench/gallery.py [--rounds N] [--files N]

Makes a SQLite catalogue in the catalogue's layout: N rows (10,000) over a few
cameras, lenses, years and ISO speeds, a few in a hundred failed and without
pictures, the others with a 256 px thumbnail and a 1280 px large view, JPEGs of
photo-like noise about the size a camera's preview gives (a few dozen scenes, each
row's made distinct by a comment segment, since the gallery writes one file per
distinct picture). Times the command from start to exit (wall clock, the catalogue
in the page cache, the disk synced before each run): the write into a new folder,
the median of three, and a re-run over an earlier gallery of the same catalogue,
which links the pictures it already holds. Then opens the page in headless
Chromium (Debian's, through scripts/chromium.py) --rounds times, each a fresh
navigation, and takes the median time from navigation to the page's ready mark
(first screen drawn and decoded, filters answering). The goals are absolute: each
ratio is the figure over its goal's budget.
"""

from __future__ import annotations

import io
import os
import pathlib
import shutil
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import common
import numpy as np

sys.path.insert(0, str(common.ROOT / "scripts"))

import chromium  # noqa: E402

WRITE_BUDGET = 30.0  # seconds for the whole gallery
READY_BUDGET = 2.0  # seconds from navigation to the first screen
WRITES = 3
SCENES = 24  # pictures made; the rows take them in turn
CAMERAS = [
    ("Canon", "Canon EOS 550D", "EF-S18-55mm f/3.5-5.6 IS"),
    ("NIKON CORPORATION", "NIKON D70", None),
    ("FUJIFILM", "X-H1", "XF16-55mmF2.8 R LM WR"),
    ("SONY", "SLT-A55V", "DT 18-55mm F3.5-5.6 SAM"),
    ("Panasonic", "DMC-G1", None),
]
ISO = [100.0, 200.0, 400.0, 800.0, 1600.0, 3200.0]

RAW_FILES = """CREATE TABLE raw_files (
    path BLOB PRIMARY KEY, name TEXT NOT NULL, status TEXT NOT NULL, code_name TEXT,
    message TEXT, make TEXT, model TEXT, artist TEXT, capture_time TEXT, capture_epoch INTEGER,
    iso REAL, shutter REAL, aperture REAL, focal_length REAL, width INTEGER, height INTEGER,
    flip INTEGER, lens TEXT, latitude REAL, longitude REAL, altitude REAL
)"""
THUMBNAILS = """CREATE TABLE thumbnails (
    path BLOB PRIMARY KEY REFERENCES raw_files(path) ON DELETE CASCADE, source TEXT NOT NULL,
    thumbnail BLOB NOT NULL, thumbnail_width INTEGER, thumbnail_height INTEGER, large BLOB,
    large_width INTEGER, large_height INTEGER, size INTEGER, mtime_ns INTEGER,
    thumbnail_size INTEGER, large_size INTEGER
)"""


def picture(rng: np.random.Generator, size: tuple[int, int]) -> bytes:
    """A JPEG of smooth colour with sensor-like noise, as hard to compress as a photo."""
    from PIL import Image

    width, height = size
    y = np.linspace(0, 1, height)[:, None, None]
    x = np.linspace(0, 1, width)[None, :, None]
    tint = rng.uniform(0.3, 1.0, 3)
    waves = rng.uniform(5, 30, 2)
    scene = 0.25 + 0.5 * y * tint + 0.2 * np.sin(x * waves[0] + y * 9) * np.cos(y * waves[1])
    scene = scene + rng.normal(0, 0.03, (height, width, 3))
    out = io.BytesIO()
    Image.fromarray((np.clip(scene, 0, 1) * 255).astype(np.uint8)).save(out, "JPEG", quality=85)
    return out.getvalue()


def distinct(jpeg: bytes, index: int) -> bytes:
    """The same picture with a JPEG comment of its own right after the start marker."""
    comment = b"row %d" % index
    return jpeg[:2] + b"\xff\xfe" + struct.pack(">H", len(comment) + 2) + comment + jpeg[2:]


def catalogue(database: pathlib.Path, files: int) -> float:
    """Writes the catalogue; its size in MiB."""
    rng = np.random.default_rng(18)
    pictures = [(picture(rng, (256, 171)), picture(rng, (1280, 853))) for _ in range(SCENES)]
    start = 1262304000  # 2010-01-01
    with sqlite3.connect(database) as connection:
        connection.execute(RAW_FILES)
        connection.execute(THUMBNAILS)
        for index in range(files):
            path = f"/archive/{2010 + index % 15}/{index // 500:03d}/IMG_{index:05d}.CR2"
            epoch = start + index * 40_000
            taken = time.strftime("%Y:%m:%d %H:%M:%S", time.gmtime(epoch))
            if index % 50 == 7:
                connection.execute(
                    "INSERT INTO raw_files (path, name, status, message) VALUES (?, ?, ?, ?)",
                    (path.encode(), path, "unsupported", "open_file: Unsupported file format"),
                )
                continue
            make, model, lens = CAMERAS[index % len(CAMERAS)]
            connection.execute(
                "INSERT INTO raw_files (path, name, status, make, model, capture_time,"
                " capture_epoch, iso, shutter, aperture, focal_length, width, height, flip, lens)"
                " VALUES (?, ?, 'ok', ?, ?, ?, ?, ?, ?, 5.6, 35, 5184, 3456, 0, ?)",
                (path.encode(), path, make, model, taken, epoch, ISO[index % 6], 1 / 125, lens),
            )
            thumbnail, large = (distinct(jpeg, index) for jpeg in pictures[index % SCENES])
            connection.execute(
                "INSERT INTO thumbnails (path, source, thumbnail, thumbnail_width,"
                " thumbnail_height, large, large_width, large_height)"
                " VALUES (?, 'embedded', ?, 256, 171, ?, 1280, 853)",
                (path.encode(), thumbnail, large),
            )
    connection.close()
    return database.stat().st_size / 2**20


def write_seconds(database: pathlib.Path, site: pathlib.Path) -> float:
    os.sync()  # what an earlier run left to write back is not this run's cost
    command = [sys.executable, "-m", "zub_libraw_tools", "gallery", "--db", str(database)]
    environment = {**os.environ, "PYTHONPATH": str(common.ROOT / "src")}
    start = time.perf_counter()
    subprocess.run(
        [*command, "-o", str(site)], check=True, stdout=subprocess.DEVNULL, env=environment
    )
    return time.perf_counter() - start


# A search typed into the page: the filters run and the grid is drawn again, at once.
SEARCH = """
const input = document.getElementById("search");
const start = performance.now();
input.value = "img_01";
input.dispatchEvent(new Event("input", { bubbles: true }));
return [performance.now() - start, document.getElementById("count").textContent];
"""


def seconds(value: float) -> str:
    return f"{value:.2f} s"


def measure(args) -> common.Section:
    why = chromium.missing()
    if why is not None:
        raise SystemExit(f"bench/gallery.py: {why}")
    with tempfile.TemporaryDirectory(prefix="zub_bench_gallery_") as name:
        folder = pathlib.Path(name)
        common.progress(f"gallery: writing a catalogue of {args.files} rows")
        size = catalogue(folder / "catalogue.sqlite", args.files)
        site = folder / "site"
        writes = []
        for _ in range(WRITES):
            shutil.rmtree(site, ignore_errors=True)
            writes.append(write_seconds(folder / "catalogue.sqlite", site))
        rerun = write_seconds(folder / "catalogue.sqlite", site)
        common.progress(
            f"gallery: written in {', '.join(map(seconds, writes))}; again {seconds(rerun)}"
        )
        driver = chromium.start(1280, 900)
        try:
            chromium.load(driver, site / "index.html")  # the browser's own start-up, once
            ready = [chromium.load(driver, site / "index.html") / 1e3 for _ in range(args.rounds)]
            tiles = driver.execute_script("return document.querySelectorAll('#grid .tile').length")
            search = driver.execute_script(SEARCH)
            errors = chromium.console_errors(driver)
        finally:
            driver.quit()
        gallery_size = sum(f.stat().st_size for f in site.rglob("*") if f.is_file()) / 2**20
    if errors:
        raise SystemExit(f"bench/gallery.py: the page logged errors: {errors}")
    write, first_screen = statistics.median(writes), statistics.median(ready)
    files = f"{args.files:,} rows"
    rows = [
        common.ratio_row(
            "gallery",
            f"write the gallery of {files} into a new folder (median of {WRITES})",
            write,
            WRITE_BUDGET,
            "the goal's budget",
            goal=1.0,
            plot=f"gallery: write {files}",
            unit=seconds,
        ),
        common.ratio_row(
            "gallery",
            "write it again over the earlier gallery (once)",
            rerun,
            WRITE_BUDGET,
            "the goal's budget",
            goal=1.0,
            unit=seconds,
        ),
        common.ratio_row(
            "gallery",
            f"navigation to first screen in Chromium (median of {args.rounds})",
            first_screen,
            READY_BUDGET,
            "the goal's budget",
            goal=1.0,
            plot=f"gallery: first screen of {files}",
            unit=seconds,
        ),
    ]
    chromium_version = common.version_of(["chromium", "--version"]) or "unknown"
    note = (
        f"A catalogue of {size:,.0f} MiB; the gallery {gallery_size:,.0f} MiB. Writes into a "
        f"new folder: {', '.join(map(seconds, writes))}. First screen: "
        f"{', '.join(map(seconds, ready))}, {tiles} tiles drawn of {args.files:,}. A search "
        f"then filters and redraws in {search[0]:.0f} ms ({search[1]}). {chromium_version}, "
        "headless, 1280×900."
    )
    return common.Section.of(rows, note)


def add_options(parser) -> None:
    parser.add_argument("--files", type=int, default=10_000, help="rows of the catalogue")


if __name__ == "__main__":
    sys.exit(common.main(__file__, __doc__, measure, rounds=5, options=add_options))
