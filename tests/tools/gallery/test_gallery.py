"""`zub-raw gallery`: what the page's data holds, the pictures it copies, and where it may write.

The catalogues here name raw files that do not exist: the gallery never opens them.
The page itself runs in a browser in test_gallery_browser.py.
"""

from __future__ import annotations

import contextlib
import importlib.util
import io
import json
import os
import pathlib
import re
import shutil
import sqlite3

import numpy as np
import pytest
from catalogue_support import FIXTURE, read_only_view, unchecked_row
from gallery_support import (
    BREAKOUT_MODEL,
    BREAKOUT_NAME,
    FILES,
    HOSTILE_ARTIST,
    HOSTILE_NAME,
    failed,
    jpeg,
    shot,
    write_parquet,
    write_sqlite,
)
from tools_support import zub_raw

from zub_libraw_tools import Catalogue, cli, gallery
from zub_libraw_tools.dng import write_dng
from zub_libraw_tools.gallery import texts

DATA = re.compile(r"window\.GALLERY = JSON\.parse\((.*)\);\n", re.DOTALL)


def gallery_data(folder: pathlib.Path) -> dict:
    literal = DATA.fullmatch((folder / "data.js").read_text(encoding="ascii"))
    assert literal is not None
    return json.loads(json.loads(literal[1]))


def by_name(data: dict) -> dict[str, dict]:
    """Every file's fields and its large view's table (label: text), by its displayable name."""
    fields, labels = data["fields"], data["labels"]
    files = {}
    for index, name in enumerate(fields["name"]):
        files[name] = {field: values[index] for field, values in fields.items()}
        files[name]["cells"] = dict(zip(labels, data["cells"][index], strict=True))
        files[name]["index"] = index
    return files


def tree(folder: pathlib.Path) -> dict[str, bytes | None]:
    """Every file and folder under `folder` with its contents (None for folders)."""
    return {
        str(path.relative_to(folder)): None if path.is_dir() else path.read_bytes()
        for path in sorted(folder.rglob("*"))
    }


def sqlite_catalogue(folder: pathlib.Path, files: list[dict]) -> list[str]:
    return ["--db", str(write_sqlite(folder / "cat.sqlite", files))]


def parquet_catalogue(folder: pathlib.Path, files: list[dict]) -> list[str]:
    parts = [files[: len(files) // 2], files[len(files) // 2 :]]
    return ["--parquet", str(write_parquet(folder / "cat.parquet", parts))]


# Parquet needs the cluster extra, which a venv set up with the test extra alone lacks.
NEEDS_PYARROW = pytest.mark.skipif(
    importlib.util.find_spec("pyarrow") is None, reason="the cluster extra is not installed"
)
SOURCES = pytest.mark.parametrize(
    "catalogue", [sqlite_catalogue, pytest.param(parquet_catalogue, marks=NEEDS_PYARROW)]
)


@SOURCES
def test_every_row_is_a_file_of_the_page_with_its_stored_pictures(capsys, tmp_path, catalogue):
    source = catalogue(tmp_path, FILES)
    status, out, err = zub_raw(capsys, "gallery", *source, "-o", tmp_path / "site")
    assert (status, err) == (0, "")
    assert out == f"{tmp_path / 'site' / 'index.html'}: 9 files, 6 with a picture\n"
    site = tmp_path / "site"
    assert {"index.html", "gallery.js", "gallery.css", "data.js", ".zub-raw-gallery"} <= set(
        os.listdir(site)
    )
    files = by_name(gallery_data(site))
    assert sorted(files) == sorted(row["name"] for row in FILES)
    for row in FILES:
        shown = files[row["name"]]
        assert (shown["status"], shown["message"]) == (row["status"], row.get("message"))
        for picture in ("thumbnail", "large"):
            if row.get(picture) is None:
                assert shown[picture] is None
            else:  # copied byte for byte, under a name of the gallery's own
                assert re.fullmatch(r"(thumbnails|large)/[0-9a-f]{32}\.jpg", shown[picture])
                assert (site / shown[picture]).read_bytes() == row[picture]
    assert len(os.listdir(site / "thumbnails")) == 6 and len(os.listdir(site / "large")) == 5


def test_texts_are_written_as_photographers_read_them(capsys, tmp_path):
    assert (
        zub_raw(capsys, "gallery", *sqlite_catalogue(tmp_path, FILES), "-o", tmp_path / "s")[0] == 0
    )
    files = by_name(gallery_data(tmp_path / "s"))
    first, second = files["/archive/2021/IMG_0001.CR2"], files["/archive/2021/IMG_0002.CR2"]
    assert {key: first[key] for key in ("file", "camera", "lens", "taken", "date", "iso")} == {
        "file": "IMG_0001.CR2",
        "camera": "Canon EOS 550D",  # the model repeats the make: said once
        "lens": "EF-S18-55mm f/3.5-5.6 IS",
        "taken": "2021-06-07 08:09:10",
        "date": "2021-06-07",
        "iso": 100,
    }
    cells = first["cells"]
    assert (cells["Shutter"], cells["Aperture"], cells["Focal length"]) == (
        "1/50 s",
        "f/5.6",
        "35 mm",
    )
    assert (cells["ISO"], cells["Taken"], cells["Lens focal range"]) == (
        "100",
        "2021-06-07 08:09:10",
        "18–55 mm",
    )
    assert cells["Position"] is None  # unknown: no row
    assert second["cells"]["Shutter"] == "0.6 s"
    nikon = files["/archive/2019/DSC_0100.NEF"]
    assert nikon["camera"] == "NIKON CORPORATION NIKON D70"
    assert (nikon["cells"]["Shutter"], nikon["cells"]["Position"]) == (
        "1/250 s",
        "34.007056° N, 36.205111° E",
    )
    assert nikon["cells"]["Altitude"] == "1200 m"
    crash = files["/archive/crash.dng"]
    assert (crash["camera"], crash["iso"], crash["taken"]) == (None, None, None)
    assert files["/archive/caf\\xe9.dng"]["file"] == "caf\\xe9.dng"


@pytest.mark.parametrize(
    "row, label, shown",
    [
        ({"aperture": 5.59592}, "Aperture", "f/5.6"),  # from the file's APEX value
        ({"aperture": 2**3.5}, "Aperture", "f/11"),  # the exact third stop
        ({"aperture": 7.1}, "Aperture", "f/7.1"),
        ({"aperture": 4.8}, "Aperture", "f/4.8"),  # a half stop is no third
        ({"aperture": 13.46}, "Aperture", "f/13.5"),
        ({"aperture": 0.95}, "Aperture", "f/0.95"),
        ({"aperture": 128.0}, "Aperture", "f/128"),
        (
            {"lens_max_aperture_wide": 4.5, "lens_max_aperture_tele": 5.59999990463257},
            "Lens aperture",
            "f/4.5–5.6",
        ),
        ({"lens_max_aperture_wide": 2.8, "lens_max_aperture_tele": 2.8}, "Lens aperture", "f/2.8"),
        ({"iso": 99.99}, "ISO", "100"),
        ({"focal_length": 4.19999980926514}, "Focal length", "4.2 mm"),  # single precision
        ({"lens_min_focal": 18.0, "lens_max_focal": 55.0}, "Lens focal range", "18–55 mm"),
        ({"shutter": 1 / 250}, "Shutter", "1/250 s"),
        ({"shutter": 2.5}, "Shutter", "2.5 s"),
    ],
)
def test_each_value_is_written_as_a_photographer_reads_it(row, label, shown):
    assert dict(zip(texts.LABELS, texts.details(row), strict=True))[label] == shown


def test_every_third_stop_is_written_as_lenses_write_it():
    for stop, written in enumerate(texts.THIRD_STOPS, texts.FIRST_STOP):
        assert texts.f_number(written) == texts.f_number(2 ** (stop / 6)) == f"{written:g}"


def test_orders_and_choices_are_made_for_the_page(capsys, tmp_path):
    assert (
        zub_raw(capsys, "gallery", *sqlite_catalogue(tmp_path, FILES), "-o", tmp_path / "s")[0] == 0
    )
    data = gallery_data(tmp_path / "s")
    names = data["fields"]["name"]
    named = [names[i] for i in data["orders"]["name"]]
    assert named == sorted(names, key=str.casefold)
    dated = [
        "/archive/2019/DSC_0100.NEF",
        "/archive/2021/IMG_0001.CR2",
        "/archive/2021/IMG_0002.CR2",
    ]
    undated = [name for name in named if name not in dated]  # after the dated ones, by name
    assert [names[i] for i in data["orders"]["time"]] == dated + undated
    assert [names[i] for i in data["orders"]["newest"]] == dated[::-1] + undated
    assert data["choices"]["camera"] == [
        ["Canon EOS 550D", 3],
        ["<b>Acme</b> One", 1],
        ["Canon " + BREAKOUT_MODEL, 1],
        ["NIKON CORPORATION NIKON D70", 1],
        ["SONY SLT-A55V", 1],
        [None, 2],  # unknown last
    ]
    assert data["choices"]["status"] == [["ok", 7], ["crashed", 1], ["unsupported", 1]]
    assert data["choices"]["lens"] == [["EF-S18-55mm f/3.5-5.6 IS", 2], [None, 7]]


def test_the_data_script_cannot_end_a_script_or_open_a_comment(capsys, tmp_path):
    assert (
        zub_raw(capsys, "gallery", *sqlite_catalogue(tmp_path, FILES), "-o", tmp_path / "s")[0] == 0
    )
    script = (tmp_path / "s" / "data.js").read_text(encoding="ascii")
    assert not {"<", ">", "&"} & set(script)
    files = by_name(gallery_data(tmp_path / "s"))  # and the texts read back as they were
    assert files[HOSTILE_NAME]["cells"]["Artist"] == HOSTILE_ARTIST
    assert files[BREAKOUT_NAME]["cells"]["Model"] == BREAKOUT_MODEL


@pytest.mark.parametrize("option", ["--db", pytest.param("--parquet", marks=NEEDS_PYARROW)])
def test_a_catalogue_made_without_pictures_makes_a_gallery_of_status_tiles(
    capsys, tmp_path, option
):
    (tmp_path / "raw").mkdir()
    photo = write_dng(tmp_path / "raw" / "photo.dng", np.zeros((40, 64), np.uint16), make="Zub")
    (tmp_path / "raw" / "notes.txt").write_text("not a raw file\n" * 300)
    source = [option, tmp_path / "catalogue"]
    assert zub_raw(capsys, "catalogue", photo.parent, *source)[0] == 0
    photo.unlink()  # the raw files need not be reachable
    assert zub_raw(capsys, "gallery", *source, "-o", tmp_path / "s")[0] == 0
    files = by_name(gallery_data(tmp_path / "s"))
    assert {os.path.basename(name): (f["status"], f["thumbnail"]) for name, f in files.items()} == {
        "photo.dng": ("ok", None),
        "notes.txt": ("unsupported", None),
    }
    assert files[str(photo)]["cells"]["Make"] == "Zub"


@pytest.mark.parametrize("option", ["--db", pytest.param("--parquet", marks=NEEDS_PYARROW)])
def test_a_catalogue_made_with_thumbnails_shows_its_pictures(capsys, tmp_path, option):
    from PIL import Image

    (tmp_path / "raw").mkdir()
    preview = io.BytesIO()
    Image.new("RGB", (600, 400), (200, 30, 30)).save(preview, format="JPEG")
    turned = write_dng(
        tmp_path / "raw" / "turned.dng",
        np.zeros((40, 64), np.uint16),
        orientation=6,
        preview=preview.getvalue(),
    )
    bare = write_dng(tmp_path / "raw" / "bare.dng", np.full((40, 64), 900, np.uint16))
    (tmp_path / "raw" / "notes.txt").write_text("not a raw file\n" * 300)
    source = [option, tmp_path / "catalogue"]
    made = zub_raw(capsys, "catalogue", tmp_path / "raw", *source, "--thumbnails")
    assert made[0] == 0, made[2]
    shutil.rmtree(tmp_path / "raw")  # the raw files need not be reachable
    assert zub_raw(capsys, "gallery", *source, "-o", tmp_path / "s")[1].endswith(
        ": 3 files, 2 with a picture\n"
    )
    files = by_name(gallery_data(tmp_path / "s"))
    assert files[str(tmp_path / "raw" / "notes.txt")]["thumbnail"] is None

    def size(name: pathlib.Path, picture: str) -> tuple[int, int]:
        with Image.open(tmp_path / "s" / files[str(name)][picture]) as image:
            return image.size

    # The camera's preview turned upright, and the raw data's half-size picture.
    assert (size(turned, "thumbnail"), size(turned, "large")) == ((171, 256), (400, 600))
    assert (size(bare, "thumbnail"), size(bare, "large")) == ((32, 20), (32, 20))


@pytest.mark.parametrize("parquet", [False, pytest.param(True, marks=NEEDS_PYARROW)])
def test_a_gallery_written_from_a_catalogue_reads_as_a_photographer_reads(tmp_path, parquet):
    """The library end to end: a catalogue of a fixture, its gallery, and a large view of
    units and labels, none of the columns that are only for queries."""
    from zub_libraw_tools import write_gallery
    from zub_libraw_tools.catalogue import PictureSizes

    (tmp_path / "raw").mkdir()
    photo = write_dng(tmp_path / "raw" / "photo.dng", np.zeros((40, 64), np.uint16), **FIXTURE)
    where = tmp_path / ("cat.parquet" if parquet else "cat.sqlite")
    with Catalogue.open(where, parquet=parquet) as catalogue:
        catalogue.update([tmp_path / "raw"], pictures=PictureSizes(64, 0), jobs=1)
        (row,) = catalogue.rows()
    with Catalogue.open(where, parquet=parquet, read_only=True) as catalogue:
        written = write_gallery(catalogue, tmp_path / "site", title="Holiday")
    assert written == (str(tmp_path / "site" / "index.html"), 1, 1, None)
    data = gallery_data(tmp_path / "site")
    assert data["title"] == "Holiday"
    cells = {label: text for label, text in by_name(data)[str(photo)]["cells"].items() if text}
    assert cells == {
        "Status": "ok",
        "Make": "Acme",
        "Model": "One",
        "Taken": "2020-02-29 23:59:58",
        "Shutter": "0.5 s",
        "Aperture": "f/5.6",
        "ISO": "800",
        "Focal length": "35 mm",
        "Size": "64 × 40",
        "Raw size": "64 × 40",
        "Mosaic": "RGGB",
        "Levels": "black 64, white 4095",
        "Baseline exposure": "+0.5 EV",
        "File size": f"{photo.stat().st_size / 1000:.1f} kB",
    }
    script = (tmp_path / "site" / "data.js").read_text(encoding="ascii")
    for technical in ("filters", "mtime_ns", "cam_mul", "rgb_cam"):
        assert str(row[technical]) not in script, technical


# Where the gallery may be written.
# Where the gallery may be written.


def previous_gallery(target: pathlib.Path) -> None:
    database = write_sqlite(target.parent / "earlier.sqlite", FILES)
    assert cli.main(["gallery", "--db", str(database), "-o", str(target)]) == 0
    (target / "notes I kept here.txt").write_text("a gallery folder is the gallery's alone\n")


@pytest.mark.parametrize(
    "make_target",
    [
        pytest.param(lambda target: None, id="absent"),
        pytest.param(lambda target: target.mkdir(), id="empty"),
        pytest.param(previous_gallery, id="an earlier gallery"),
    ],
)
def test_a_new_empty_or_earlier_gallery_folder_is_written_whole(capsys, tmp_path, make_target):
    target = tmp_path / "deep" / "site"
    target.parent.mkdir()
    make_target(target)
    capsys.readouterr()
    files = FILES[:2]
    status, out, err = zub_raw(capsys, "gallery", *sqlite_catalogue(tmp_path, files), "-o", target)
    assert (status, err) == (0, "")
    shown = by_name(gallery_data(target))
    assert sorted(shown) == sorted(row["name"] for row in files)
    pictures = {os.path.basename(f["thumbnail"]) for f in shown.values()}
    assert set(os.listdir(target / "thumbnails")) == pictures and len(pictures) == 2
    assert not (target / "notes I kept here.txt").exists()
    leftovers = set(os.listdir(target.parent)) - {"site", "earlier.sqlite"}
    assert leftovers == set()  # no temporary or old folder stays behind


@pytest.mark.parametrize(
    "make_target, reason",
    [
        (lambda target: target.write_text("mine"), "is not a folder"),
        (
            lambda target: (target.mkdir(), (target / "photo.jpg").write_bytes(b"mine")),
            "not a gallery",
        ),
    ],
    ids=["a file", "a folder of other files"],
)
def test_anything_else_is_refused_and_left_as_it_was(capsys, tmp_path, make_target, reason):
    target = tmp_path / "site"
    make_target(target)
    before = tree(tmp_path)
    status, out, err = zub_raw(capsys, "gallery", *sqlite_catalogue(tmp_path, FILES), "-o", target)
    assert (status, out) == (1, "")
    assert err.startswith(f"zub-raw gallery: {target} ") and reason in err and err.count("\n") == 1
    before["cat.sqlite"] = (tmp_path / "cat.sqlite").read_bytes()
    assert tree(tmp_path) == before


def test_a_re_run_links_the_pictures_that_stayed_and_writes_the_others(capsys, tmp_path):
    red, blue = jpeg((40, 30), (200, 0, 0)), jpeg((40, 30), (0, 0, 200))
    files = [shot(f"/a/{name}.dng", colour=(10, 20, 30)) for name in ("same", "twin", "changed")]
    files[2].update(thumbnail=red)
    database = write_sqlite(tmp_path / "cat.sqlite", files)
    site = tmp_path / "site"
    assert zub_raw(capsys, "gallery", "--db", database, "-o", site)[0] == 0
    before = by_name(gallery_data(site))
    same = before["/a/same.dng"]["thumbnail"]
    assert before["/a/twin.dng"]["thumbnail"] == same  # one file for one picture
    inode = (site / same).stat().st_ino
    with sqlite3.connect(database) as connection:
        connection.execute(
            "UPDATE thumbnails SET thumbnail = ? WHERE path = ?", (blue, b"/a/changed.dng")
        )
    connection.close()
    assert zub_raw(capsys, "gallery", "--db", database, "-o", site)[0] == 0
    after = by_name(gallery_data(site))
    assert after["/a/same.dng"]["thumbnail"] == same and (site / same).stat().st_ino == inode
    assert (site / after["/a/changed.dng"]["thumbnail"]).read_bytes() == blue
    assert not (site / before["/a/changed.dng"]["thumbnail"]).exists()
    assert len(os.listdir(site / "thumbnails")) == 2


def test_a_write_that_fails_midway_leaves_the_earlier_gallery_whole(capsys, tmp_path, monkeypatch):
    target = tmp_path / "site"
    previous_gallery(target)
    capsys.readouterr()
    before = tree(target)
    written = []

    def disk_fills(self, kind, data):
        if len(written) == 3:
            raise OSError(28, "No space left on device")
        written.append(kind)
        return real_picture(self, kind, data)

    real_picture = gallery.Writer.picture
    monkeypatch.setattr(gallery.Writer, "picture", disk_fills)
    status, out, err = zub_raw(capsys, "gallery", *sqlite_catalogue(tmp_path, FILES), "-o", target)
    assert (status, out, err) == (1, "", f"zub-raw gallery: {target}: No space left on device\n")
    assert tree(target) == before
    assert sorted(os.listdir(tmp_path)) == ["cat.sqlite", "earlier.sqlite", "site"]


def not_sqlite(tmp_path: pathlib.Path) -> list[str]:
    (tmp_path / "notes.txt").write_text("not a database at all, just some text\n" * 40)
    return ["--db", str(tmp_path / "notes.txt")]


def other_database(tmp_path: pathlib.Path) -> list[str]:
    with sqlite3.connect(tmp_path / "other.sqlite") as connection:
        connection.execute("CREATE TABLE raw_files (path BLOB, size INTEGER)")
    connection.close()
    return ["--db", str(tmp_path / "other.sqlite")]


def empty_parquet_folder(tmp_path: pathlib.Path) -> list[str]:
    (tmp_path / "dataset").mkdir()
    return ["--parquet", str(tmp_path / "dataset")]


def other_parquet(tmp_path: pathlib.Path) -> list[str]:
    import pyarrow as pa
    import pyarrow.parquet as pq

    (tmp_path / "dataset").mkdir()
    pq.write_table(pa.table({"path": [b"x"]}), tmp_path / "dataset" / "part-000001.parquet")
    return ["--parquet", str(tmp_path / "dataset")]


def broken_parquet(tmp_path: pathlib.Path) -> list[str]:
    (tmp_path / "dataset").mkdir()
    (tmp_path / "dataset" / "part-000001.parquet").write_bytes(b"PAR1 and then nothing good")
    return ["--parquet", str(tmp_path / "dataset")]


@pytest.mark.parametrize(
    "source, status, message",
    [
        (lambda tmp: ["--db", str(tmp / "missing.sqlite")], 2, "no such file: "),
        (lambda tmp: ["--parquet", str(tmp / "missing")], 2, "no such folder: "),
        (not_sqlite, 1, "file is not a database"),
        (other_database, 1, "is not a catalogue (no raw_files table with name)"),
        pytest.param(empty_parquet_folder, 1, "holds no Parquet catalogue", marks=NEEDS_PYARROW),
        pytest.param(other_parquet, 1, "is not a catalogue (no name column)", marks=NEEDS_PYARROW),
        pytest.param(broken_parquet, 1, "dataset: ", marks=NEEDS_PYARROW),
    ],
    ids=[
        "no database",
        "no dataset",
        "not SQLite",
        "other table",
        "no parts",
        "other columns",
        "broken part",
    ],
)
def test_a_source_that_is_no_catalogue_gets_one_line(capsys, tmp_path, source, status, message):
    args = source(tmp_path)
    result = zub_raw(capsys, "gallery", *args, "-o", tmp_path / "site")
    assert result[:2] == (status, "")
    assert result[2].startswith("zub-raw gallery: ") and result[2].count("\n") == 1
    assert message in result[2]
    assert not (tmp_path / "site").exists()


# SQLite keeps any type in any column: what another tool wrote there, and how it is shown.
ODD_VALUES = [
    ("model", b"EOS \xff", "camera", "Canon EOS \\xff"),
    ("make", 7, "camera", "7 Canon EOS 550D"),
    ("message", b"bad \xfe", "message", "bad \\xfe"),
    ("lens", b"EF 50mm", "lens", "EF 50mm"),
    ("capture_time", 20210607, "taken", "20210607"),
    ("status", 3, "status", "3"),
    ("focal_length", "35mm", "Focal length", "35mm"),
    ("shutter", "1/60", "Shutter", "1/60"),
    ("iso", "fast", "ISO", "fast"),
    ("width", "wide", "Size", "wide"),
    ("lens_min_focal", 18.0, "Lens focal range", None),  # half a range is none
    ("thumbnail", "not a picture", "thumbnail", None),
]
PICTURED = {"thumbnail_source": "embedded"}  # what the thumbnails table needs beside it


def test_values_of_unexpected_types_are_shown_as_text(capsys, tmp_path):
    rows = [
        shot(f"/archive/{column}.dng", **PICTURED, **{column: value})
        for column, value, _, _ in ODD_VALUES
    ]
    status, _, err = zub_raw(
        capsys, "gallery", *sqlite_catalogue(tmp_path, rows), "-o", tmp_path / "s"
    )
    assert (status, err) == (0, "")
    files = by_name(gallery_data(tmp_path / "s"))
    for column, _, field, expected in ODD_VALUES:
        shown = files[f"/archive/{column}.dng"]
        assert shown["cells"].get(field, shown.get(field)) == expected, column


@pytest.mark.parametrize("log", [False, True], ids=["checkpointed", "a log left"])
def test_a_catalogue_on_storage_no_one_may_write_is_read(capsys, tmp_path, log):
    (tmp_path / "card").mkdir()
    database = write_sqlite(tmp_path / "card" / "cat.sqlite")
    with contextlib.closing(sqlite3.connect(database)) as connection:
        connection.execute("PRAGMA journal_mode=WAL")  # the catalogue's: readers make a -shm
    if log:
        unchecked_row(database)
    with read_only_view(tmp_path / "card", tmp_path / "mounted") as mounted:
        status, _, err = zub_raw(
            capsys, "gallery", "--db", mounted / "cat.sqlite", "-o", tmp_path / "s"
        )
    assert status == 0
    assert sorted(by_name(gallery_data(tmp_path / "s"))) == sorted(row["name"] for row in FILES)
    shown = mounted / "cat.sqlite"
    assert err == (
        f"zub-raw gallery: {shown}: its log {shown}-wal cannot be applied where it may not be"
        " written: the rows written since its last checkpoint are left out\n"
        if log
        else ""
    )


@pytest.mark.parametrize(
    "args", [["--db", "a.sqlite", "--parquet", "p"], ["--db", "a.sqlite"]], ids=["both", "no -o"]
)
def test_usage_mistakes_exit_2(capsys, args):
    with pytest.raises(SystemExit) as exited:
        zub_raw(capsys, "gallery", *args)
    assert exited.value.code == 2


@NEEDS_PYARROW
def test_the_newest_row_of_a_file_counts_in_parquet(capsys, tmp_path):
    newer = shot("/archive/a.dng", colour=(1, 2, 3))
    older = failed("/archive/a.dng", "error", "an older reading")
    parts = [[shot("/archive/b.dng"), older], [newer]]  # a part not in the order of paths
    source = ["--parquet", str(write_parquet(tmp_path / "p", parts))]
    assert zub_raw(capsys, "gallery", *source, "-o", tmp_path / "s")[0] == 0
    files = by_name(gallery_data(tmp_path / "s"))
    assert sorted(files) == ["/archive/a.dng", "/archive/b.dng"]
    assert (files["/archive/a.dng"]["status"], files["/archive/a.dng"]["message"]) == ("ok", None)
    with Catalogue.open(tmp_path / "p", parquet=True, read_only=True) as catalogue:
        rows = [(row["path"], row["status"]) for row in catalogue.rows()]
    assert rows == [(b"/archive/a.dng", "ok"), (b"/archive/b.dng", "ok")]
