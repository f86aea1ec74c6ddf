"""`zub-raw catalogue` on the local pool: no file loses the others' rows, any name, incremental."""

from __future__ import annotations

import os
import signal
import sqlite3
import subprocess
import sys
import time

import numpy as np
import pytest
from catalogue_support import (
    FIXTURE,
    crash_folder,
    crashes_plainly,
    scan_in_background,
    sqlite_rows,
    zub_raw,
)
from conftest import RAWSAMPLES
from sample_dng import builtin_sample, write_dng


@crashes_plainly
def test_a_file_that_kills_libraw_costs_only_its_own_row(tmp_path, crashing_dng):
    folder = crash_folder(tmp_path / "shots", crashing_dng)
    result = zub_raw(folder, "--db", "cat.sqlite", "--jobs", 2, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    rows = sqlite_rows(tmp_path / "cat.sqlite")
    statuses = {name: (row["status"], row["code"], row["signal"]) for name, row in rows.items()}
    assert statuses == {
        "crash.dng": ("crashed", None, signal.SIGSEGV),
        "chart.dng": ("ok", None, None),
        "fixture.dng": ("ok", None, None),
        "notes.txt": ("unsupported", -2, None),
    }
    assert rows["notes.txt"]["code_name"] == "LIBRAW_FILE_UNSUPPORTED"
    assert "read 4 files (2 ok, 1 unsupported, 1 crashed)" in result.stdout
    assert f"crashed     {folder / 'crash.dng'}: killed by SIGSEGV" in result.stdout
    assert "files/s, 1 failed]" in result.stderr  # the progress bar counts the failure


def test_columns_hold_what_libraw_holds(tmp_path):
    import zub_libraw

    path = write_dng(tmp_path / "fixture.dng", np.zeros((40, 64), np.uint16), **FIXTURE)
    assert zub_raw(path, "--db", "cat.sqlite", "--unpack", cwd=tmp_path).returncode == 0
    row = sqlite_rows(tmp_path / "cat.sqlite")["fixture.dng"]
    color = zub_libraw.LibRaw()
    assert color.open_file(str(path)) == 0
    taken = time.mktime(time.strptime(FIXTURE["datetime"], "%Y:%m:%d %H:%M:%S"))
    assert row == {
        "path": os.fsencode(path),
        "name": str(path),
        "size": path.stat().st_size,
        "mtime_ns": path.stat().st_mtime_ns,
        "status": "ok",
        "code": None,
        "code_name": None,
        "signal": None,
        "message": None,
        "make": "Acme",
        "model": "One",
        "normalized_make": "",
        "normalized_model": "One",
        "software": "",
        "artist": "",
        "capture_time": FIXTURE["datetime"],
        "capture_epoch": int(taken),
        "iso": 800.0,
        "shutter": 0.5,
        "aperture": float(np.float32(5.6)),
        "focal_length": 35.0,
        "raw_width": 64,
        "raw_height": 40,
        "width": 64,
        "height": 40,
        "left_margin": 0,
        "top_margin": 0,
        "flip": 0,
        "filters": 0xB4B4B4B4,
        "pattern": "RGGB",
        "colours": "RGBG",
        "black": 64,
        "maximum": 4095,
        "unpack_code": 0,
        "black_unpacked": 64,
        "maximum_unpacked": 4095,
        # exactly the single-precision values, not rounded for the table
        "cam_mul": [2.0, 1.0, float(np.float32(1 / 0.75)), 0.0],
        "rgb_cam": color.imgdata.color.rgb_cam.tolist(),
        "baseline_exposure": 0.5,
    }


def test_real_samples(tmp_path):
    if not RAWSAMPLES.is_dir():
        pytest.skip(f"no real samples at {RAWSAMPLES} (set ZUB_RAWSAMPLES)")
    result = zub_raw(RAWSAMPLES, "--db", "cat.sqlite", "--unpack", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    rows = sqlite_rows(tmp_path / "cat.sqlite")
    failed = {
        name: (row["status"], row["code"]) for name, row in rows.items() if row["status"] != "ok"
    }
    assert failed == {
        "MANIFEST.md": ("unsupported", -2),
        "gopro_hero7_black.gpr": ("unsupported", -2),
        "sigma_dp2_stripped.x3f": ("unsupported", -2),
        "leica_m10_truncated.dng": ("error", -100009),
        "fujifilm_s5pro_stripped.raf": ("error", -100009),  # opens, then fails to unpack
    }
    g2 = rows["canon_powershot_g2.crw"]
    assert (g2["make"], g2["model"], g2["pattern"], g2["width"], g2["height"]) == (
        "Canon",
        "PowerShot G2",
        "RGGB",
        2312,
        1720,
    )
    assert (g2["black"], g2["maximum"], g2["black_unpacked"], g2["maximum_unpacked"]) == (
        0,
        4095,
        32,
        1023,
    )
    s5pro = rows["fujifilm_s5pro_stripped.raf"]
    assert (s5pro["model"], s5pro["unpack_code"], s5pro["black_unpacked"]) == (
        "S5Pro",
        -100009,
        None,
    )
    assert rows["fujifilm_xh1_linear_lossy.dng"]["pattern"] is None  # no mosaic
    assert rows["apple_iphone12pro_proraw_stripped.dng"]["flip"] == 6


def test_any_name_and_any_text(tmp_path):
    folder = os.path.join(os.fsencode(tmp_path), b"shots")
    os.mkdir(folder)
    name = os.path.join(folder, b"caf\xe9.dng")  # Latin-1, not UTF-8
    staged = write_dng(tmp_path / "staged.dng", np.zeros((40, 64), np.uint16), artist="Rene Zub")
    with open(name, "wb") as out:
        out.write(staged.read_bytes().replace(b"Rene Zub", b"Ren\xe9 Zub"))
    result = zub_raw(folder, "--db", "cat.sqlite", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    (row,) = sqlite_rows(tmp_path / "cat.sqlite").values()
    assert (row["path"], row["name"]) == (name, os.fsdecode(folder) + "/caf\\xe9.dng")
    assert (row["status"], row["artist"], row["make"]) == ("ok", "[not UTF-8] Ren\\xe9 Zub", "Zub")


@pytest.mark.parametrize("make", ["dangling link", "link loop", "no permission"])
def test_unreadable_files(tmp_path, make):
    folder = tmp_path / "shots"
    folder.mkdir()
    builtin_sample(folder / "chart.dng")
    bad = folder / "bad.dng"
    if make == "dangling link":
        bad.symlink_to(folder / "gone.dng")
    elif make == "link loop":
        bad.symlink_to(folder / "loop.dng")
        (folder / "loop.dng").symlink_to(bad)
    else:
        if os.geteuid() == 0:
            pytest.skip("root reads files whatever their permissions")
        builtin_sample(bad).chmod(0)
    assert zub_raw(folder, "--db", "cat.sqlite", cwd=tmp_path).returncode == 0
    rows = sqlite_rows(tmp_path / "cat.sqlite")
    assert rows.pop("chart.dng")["status"] == "ok"
    assert {row["status"] for row in rows.values()} == {"unreadable"}
    assert all(row["message"] for row in rows.values())


def test_a_file_that_hangs_is_stopped(tmp_path):
    folder = tmp_path / "shots"
    folder.mkdir()
    builtin_sample(folder / "chart.dng")
    os.mkfifo(folder / "hang.dng")  # opening it waits for a writer that never comes
    started = time.monotonic()
    result = zub_raw(folder, "--db", "cat.sqlite", "--jobs", 1, "--timeout", 2, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert time.monotonic() - started < 30
    rows = sqlite_rows(tmp_path / "cat.sqlite")
    assert (rows["hang.dng"]["status"], rows["hang.dng"]["message"]) == (
        "timeout",
        "no result after 2 s",
    )
    assert rows["chart.dng"]["status"] == "ok"


def test_runs_read_only_what_changed_and_prune_what_went(tmp_path):
    shots, other = tmp_path / "shots", tmp_path / "other"
    for folder in shots, other:
        folder.mkdir()
        builtin_sample(folder / "chart.dng")
        (folder / "notes.txt").write_text("not a raw file\n" * 300)

    def catalogue(*args):
        result = zub_raw(*args, "--db", "cat.sqlite", cwd=tmp_path)
        assert result.returncode == 0, result.stderr
        with sqlite3.connect(tmp_path / "cat.sqlite") as connection:
            return result.stdout, set(connection.execute("SELECT path, make FROM raw_files"))

    def key(path, make):
        return os.fsencode(path), make

    assert "read 4 files" in catalogue(shots, other)[0]
    stdout, rows = catalogue(shots, other)
    assert "read 0 files (none); skipped 4 unchanged" in stdout

    # Same size and time: the new content is not read.
    chart = shots / "chart.dng"
    stamp = chart.stat()
    chart.write_bytes(chart.read_bytes().replace(b"Zub", b"Qub"))
    os.utime(chart, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    assert catalogue(shots)[1] == rows
    os.utime(chart, ns=(stamp.st_atime_ns, stamp.st_mtime_ns + 1))
    stdout, rows = catalogue(shots)
    assert "read 1 files (1 ok); skipped 1 unchanged" in stdout
    assert key(chart, "Qub") in rows

    # --unpack reads again what was only opened before.
    assert "read 2 files (2 ok)" in catalogue(shots, other, "--unpack")[0]

    (shots / "notes.txt").unlink()
    (other / "notes.txt").unlink()
    assert catalogue(shots)[1] == rows  # gone, but kept without --prune
    stdout, rows = catalogue(shots, "--prune")
    assert "pruned 1" in stdout
    assert key(shots / "notes.txt", None) not in rows
    assert key(other / "notes.txt", None) in rows  # not under the folder scanned


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGINT], ids=["SIGKILL", "Ctrl-C"])
def test_an_interrupted_scan_keeps_its_rows_and_the_next_finishes(tmp_path, stop):
    folder = tmp_path / "shots"
    folder.mkdir()
    chart = builtin_sample(tmp_path / "chart.dng")
    count = 1500
    for number in range(count):
        os.link(chart, folder / f"{number:05}.dng")
    database = tmp_path / "cat.sqlite"
    scan = scan_in_background(folder, database, "--jobs", "1", "--unpack", start_new_session=True)
    try:
        while not committed(database) and scan.poll() is None:
            time.sleep(0.02)
        os.killpg(scan.pid, stop)  # Ctrl-C reaches the workers too
    finally:
        scan.wait(timeout=60)
    assert scan.returncode == (-signal.SIGKILL if stop == signal.SIGKILL else 130)
    with sqlite3.connect(database) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        kept = dict(connection.execute("SELECT status, count(*) FROM raw_files GROUP BY status"))
    assert 0 < kept["ok"] < count and set(kept) == {"ok"}

    result = zub_raw(folder, "--db", database, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert (
        f"read {count - kept['ok']} files ({count - kept['ok']} ok); skipped {kept['ok']}"
        in result.stdout
    )
    assert len(sqlite_rows(database)) == count


def test_rows_are_committed_while_a_file_hangs(tmp_path):
    folder = tmp_path / "shots"
    folder.mkdir()
    builtin_sample(folder / "chart.dng")
    os.mkfifo(folder / "hang.dng")
    database = tmp_path / "cat.sqlite"
    scan = scan_in_background(folder, database, "--jobs", "1", "--timeout", "120")
    try:
        deadline = time.monotonic() + 60
        while not committed(database) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert scan.poll() is None  # still waiting for hang.dng
    finally:
        scan.kill()
        scan.wait()
    assert sqlite_rows(database)["chart.dng"]["status"] == "ok"


def committed(database) -> int:
    if not database.exists():
        return 0
    try:
        with sqlite3.connect(database) as connection:
            return connection.execute("SELECT count(*) FROM raw_files").fetchone()[0]
    except sqlite3.OperationalError:  # not created yet
        return 0


@pytest.mark.parametrize(
    "args, message",
    [
        (["missing"], "no such file or folder: missing"),
        (["shots", "--db", "text.txt"], "text.txt: file is not a database"),
        (["shots", "--db", "old.sqlite"], "old.sqlite has a raw_files table of other columns"),
        (["shots", "--db", "shots"], "shots is a folder"),
        (["shots", "--jobs", "0"], "--jobs: must be above 0"),
        (["shots", "--timeout", "-1"], "--timeout: must be above 0"),
        (["shots", "--scheduler", "local:1", "--jobs", "2"], "--jobs is for the local pool"),
        (["shots", "--db", "x.sqlite", "--parquet", "p"], "not allowed with argument"),
    ],
)
def test_bad_arguments_change_nothing(tmp_path, args, message):
    (tmp_path / "shots").mkdir()
    builtin_sample(tmp_path / "shots" / "chart.dng")
    (tmp_path / "text.txt").write_text("not a database\n" * 100)
    with sqlite3.connect(tmp_path / "old.sqlite") as connection:
        connection.execute(
            "CREATE TABLE raw_files (path TEXT PRIMARY KEY, open_code INTEGER NOT NULL)"
        )
    before = {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()}
    result = zub_raw(*args, cwd=tmp_path)
    assert (result.returncode, message in result.stderr) == (2, True), result.stderr
    assert {path.name: path.read_bytes() for path in tmp_path.iterdir() if path.is_file()} == before


def test_the_default_path_imports_neither_dask_nor_pyarrow(tmp_path):
    builtin_sample(tmp_path / "chart.dng")
    probe = (
        "import sys; from zub_libraw_tools.cli import main; main(['catalogue', 'chart.dng']); "
        "print(sorted({m.split('.')[0] for m in sys.modules}"
        " & {'dask', 'distributed', 'pyarrow', 'pandas'}))"
    )
    result = subprocess.run(
        [sys.executable, "-c", probe], cwd=tmp_path, capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "[]"
    assert sqlite_rows(tmp_path / "catalogue.sqlite")["chart.dng"]["status"] == "ok"


def test_the_catalogue_leaves_out_its_own_files(tmp_path):
    builtin_sample(tmp_path / "chart.dng")
    for _ in range(2):
        assert zub_raw(tmp_path, "--db", "cat.sqlite", cwd=tmp_path).returncode == 0
    assert set(sqlite_rows(tmp_path / "cat.sqlite")) == {"chart.dng"}


def test_the_library_runs_in_process(tmp_path):
    """A run without the command: plan, then carry out with a reader of one's own."""
    from zub_libraw_tools.catalogue.reading import read_safely
    from zub_libraw_tools.catalogue.sqlite import SqliteCatalogue
    from zub_libraw_tools.catalogue.update import carry_out, plan

    shots = tmp_path / "shots"
    shots.mkdir()
    builtin_sample(shots / "chart.dng")
    (shots / "notes.txt").write_text("not a raw file\n" * 300)
    (shots / "gone.dng").symlink_to("nowhere.dng")
    roots = [os.fsencode(shots)]

    def read(tasks):
        return ((task, read_safely(task.path, False)) for task in tasks)

    store = SqliteCatalogue(str(tmp_path / "cat.sqlite"))
    try:
        first = plan(store, roots, unpack=False, prune=False)
        assert [os.path.basename(task.path) for task in first.todo] == [b"chart.dng", b"notes.txt"]
        report = carry_out(store, first, read)
        assert report.counts == {"ok": 1, "unsupported": 1, "unreadable": 1}
        assert [os.path.basename(path) for path, _ in report.failures] == [b"gone.dng"]
        again = plan(store, roots, unpack=True, prune=False)  # opened only: read again
        assert (len(again.todo), again.skipped) == (1, 1)
    finally:
        store.close()
    assert sqlite_rows(tmp_path / "cat.sqlite")["chart.dng"]["make"] == "Zub"
