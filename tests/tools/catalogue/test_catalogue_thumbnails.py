"""`zub-raw catalogue --thumbnails` and the lens and position columns: exiftool as the
oracle of the columns; the stored pictures upright, at their sizes, from the preview or
the raw data; only missing or stale ones made again, and a file that has none not read
for one again until it changes, in SQLite and in Parquet alike."""

from __future__ import annotations

import importlib.util
import io
import json
import os
import shutil
import sqlite3
import subprocess

import numpy as np
import pytest
from catalogue_support import sqlite_rows, zub_raw
from PIL import Image
from support import RAWSAMPLES

from zub_libraw_tools.catalogue.rows import PICTURE_NAMES
from zub_libraw_tools.chart import chart_mosaic
from zub_libraw_tools.dng import write_dng

LENS = ("lens", "lens_min_focal", "lens_max_focal", "lens_max_aperture_wide")
LENS += ("lens_max_aperture_tele",)
PLACE = ("latitude", "longitude", "altitude")
# The samples whose lens LibRaw 0.20.2 reads, and whose position.
WITH_LENS = {
    "sony_slt_a55_truncated.arw",
    "fujifilm_xh1_linear_lossy.dng",
    "apple_iphone12pro_proraw_stripped.dng",
}
WITH_PLACE = {"sony_slt_a55_truncated.arw", "apple_iphone12pro_proraw_stripped.dng"}


def exiftool(folder) -> dict[str, dict]:
    if shutil.which("exiftool") is None:
        pytest.skip("exiftool is missing (libimage-exiftool-perl)")
    tags = ["-LensModel", "-Lens", "-LensInfo", "-GPSLatitude", "-GPSLongitude", "-GPSAltitude"]
    said = subprocess.run(
        ["exiftool", "-j", "-n", *tags, str(folder)], capture_output=True, check=False
    )
    return {os.path.basename(entry["SourceFile"]): entry for entry in json.loads(said.stdout)}


def test_lens_and_position_are_exiftools_where_libraw_reads_them(tmp_path):
    if not RAWSAMPLES.is_dir():
        pytest.skip(f"no real samples at {RAWSAMPLES} (set ZUB_RAWSAMPLES)")
    oracle = exiftool(RAWSAMPLES)
    zub_raw(RAWSAMPLES, "--db", "cat.sqlite", cwd=tmp_path)
    rows = sqlite_rows(tmp_path / "cat.sqlite")
    assert WITH_LENS <= set(rows)
    for name, row in rows.items():
        theirs = oracle.get(name, {})  # it skips what is no picture
        if name in WITH_LENS:
            assert row["lens"] == theirs.get("LensModel", theirs.get("Lens")), name
            info = [float(value) for value in theirs["LensInfo"].split()]
            assert [row[column] for column in LENS[1:]] == pytest.approx(info, abs=1e-6), name
        else:  # exiftool names the D70's lens from tables of its own: LibRaw has none
            assert [row[column] for column in LENS] == [None] * len(LENS), name
        if name in WITH_PLACE:
            ours = [row[column] for column in PLACE]
            expected = [theirs["GPSLatitude"], theirs["GPSLongitude"], theirs["GPSAltitude"]]
            assert ours[:2] == pytest.approx(expected[:2], abs=1e-5), name
            assert ours[2] == pytest.approx(expected[2], abs=0.1), name
        else:  # the S5Pro's GPS block is parsed but all zero: none
            assert [row[column] for column in PLACE] == [None] * len(PLACE), name


def jpeg(pixels: np.ndarray) -> bytes:
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, format="JPEG", quality=95)
    return out.getvalue()


def marked_preview() -> np.ndarray:
    """400 x 600 grey with a white block at the top left, to see which way is up."""
    pixels = np.full((400, 600, 3), 60, np.uint8)
    pixels[:100, :100] = 255
    return pixels


def shots(tmp_path):
    """A DNG whose JPEG preview is stored turned (orientation 6: shown turned right), one
    without a preview (its pictures come from the raw data), and a file that is no raw."""
    folder = tmp_path / "shots"
    folder.mkdir()
    write_dng(folder / "preview.dng", chart_mosaic(), orientation=6, preview=jpeg(marked_preview()))
    write_dng(folder / "bare.dng", chart_mosaic(), black=64, white=4095)
    (folder / "notes.txt").write_text("not a raw file\n" * 300)
    return folder


def decoded(data: bytes) -> np.ndarray:
    with Image.open(io.BytesIO(data)) as image:
        assert image.format == "JPEG"
        return np.asarray(image.convert("L"))


def stored(output) -> dict[str, dict]:
    """The pictures kept, by file name, from SQLite's thumbnails table or Parquet's rows."""
    if output.is_dir():
        import pyarrow.parquet as pq

        rows = [row for row in pq.read_table(output).to_pylist() if row["thumbnail"] is not None]
    else:
        names = [name.replace("thumbnail_source", "source") for name in PICTURE_NAMES]
        with sqlite3.connect(output) as connection:
            query = f"SELECT path, mtime_ns, {', '.join(names)} FROM thumbnails"
            found = connection.execute(query).fetchall()
        rows = [dict(zip(["path", "mtime_ns", *PICTURE_NAMES], row, strict=True)) for row in found]
    return {os.path.basename(os.fsdecode(row["path"])): row for row in rows}


# Parquet needs the cluster extra, which a venv set up with the test extra alone lacks.
NEEDS_PYARROW = pytest.mark.skipif(
    importlib.util.find_spec("pyarrow") is None, reason="the cluster extra is not installed"
)
STORES = pytest.mark.parametrize("store", ["--db", pytest.param("--parquet", marks=NEEDS_PYARROW)])


@STORES
def test_pictures_are_upright_at_their_sizes_from_the_preview_or_the_raw_data(tmp_path, store):
    folder, output = shots(tmp_path), tmp_path / "out"
    sizes = ["--thumbnail-size", "100", "--large-size", "300"]
    result = zub_raw(folder, store, output, "--thumbnails", *sizes, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "thumbnails made for 2" in result.stdout
    pictures = stored(output)
    assert set(pictures) == {"preview.dng", "bare.dng"}  # none for what is no raw file
    preview, bare = pictures["preview.dng"], pictures["bare.dng"]
    assert preview["thumbnail_source"] == "embedded" and bare["thumbnail_source"] == "raw"
    # The preview is 600 x 400 as stored, shown turned right: upright it stands.
    shapes = {
        (name, kind): decoded(row[kind]).shape
        for name, row in pictures.items()
        for kind in ("thumbnail", "large")
    }
    assert shapes == {
        ("preview.dng", "thumbnail"): (100, 67),
        ("preview.dng", "large"): (300, 200),
        ("bare.dng", "thumbnail"): (75, 100),  # the chart at half size is 128 x 96
        ("bare.dng", "large"): (96, 128),  # and is not enlarged
    }
    for name, kind in shapes:
        height, width = shapes[name, kind]
        assert (pictures[name][f"{kind}_width"], pictures[name][f"{kind}_height"]) == (
            width,
            height,
        )
    large = decoded(preview["large"])
    assert large[:40, -40:].mean() > 200 and large[:40, :40].mean() < 100  # white went right
    assert (preview["thumbnail_size"], preview["large_size"]) == (100, 300)


@STORES
def test_later_runs_make_only_missing_or_stale_pictures(tmp_path, store):
    folder, output = shots(tmp_path), tmp_path / "out"

    def run(*options: str) -> str:
        result = zub_raw(folder, store, output, *options, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        return result.stdout

    run()  # rows without pictures first: a later --thumbnails makes them all
    assert stored(output) == {}
    # Only the readable files are read again, for pictures.
    said = "read 2 files (2 ok): 2 for pictures; skipped 1 unchanged; pruned 0;"
    assert f"{said} thumbnails made for 2\n" in run("--thumbnails")
    assert set(stored(output)) == {"preview.dng", "bare.dng"}
    assert "read 0 files; skipped 3 unchanged; pruned 0; thumbnails made for 0" in run(
        "--thumbnails"
    )
    before = stored(output)
    bare = folder / "bare.dng"
    os.utime(bare, ns=(bare.stat().st_atime_ns, bare.stat().st_mtime_ns + 10**9))
    assert (
        "read 1 files (1 ok): 1 changed; skipped 2 unchanged; pruned 0; thumbnails made for 1"
        in run("--thumbnails")
    )
    after = stored(output)
    assert after["preview.dng"] == before["preview.dng"]
    assert after["bare.dng"]["mtime_ns"] == bare.stat().st_mtime_ns
    # Other sizes make them again; --large-size 0 keeps no large view.
    assert "thumbnails made for 2" in run("--thumbnails", "--large-size", "0")
    assert {row["large"] for row in stored(output).values()} == {None}
    # A run without --thumbnails keeps the pictures of unchanged files and drops stale ones.
    os.utime(bare, ns=(bare.stat().st_atime_ns, bare.stat().st_mtime_ns + 10**9))
    run("--unpack")  # every ok row read again
    assert set(stored(output)) == {"preview.dng"}


@STORES
def test_the_library_reads_back_the_rows_and_pictures_it_wrote(tmp_path, store):
    """Catalogue.update, then rows as the store holds them, written and read in one
    process and opened again to read only, where the stored pictures come with them."""
    from zub_libraw_tools import Catalogue
    from zub_libraw_tools.catalogue import PictureSizes
    from zub_libraw_tools.catalogue.rows import NAMES

    folder, output = shots(tmp_path), tmp_path / "out"
    parquet = store == "--parquet"
    with Catalogue.open(output, parquet=parquet) as catalogue:
        report = catalogue.update([folder], pictures=PictureSizes(100, 300), jobs=1)
        assert (dict(report.counts), report.pictured) == ({"ok": 2, "unsupported": 1}, 2)
        written = list(catalogue.rows(pictures=True))
    assert [os.path.basename(row["path"]) for row in written] == [
        b"bare.dng",
        b"notes.txt",
        b"preview.dng",
    ]
    pictures = stored(output)
    for row in written:
        name = os.path.basename(os.fsdecode(row["path"]))
        kept = pictures.get(name, dict.fromkeys(PICTURE_NAMES))
        assert {key: row[key] for key in PICTURE_NAMES} == {key: kept[key] for key in PICTURE_NAMES}
    with Catalogue.open(os.fsencode(output), parquet=parquet, read_only=True) as again:
        assert again.columns == list(NAMES)
        assert list(again.rows(pictures=True)) == written
        plain = list(again.rows())
    assert [set(row) for row in plain] == [set(NAMES)] * 3
    assert [row["make"] for row in plain] == [row["make"] for row in written]
    # Reading changed nothing: the next run finds every row up to date.
    with Catalogue.open(output, parquet=parquet) as catalogue:
        assert catalogue.update([folder], pictures=PictureSizes(100, 300)).skipped == 3


@pytest.mark.parametrize(
    "option, message",
    [
        (["--thumbnail-size", "0"], "--thumbnail-size: must be above 0"),
        (["--large-size", "-1"], "--large-size: must be 0 (none) or more pixels"),
        (["--large-size", "big"], "--large-size: invalid pixels_or_none value"),
    ],
)
def test_sizes_that_mean_nothing_are_usage_mistakes(tmp_path, option, message):
    result = zub_raw(tmp_path, "--db", "cat.sqlite", "--thumbnails", *option, cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert message in result.stderr and not (tmp_path / "cat.sqlite").exists()


def test_real_samples_get_the_default_sizes_from_their_preview_or_raw_data(tmp_path):
    if not RAWSAMPLES.is_dir():
        pytest.skip(f"no real samples at {RAWSAMPLES} (set ZUB_RAWSAMPLES)")
    zub_raw(RAWSAMPLES, "--db", "cat.sqlite", "--thumbnails", cwd=tmp_path)
    pictures = stored(tmp_path / "cat.sqlite")
    made = {
        name: (row["thumbnail_source"], max(decoded(row["thumbnail"]).shape))
        for name, row in pictures.items()
    }
    assert made["sony_slt_a55_truncated.arw"] == ("embedded", 256)
    assert max(decoded(pictures["sony_slt_a55_truncated.arw"]["large"]).shape) == 1280
    assert made["canon_eos_550d_magiclantern.dng"] == ("raw", 256)  # it has no preview
    assert "leica_m10_truncated.dng" not in made  # unreadable: no row to picture


@pytest.mark.parametrize("with_unpack", [False, True])
def test_a_row_and_its_pictures_come_from_one_request(tmp_path, with_unpack):
    # What a reader answers for a row: its values and its pictures, from one open of the
    # one descriptor it was handed (the half-size picture reusing the row's unpack).
    from zub_libraw_tools.catalogue.reading import row_values
    from zub_libraw_tools.catalogue.rows import OK, PictureSizes

    samples = sorted(p for p in RAWSAMPLES.glob("*.*") if p.suffix != ".md")
    for path in [*samples, write_dng(tmp_path / "bare.dng", chart_mosaic(), black=64)]:
        row = row_values(path, with_unpack, PictureSizes(100, 400))
        if row["status"] == OK:  # every file LibRaw reads has a picture
            assert row["pictures"] is not None, path.name
            assert row["pictures"]["thumbnail"].startswith(b"\xff\xd8"), path.name


@pytest.mark.parametrize("with_unpack", [False, True])
def test_a_row_s_picture_opens_and_unpacks_no_file_again(monkeypatch, with_unpack):
    # The core's row picture (the row op's) on a processor the row was read from, through
    # the module's processor, whose calls can be counted: no second open_file but where
    # LibRaw closed the file on a damaged preview (a fatal code), no second unpack.
    import zub_libraw
    from zub_libraw_tools import _native, thumbnails
    from zub_libraw_tools.libraw_calls import LibRawFailure, open_raw

    calls: list[str] = []
    for call in ("open_file", "unpack"):
        real = getattr(zub_libraw.LibRaw, call)

        def counted(processor, *args, real=real, call=call):
            calls.append(call)
            return real(processor, *args)

        monkeypatch.setattr(zub_libraw.LibRaw, call, counted)
    for path in sorted(p for p in RAWSAMPLES.glob("*.*") if p.suffix != ".md"):
        try:
            closed_by_preview = _native.unpack_thumb(open_raw(path)) < -100000
            processor = open_raw(path)
        except LibRawFailure:
            continue  # no row to picture
        unpacked = with_unpack and processor.unpack() == 0
        calls.clear()
        try:
            thumbnails.upright_jpegs(path, [100, 400], processor)
        except LibRawFailure:
            pass  # neither a preview nor a half-size picture
        assert calls.count("open_file") == int(closed_by_preview), path.name
        assert calls.count("unpack") <= int(closed_by_preview or not unpacked), path.name


def made_pictures(name: str) -> dict[str, object]:
    return {
        "thumbnail_source": "embedded",
        "thumbnail": name.encode(),
        "thumbnail_width": 1,
        "thumbnail_height": 1,
        "large": None,
        "large_width": None,
        "large_height": None,
        "thumbnail_size": 100,
        "large_size": 0,
    }


@STORES
def test_a_file_without_a_picture_is_not_read_for_one_again_until_it_changes(tmp_path, store):
    """Plan and carry out runs with a read that only answers, counting what it is given:
    the mark of a file that has no picture lasts while the file is unchanged, also
    through a run that reads it again without pictures."""
    from zub_libraw_tools import Catalogue
    from zub_libraw_tools.catalogue import PictureSizes
    from zub_libraw_tools.catalogue.update import carry_out, plan

    folder = tmp_path / "shots"
    folder.mkdir()
    for name in ("with.dng", "without.dng"):
        (folder / name).write_bytes(b"a raw file")
    sizes = PictureSizes(100, 0)
    asked: list[list[str]] = []
    pictured = {"with.dng"}  # the files the read makes a picture of

    def read(tasks):
        asked.append([os.path.basename(os.fsdecode(task.path)) for task in tasks])
        for task, name in zip(tasks, asked[-1], strict=True):
            result = {"status": "ok", "make": "Acme"}
            if unpacking:
                result["unpack_code"] = 0
            else:
                result["pictures"] = made_pictures(name) if name in pictured else None
            yield task, result

    def run(**options):
        with Catalogue.open(tmp_path / "out", parquet=store == "--parquet") as catalogue:
            found = plan(catalogue.store, [os.fsencode(folder)], prune=False, **options)
            report = carry_out(catalogue.store, found, read)
            catalogue.store.flush()
            marks = {os.path.basename(row["name"]): row["no_picture"] for row in catalogue.rows()}
        return report, marks

    unpacking = False
    report, marks = run(unpack=False, pictures=sizes)
    assert (asked.pop(), report.pictured, report.pictureless) == (["with.dng", "without.dng"], 1, 1)
    assert marks == {"with.dng": None, "without.dng": 1}
    report, _ = run(unpack=False, pictures=sizes)
    assert (asked.pop(), report.skipped) == ([], 2)  # nothing to read
    unpacking = True
    report, marks = run(unpack=True)  # read again without pictures: the mark stays
    assert (asked.pop(), dict(report.reasons)) == (["with.dng", "without.dng"], {"to unpack": 2})
    assert marks == {"with.dng": None, "without.dng": 1}
    report, _ = run(unpack=False, pictures=sizes)
    assert asked.pop() == [] and set(stored(tmp_path / "out")) == {"with.dng"}
    without = folder / "without.dng"
    os.utime(without, ns=(without.stat().st_atime_ns, without.stat().st_mtime_ns + 10**9))
    unpacking = False
    pictured.add("without.dng")
    report, marks = run(unpack=False, pictures=sizes)
    assert (asked.pop(), dict(report.reasons)) == (["without.dng"], {"changed": 1})
    assert marks["without.dng"] is None and set(stored(tmp_path / "out")) == set(pictured)


@STORES
def test_a_rerun_with_nothing_changed_hands_no_file_to_a_reader(tmp_path, store, monkeypatch):
    """A file LibRaw opens but makes no picture of (no preview, its raw data cut short)
    is read for one once; later runs hand no file to a reader until one changes."""
    from zub_libraw_tools import Catalogue
    from zub_libraw_tools.catalogue import PictureSizes
    from zub_libraw_tools.catalogue import catalogue as running

    folder, output = shots(tmp_path), tmp_path / "out"
    whole = (folder / "bare.dng").read_bytes()
    cut = folder / "cut.dng"
    cut.write_bytes(whole[: len(whole) // 2])
    first = zub_raw(folder, store, output, "--thumbnails", cwd=tmp_path).stdout
    assert "read 4 files (3 ok, 1 unsupported); skipped 0 unchanged; pruned 0;" in first
    assert first.endswith("; thumbnails made for 2; no picture to make for 1\n")
    handed: list[bytes] = []
    read_all = running.read_all

    def counted(reader, tasks, *rest):
        handed.extend(os.path.basename(task.path) for task in tasks)
        return read_all(reader, tasks, *rest)

    monkeypatch.setattr(running, "read_all", counted)
    with Catalogue.open(output, parquet=store == "--parquet") as catalogue:
        report = catalogue.update([folder], pictures=PictureSizes(256, 1280))
        assert (handed, report.skipped) == ([], 4)
        os.utime(cut, ns=(cut.stat().st_atime_ns, cut.stat().st_mtime_ns + 10**9))
        report = catalogue.update([folder], pictures=PictureSizes(256, 1280))
        assert (handed, dict(report.reasons), report.pictureless) == (
            [b"cut.dng"],
            {"changed": 1},
            1,
        )
    again = zub_raw(folder, store, output, "--thumbnails", cwd=tmp_path).stdout
    assert "read 0 files; skipped 4 unchanged; pruned 0; thumbnails made for 0\n" in again
