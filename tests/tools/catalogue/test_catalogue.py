"""`zub-raw catalogue` on the local pool: no file loses the others' rows, any name, incremental."""

from __future__ import annotations

import calendar
import concurrent.futures
import contextlib
import os
import pathlib
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import numpy as np
import pytest
from catalogue_support import (
    FIXTURE,
    charts,
    crash_folder,
    hang_env,
    read_only_view,
    scan_in_background,
    sqlite_rows,
    zub_raw,
    zub_raw_on_terminal,
)
from support import RAWSAMPLES, libraw_version

from zub_libraw_tools.catalogue.rows import SCHEMA_VERSION
from zub_libraw_tools.dng import write_dng
from zub_libraw_tools.sample import builtin_sample

LENS_AND_PLACE = ("lens", "lens_min_focal", "lens_max_focal", "lens_max_aperture_wide")
LENS_AND_PLACE += ("lens_max_aperture_tele", "latitude", "longitude", "altitude")


def test_a_file_that_kills_libraw_costs_only_its_own_row(tmp_path, crashing_dng):
    folder = crash_folder(tmp_path / "shots", crashing_dng)
    result = zub_raw(folder, "--db", "cat.sqlite", "--jobs", 2, cwd=tmp_path)
    assert result.returncode == 1, result.stderr  # a file failed
    rows = sqlite_rows(tmp_path / "cat.sqlite")
    statuses = {name: (row["status"], row["code"], row["signal"]) for name, row in rows.items()}
    assert statuses == {
        "crash.dng": ("crashed", None, signal.SIGABRT),
        "chart.dng": ("ok", None, None),
        "fixture.dng": ("ok", None, None),
        "notes.txt": ("unsupported", -2, None),
    }
    assert rows["notes.txt"]["code_name"] == "LIBRAW_FILE_UNSUPPORTED"
    assert "read 4 files (2 ok, 1 unsupported, 1 crashed)" in result.stdout
    assert f"crashed     {folder / 'crash.dng'}: killed by SIGABRT" in result.stdout


@pytest.mark.parametrize(
    "terminal, options, bar",
    [(True, [], True), (True, ["--quiet"], False), (False, [], False)],
    ids=["terminal", "quiet", "log"],
)
def test_the_progress_bar_is_drawn_only_on_a_terminal(tmp_path, terminal, options, bar):
    folder = tmp_path / "shots"
    folder.mkdir()
    builtin_sample(folder / "chart.dng")
    (folder / "gone.dng").symlink_to("nowhere.dng")
    args = [folder, "--db", "cat.sqlite", *options]
    if terminal:
        status, stderr = zub_raw_on_terminal(*args, cwd=tmp_path)
    else:
        result = zub_raw(*args, cwd=tmp_path)
        status, stderr = result.returncode, result.stderr
        assert "read 2 files (1 ok, 1 unreadable)" in result.stdout  # the log's summary
    assert status == 1
    assert ("1/1 [" in stderr and "1 failed]" in stderr) == bar  # it counts the failure
    assert ("\r" in stderr) == bar, stderr


def test_columns_hold_what_libraw_holds(tmp_path):
    import zub_libraw

    path = write_dng(tmp_path / "fixture.dng", np.zeros((40, 64), np.uint16), **FIXTURE)
    berlin = {**os.environ, "TZ": "Europe/Berlin"}  # the cataloguing machine's zone is no matter
    result = zub_raw(path, "--db", "cat.sqlite", "--unpack", cwd=tmp_path, env=berlin)
    assert result.returncode == 0, result.stderr
    row = sqlite_rows(tmp_path / "cat.sqlite")["fixture.dng"]
    color = zub_libraw.LibRaw()
    assert color.open_file(str(path)) == 0
    taken = calendar.timegm(time.strptime(FIXTURE["datetime"], "%Y:%m:%d %H:%M:%S"))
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
        "capture_epoch": taken,  # the camera's clock read as UTC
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
        "warnings": None,
        **dict.fromkeys(LENS_AND_PLACE),  # the fixture names no lens and no place
        "no_picture": None,  # no pictures were asked
        "object_version": None,  # a file, not an object of a store
        "schema_version": SCHEMA_VERSION,
    }


def test_real_samples(tmp_path):
    if not RAWSAMPLES.is_dir():
        pytest.skip(f"no real samples at {RAWSAMPLES} (set ZUB_RAWSAMPLES)")
    berlin = {**os.environ, "TZ": "Europe/Berlin"}
    result = zub_raw(RAWSAMPLES, "--db", "cat.sqlite", "--unpack", cwd=tmp_path, env=berlin)
    assert result.returncode == 1, result.stderr  # the two errors below
    rows = sqlite_rows(tmp_path / "cat.sqlite")
    failed = {
        name: (row["status"], row["code"]) for name, row in rows.items() if row["status"] != "ok"
    }
    assert failed == {
        "MANIFEST.md": ("unsupported", -2),
        # LibRaw 0.20 does not know the GoPro file; 0.22 opens it and refuses it at unpack
        # (it is built without the GoPro SDK).
        "gopro_hero7_black.gpr": ("unsupported" if libraw_version() < (0, 22, 0) else "error", -2),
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
    assert s5pro["pattern"] == "RGBG/BGRG"  # SuperCCD: a 2x4 tile
    assert g2["capture_time"] == "2022:01:20 08:13:24"  # the camera's clock, in any zone
    # LibRaw's complaints, kept per file: an unpack that succeeds can still decode garbage.
    nef = str(RAWSAMPLES / "nikon_d70_stripped.nef")
    assert rows["nikon_d70_stripped.nef"]["warnings"] == f"{nef}: data corrupted at 1378"
    assert (g2["status"], g2["warnings"]) == ("ok", None)
    assert "data corrupted" not in result.stderr  # never interleaved into the command's own

    def numbers(row):
        return row["iso"], row["shutter"], row["aperture"], row["focal_length"]

    assert numbers(rows["apple_quicktake100.qtk"]) == (None, None, None, None)
    # The 550D's file holds APEX 0 for both: LibRaw reads 1 s and f/1, no unknown to tell.
    assert numbers(rows["canon_eos_550d_magiclantern.dng"]) == (None, 1.0, 1.0, None)
    assert rows["apple_iphone12pro_proraw_stripped.dng"]["flip"] == 6


def test_a_file_read_after_others_reads_as_alone(tmp_path):
    # A reader keeps one processor from file to file: nothing of one may stay for the next.
    from zub_libraw_tools.catalogue.reading import row_values

    if not RAWSAMPLES.is_dir():
        pytest.skip(f"no real samples at {RAWSAMPLES} (set ZUB_RAWSAMPLES)")
    paths = [os.fsencode(p) for p in sorted(RAWSAMPLES.iterdir()) if p.suffix != ".md"]
    paths.append(os.fsencode(builtin_sample(tmp_path / "chart.dng")))

    def alone(path):  # a thread of its own has a processor of its own
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            return pool.submit(row_values, path, True).result()

    for order in (paths, paths[::-1]):
        assert [row_values(path, True) for path in order] == [alone(path) for path in order]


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


@pytest.mark.parametrize(
    "make, message",
    [
        ("dangling link", "No such file or directory"),
        ("link loop", "Too many levels of symbolic links"),
        ("no permission", "Permission denied"),
        # Not regular files: refused at once, as LibRaw cannot read them (a FIFO would
        # keep its reader waiting for a writer until --timeout).
        ("FIFO", "not a regular file: a FIFO"),
        ("socket", "not a regular file: a socket"),
        ("device", "not a regular file: a character device"),
    ],
)
def test_unreadable_files(tmp_path, make, message):
    folder = tmp_path / "shots"
    folder.mkdir()
    builtin_sample(folder / "chart.dng")
    bad = folder / "bad.dng"
    if make == "dangling link":
        bad.symlink_to(folder / "gone.dng")
    elif make == "link loop":
        bad.symlink_to(folder / "loop.dng")
        (folder / "loop.dng").symlink_to(bad)
    elif make == "FIFO":
        os.mkfifo(bad)
    elif make == "socket":
        with socket.socket(socket.AF_UNIX) as listening:
            listening.bind(os.fsdecode(bad))  # the name stays when the socket closes
    elif make == "device":
        bad.symlink_to("/dev/zero")
    else:
        if os.geteuid() == 0:
            pytest.skip("root reads files whatever their permissions")
        builtin_sample(bad).chmod(0)
    result = zub_raw(folder, "--db", "cat.sqlite", "--timeout", 120, cwd=tmp_path, timeout=60)
    assert result.returncode == 1, result.stderr
    rows = sqlite_rows(tmp_path / "cat.sqlite")
    assert rows.pop("chart.dng")["status"] == "ok"
    assert (rows["bad.dng"]["status"], rows["bad.dng"]["message"]) == ("unreadable", message)
    assert {row["status"] for row in rows.values()} == {"unreadable"}  # and loop.dng


@pytest.mark.parametrize(
    "jobs, good",
    [(1, 6), (2, 15)],
    ids=["the scan goes on past it", "no false timeout for a file behind it"],
)
def test_a_file_that_hangs_costs_only_its_own_row_and_is_read_again_later(tmp_path, jobs, good):
    """One reader: the scan goes on past the file that timed out. Two: the slow file
    batched behind the hanging one goes to the other reader, idle by then, and its clock
    starts when that reader starts it, not from the reader's last result."""
    folder = charts(tmp_path, good + 1)
    stuck = hang_env(tmp_path, folder / "00000.dng")  # the first file read
    (folder / "00001.dng").unlink()
    write_dng(folder / "00001.dng", np.zeros((4000, 6000), np.uint16))  # slow to unpack
    options = ["--jobs", jobs, "--timeout", 3, "--unpack"]
    started = time.monotonic()
    result = zub_raw(folder, "--db", "cat.sqlite", *options, cwd=tmp_path, env=stuck, timeout=120)
    assert time.monotonic() - started < 60
    rows = sqlite_rows(tmp_path / "cat.sqlite")
    hung = rows.pop("00000.dng")
    assert (hung["status"], hung["message"]) == ("timeout", "no result after 3 s")
    assert {name: row["status"] for name, row in rows.items()} == dict.fromkeys(rows, "ok")
    assert len(rows) == good
    assert result.returncode == 1, result.stderr
    # What hung once may not again: a timeout is no lasting verdict.
    result = zub_raw(folder, "--db", "cat.sqlite", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"read 1 files (1 ok): 1 retried; skipped {good} unchanged" in result.stdout
    assert sqlite_rows(tmp_path / "cat.sqlite")["00000.dng"]["status"] == "ok"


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
    assert "read 0 files; skipped 4 unchanged" in stdout

    # Same size and time: the new content is not read.
    chart = shots / "chart.dng"
    stamp = chart.stat()
    chart.write_bytes(chart.read_bytes().replace(b"Zub", b"Qub"))
    os.utime(chart, ns=(stamp.st_atime_ns, stamp.st_mtime_ns))
    assert catalogue(shots)[1] == rows
    os.utime(chart, ns=(stamp.st_atime_ns, stamp.st_mtime_ns + 1))
    stdout, rows = catalogue(shots)
    assert "read 1 files (1 ok): 1 changed; skipped 1 unchanged" in stdout
    assert key(chart, "Qub") in rows

    # --unpack reads again what was only opened before.
    assert "read 2 files (2 ok): 2 to unpack;" in catalogue(shots, other, "--unpack")[0]

    (shots / "notes.txt").unlink()
    (other / "notes.txt").unlink()
    assert catalogue(shots)[1] == rows  # gone, but kept without --prune
    stdout, rows = catalogue(shots, "--prune")
    assert "pruned 1" in stdout
    assert key(shots / "notes.txt", None) not in rows
    assert key(other / "notes.txt", None) in rows  # not under the folder scanned


@pytest.mark.parametrize("gone", ["unplugged", "empty", "another drive"])
def test_prune_keeps_the_rows_of_a_root_that_lost_them_all(tmp_path, gone):
    drive, mount = tmp_path / "drive", tmp_path / "photos"
    (drive / "day").mkdir(parents=True)
    builtin_sample(drive / "day" / "chart.dng")
    (drive / "notes.txt").write_text("not a raw file\n" * 300)
    mount.symlink_to(drive)
    assert zub_raw(mount, "--db", "cat.sqlite", cwd=tmp_path).returncode == 0
    before = set(sqlite_rows(tmp_path / "cat.sqlite"))
    if gone == "unplugged":  # the link to the drive dangles
        drive.rename(tmp_path / "away")
    else:  # the mount point, left without its drive
        mount.unlink()
        mount.mkdir()
        if gone == "another drive":
            (mount / "other.txt").write_text("not a raw file\n" * 300)
    result = zub_raw(mount, "--db", "cat.sqlite", "--prune", cwd=tmp_path)
    rows = set(sqlite_rows(tmp_path / "cat.sqlite"))
    assert "pruned 0" in result.stdout and before <= rows, result.stdout
    if gone == "unplugged":
        assert rows == before | {"photos"}  # the root's own row says why
        return
    assert result.stderr.count("\n") == 1
    assert f"none of the 2 files catalogued under {mount} is there now" in result.stderr
    assert "--prune-empty removes them" in result.stderr
    result = zub_raw(mount, "--db", "cat.sqlite", "--prune", "--prune-empty", cwd=tmp_path)
    assert "pruned 2" in result.stdout and result.stderr == ""
    assert not before & set(sqlite_rows(tmp_path / "cat.sqlite"))


@pytest.mark.parametrize("answer, pruned", [(b"y\n", 2), (b"\n", 0)])
def test_pruning_a_root_wholesale_is_asked_on_a_terminal(tmp_path, answer, pruned):
    folder = charts(tmp_path)
    (folder / "notes.txt").write_text("not a raw file\n" * 300)
    assert zub_raw(folder, "--db", "cat.sqlite", cwd=tmp_path).returncode == 0
    for path in folder.iterdir():
        path.unlink()
    status, shown = zub_raw_on_terminal(
        folder, "--db", "cat.sqlite", "--prune", cwd=tmp_path, answer=answer
    )
    assert status == 0 and "remove their rows? [y/N]" in shown
    assert len(sqlite_rows(tmp_path / "cat.sqlite")) == 2 - pruned


def test_a_run_leaves_its_rows_in_the_file_and_storage_it_may_not_write_is_one_line(tmp_path):
    folder, card = charts(tmp_path), tmp_path / "card"
    card.mkdir()
    assert zub_raw(folder, "--db", card / "cat.sqlite", cwd=tmp_path).returncode == 0
    builtin_sample(folder / "more.dng")
    # Another program holds it open, so closing the run's connection moves no log by itself.
    with contextlib.closing(sqlite3.connect(card / "cat.sqlite")) as held:
        held.execute("SELECT count(*) FROM raw_files").fetchall()
        assert zub_raw(folder, "--db", card / "cat.sqlite", cwd=tmp_path).returncode == 0
        as_is = sqlite3.connect(f"file:{card / 'cat.sqlite'}?immutable=1", uri=True)
        with contextlib.closing(as_is):
            assert as_is.execute("SELECT count(*) FROM raw_files").fetchone() == (2,)
    with read_only_view(card, tmp_path / "mounted") as mounted:
        result = zub_raw(folder, "--db", mounted / "cat.sqlite", cwd=tmp_path)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == (
        f"zub-raw catalogue: {mounted / 'cat.sqlite'}: cannot write there (a read-only file"
        " system); zub-raw gallery --db reads it as it is\n"
    )


@pytest.mark.parametrize("stop", [signal.SIGKILL, signal.SIGINT], ids=["SIGKILL", "Ctrl-C"])
def test_an_interrupted_scan_keeps_its_rows_and_the_next_finishes(tmp_path, stop):
    count = 1500
    folder = charts(tmp_path, count)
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
    builtin_sample(folder / "hang.dng")
    database = tmp_path / "cat.sqlite"
    scan = scan_in_background(
        folder,
        database,
        "--jobs",
        "1",
        "--timeout",
        "120",
        env=hang_env(tmp_path, folder / "hang.dng"),
    )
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
        (["shots", "--timeout", "-1"], "--timeout: '-1' is not a number of seconds above 0"),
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


def test_the_library_runs_in_process(tmp_path, monkeypatch):
    """A run without the command: names relative to the working folder, any name type,
    the callbacks seeing the plan and each row, the report counting what was read."""
    from zub_libraw_tools import Catalogue

    shots = tmp_path / "shots"
    shots.mkdir()
    builtin_sample(shots / "chart.dng")
    (shots / "notes.txt").write_text("not a raw file\n" * 300)
    (shots / "gone.dng").symlink_to("nowhere.dng")
    monkeypatch.chdir(tmp_path)
    seen: list[bytes] = []
    with Catalogue.open(b"cat.sqlite") as catalogue:
        report = catalogue.update(
            [pathlib.Path("shots")],
            jobs=1,
            on_plan=lambda found: seen.extend(os.path.basename(t.path) for t in found.todo),
            on_row=lambda task, result: seen.append(result["status"].encode()),
        )
        assert seen == [b"chart.dng", b"notes.txt", b"ok", b"unsupported"]
        assert report.counts == {"ok": 1, "unsupported": 1, "unreadable": 1}
        assert [os.path.basename(path) for path, _ in report.failures] == [b"gone.dng"]
        with pytest.raises(TypeError, match="a list of folders"):
            catalogue.update("shots")
        again = catalogue.update(["shots"], unpack=True)  # opened only: read again
        assert (sum(again.counts.values()), again.skipped) == (2, 1)  # and the dangling link
        rows = list(catalogue.rows())
    assert [row["path"] for row in rows] == sorted(
        os.fsencode(shots / n) for n in ("chart.dng", "gone.dng", "notes.txt")
    )
    assert rows[0]["make"] == "Zub" and rows[0]["unpack_code"] == 0
    assert sqlite_rows(tmp_path / "cat.sqlite")["chart.dng"]["make"] == "Zub"
    # A root whose files are all gone keeps its rows unless on_emptied says otherwise.
    for path in shots.iterdir():
        path.unlink()
    asked: list[tuple[bytes, int]] = []
    with Catalogue.open("cat.sqlite") as catalogue:
        kept = catalogue.update(
            ["shots"], prune=True, on_emptied=lambda root, gone: asked.append((root, len(gone)))
        )
        assert asked == [(os.fsencode(shots), 3)] and kept.pruned == 0
        assert {root: len(gone) for root, gone in kept.emptied.items()} == dict(asked)
        pruned = catalogue.update(["shots"], prune=True, on_emptied=lambda root, gone: True)
        assert (pruned.pruned, pruned.emptied, list(catalogue.rows())) == (3, {}, [])


def limit_file_size(size: int):
    """For preexec_fn: files of the command may not grow past `size` bytes, as on a full disk."""
    import resource

    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))


@pytest.mark.parametrize(
    "output, size",
    [(["--db", "cat.sqlite"], 600_000), (["--parquet", "dataset"], 20_000)],
    ids=["sqlite", "parquet"],
)
def test_a_full_disk_ends_in_one_line_and_the_next_run_finishes(tmp_path, output, size):
    if output[0] == "--parquet":
        pytest.importorskip("pyarrow", reason="the cluster extra is not installed")
    count = 1200
    folder = charts(tmp_path, count)
    full = zub_raw(folder, *output, "--jobs", 1, cwd=tmp_path, preexec_fn=limit_file_size(size))
    assert full.returncode == 1
    assert full.stdout == ""  # no summary of rows that were not written
    (line,) = full.stderr.splitlines()
    assert line.startswith(f"zub-raw catalogue: {output[1]}: cannot write (")
    kept = len(rows_of(tmp_path / output[1]))
    assert kept < count
    assert kept > 0 or output[0] == "--parquet"  # SQLite commits as it goes: those stay
    again = zub_raw(folder, *output, cwd=tmp_path)
    assert again.returncode == 0, again.stderr
    assert f"read {count - kept} files ({count - kept} ok); skipped {kept}" in again.stdout
    assert len(rows_of(tmp_path / output[1])) == count
    assert not [name for name in os.listdir(tmp_path) if name.startswith(".")]


def rows_of(output) -> list:
    """The rows a run kept, from SQLite or Parquet; its SQLite file must be sound."""
    if output.is_dir():
        import pyarrow.parquet as pq

        assert not [name for name in os.listdir(output) if name.startswith(".")]  # no half part
        return pq.read_table(output).to_pylist() if os.listdir(output) else []
    with sqlite3.connect(output) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        return connection.execute("SELECT path FROM raw_files").fetchall()


def test_numbers_the_file_lacks_are_null(tmp_path):
    from zub_libraw_tools.catalogue.reading import row_values

    path = write_dng(
        tmp_path / "bare.dng",
        np.zeros((40, 64), np.uint16),
        iso=0,
        exposure=(0, 1),
        fnumber=(0, 1),
        focal_length=(0, 1),
    )
    result = row_values(os.fsencode(path), with_unpack=False)
    assert (result["iso"], result["shutter"], result["aperture"], result["focal_length"]) == (
        None,
        None,
        None,
        None,
    )


def test_queries_by_name_and_by_path(tmp_path):
    """The queries the README shows, on a name that is UTF-8 and one that is not."""
    folder = os.path.join(os.fsencode(tmp_path), b"shots")
    os.mkdir(folder)
    for name in (b"dc50.dng", b"caf\xe9.dng"):
        builtin_sample(os.path.join(folder, name))
    assert zub_raw(folder, "--db", "cat.sqlite", cwd=tmp_path).returncode == 0
    shots = os.fsdecode(folder)
    with sqlite3.connect(tmp_path / "cat.sqlite") as connection:

        def names(query, *values):
            return [name for (name,) in connection.execute(query, values)]

        assert names("SELECT name FROM raw_files WHERE name = ?", f"{shots}/dc50.dng") == [
            f"{shots}/dc50.dng"
        ]
        assert names("SELECT name FROM raw_files WHERE name LIKE '%dc50%'") == [f"{shots}/dc50.dng"]
        assert names("SELECT name FROM raw_files WHERE name = ?", f"{shots}/caf\\xe9.dng")
        exact = os.path.join(folder, b"caf\xe9.dng")
        assert names("SELECT name FROM raw_files WHERE path = ?", exact)  # bytes from Python
        assert names(  # text in SQL: the UTF-8 name as bytes
            "SELECT name FROM raw_files WHERE path = CAST(? AS BLOB)", f"{shots}/dc50.dng"
        )
        (plan,) = connection.execute(
            "EXPLAIN QUERY PLAN SELECT * FROM raw_files WHERE name = 'x'"
        ).fetchall()
        assert "USING INDEX raw_files_name" in plan[-1]


def test_an_older_catalogue_gains_the_new_columns_and_is_read_again(tmp_path):
    folder = charts(tmp_path)
    database = tmp_path / "cat.sqlite"
    assert zub_raw(folder, "--db", database, cwd=tmp_path).returncode == 0
    with sqlite3.connect(database) as connection:
        assert connection.execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,)
        # The first catalogue: no version recorded, no schema_version column, old values.
        connection.execute("ALTER TABLE raw_files DROP COLUMN schema_version")
        connection.execute("ALTER TABLE raw_files DROP COLUMN lens")  # as version 3 had none
        connection.execute("UPDATE raw_files SET iso = 0")
        connection.execute("PRAGMA user_version = 0")
    result = zub_raw(folder, "--db", database, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"was of schema version 1, now {SCHEMA_VERSION}: new columns added" in result.stderr
    assert "read 1 files (1 ok): 1 of an older schema; skipped 0 unchanged" in result.stdout
    row = sqlite_rows(database)["chart.dng"]
    assert (row["schema_version"], row["iso"], row["lens"]) == (SCHEMA_VERSION, 100.0, None)
    again = zub_raw(folder, "--db", database, cwd=tmp_path)
    assert (again.stderr, "skipped 1 unchanged" in again.stdout) == ("", True)


def test_two_runs_at_once_keep_one_sound_row_per_file(tmp_path):
    folder = charts(tmp_path, 600)
    database = tmp_path / "cat.sqlite"
    scans = [scan_in_background(folder, database, "--jobs", "1") for _ in range(2)]
    assert [scan.wait(timeout=300) for scan in scans] == [0, 0]
    with sqlite3.connect(database) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        assert connection.execute(
            "SELECT status, count(*) FROM raw_files GROUP BY status"
        ).fetchall() == [("ok", 600)]


RUNS_STARTING_TOGETHER = """
import os, sys
from zub_libraw_tools.catalogue.sqlite import SqliteStore
refused = 0
for attempt in range(200):
    database = os.path.join(sys.argv[1], f"{attempt}.sqlite")
    child = os.fork()
    try:
        SqliteStore(database).close()
    except Exception as error:
        if child == 0:
            os._exit(1)
        print(error)
        refused += 1
    if child == 0:
        os._exit(0)
    refused += os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
sys.exit(refused > 0)
"""


def test_runs_that_start_together_both_open_a_new_database(tmp_path):
    """Two runs switching one new file to WAL at the same moment: SQLite tells the later
    one the file is locked without waiting, which must not end that run. A small process
    of its own forks fast enough for the two to meet."""
    opened = subprocess.run(
        [sys.executable, "-c", RUNS_STARTING_TOGETHER, str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert (opened.returncode, opened.stdout, opened.stderr) == (0, "", "")
