"""`zub-raw catalogue` past one machine: a Dask LocalCluster on loopback, and Parquet."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import sys
import time

import pytest

pytest.importorskip("distributed", reason="the cluster extra is not installed")
pq = pytest.importorskip("pyarrow.parquet", reason="the cluster extra is not installed")

from catalogue_support import (  # noqa: E402
    charts,
    crash_folder,
    hang_env,
    scan_in_background,
    sqlite_rows,
    zub_raw,
)

from zub_libraw_tools.catalogue.rows import PICTURE_NAMES  # noqa: E402
from zub_libraw_tools.sample import builtin_sample  # noqa: E402


def parquet_rows(folder) -> list[dict]:
    return pq.read_table(folder).to_pylist()


def stored_thumbnails(database) -> list[tuple]:
    import sqlite3

    with sqlite3.connect(database) as connection:
        return connection.execute("SELECT * FROM thumbnails ORDER BY path").fetchall()


@pytest.mark.parametrize("options", [[], ["--thumbnails"]], ids=["rows", "thumbnails"])
def test_a_local_cluster_writes_what_the_pool_writes(tmp_path, crashing_dng, options):
    folder = crash_folder(tmp_path / "shots", crashing_dng)
    pool = zub_raw(folder, "--db", "pool.sqlite", *options, cwd=tmp_path)
    cluster = zub_raw(
        folder, "--db", "dask.sqlite", "--scheduler", "local:2", *options, cwd=tmp_path
    )
    assert (pool.returncode, cluster.returncode) == (1, 1), cluster.stderr  # crash.dng
    rows = sqlite_rows(tmp_path / "dask.sqlite")
    assert rows == sqlite_rows(tmp_path / "pool.sqlite")
    # The workers make the pictures, the same as the pool's readers.
    thumbnails = stored_thumbnails(tmp_path / "dask.sqlite")
    assert thumbnails == stored_thumbnails(tmp_path / "pool.sqlite")
    assert len(thumbnails) == (2 if options else 0)  # chart.dng and fixture.dng
    assert {name: row["status"] for name, row in rows.items()} == {
        "crash.dng": "crashed",
        "chart.dng": "ok",
        "fixture.dng": "ok",
        "notes.txt": "unsupported",
    }
    assert rows["crash.dng"]["message"] == "killed by SIGABRT"


def test_parquet_holds_one_row_per_file_run_after_run(tmp_path, crashing_dng):
    folder = crash_folder(tmp_path / "shots", crashing_dng)
    (folder / "hang.dng").symlink_to("gone.dng")
    database, dataset = tmp_path / "cat.sqlite", tmp_path / "dataset"
    assert zub_raw(folder, "--db", database, cwd=tmp_path).returncode == 1
    result = zub_raw(folder, "--parquet", dataset, cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    # The pictures' columns are NULL without --thumbnails.
    expected = sorted(
        ({**row, **dict.fromkeys(PICTURE_NAMES)} for row in sqlite_rows(database).values()),
        key=lambda row: row["path"],
    )
    assert sorted(parquet_rows(dataset), key=lambda row: row["path"]) == expected
    # What people read it with: pandas, and Dask's own dataframes.
    pandas = pytest.importorskip("pandas")
    dataframe = pytest.importorskip("dask.dataframe")
    for frame in pandas.read_parquet(dataset), dataframe.read_parquet(dataset).compute():
        assert sorted(frame["path"]) == [row["path"] for row in expected]

    (folder / "hang.dng").unlink()
    (folder / "notes.txt").unlink()
    builtin_sample(folder / "notes.txt")  # now a raw file
    result = zub_raw(folder, "--parquet", dataset, "--prune", cwd=tmp_path)
    assert result.returncode == 1, result.stderr
    said = "read 2 files (1 ok, 1 crashed): 1 changed, 1 retried; skipped 2 unchanged; pruned 1"
    assert said in result.stdout
    rows = {os.path.basename(row["path"]): row for row in parquet_rows(dataset)}
    assert sorted(rows) == [b"chart.dng", b"crash.dng", b"fixture.dng", b"notes.txt"]
    assert (rows[b"notes.txt"]["status"], rows[b"notes.txt"]["make"]) == ("ok", "Zub")
    assert len(os.listdir(dataset)) == 1  # the parts of the run merged into one


def test_a_dask_worker_that_dies_loses_no_file(tmp_path, caplog, monkeypatch):
    """The scheduler here gives up on a task at its first lost worker, so the retry of
    the files it held is ours, one by one."""
    import dask
    from distributed import Client, LocalCluster

    shots = tmp_path / "shots"
    shots.mkdir()
    for name in ("a.dng", "b.dng", "c.dng"):
        builtin_sample(shots / name)
    builtin_sample(shots / "hang.dng")  # keeps a worker busy long enough to be killed
    for name, value in hang_env(tmp_path, shots / "hang.dng").items():
        monkeypatch.setenv(name, value)  # for the Dask workers and the readers they start
    with (
        dask.config.set({"distributed.scheduler.allowed-failures": 0}),
        LocalCluster(
            n_workers=1, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0"
        ) as cluster,
        Client(cluster) as client,
    ):
        scan = scan_in_background(
            shots,
            tmp_path / "cat.sqlite",
            "--timeout",
            "5",
            "--scheduler",
            cluster.scheduler_address,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            pids = client.run(os.getpid)
            while not any(client.processing().values()) and scan.poll() is None:
                time.sleep(0.05)
            time.sleep(1)
            for pid in pids.values():
                os.kill(pid, signal.SIGKILL)  # its nanny starts another
            stdout, stderr = scan.communicate(timeout=120)
        finally:
            scan.kill()
    assert scan.returncode == 1, stderr  # hang.dng
    assert "marked as failed because 1 workers died" in caplog.text  # so the retry was ours
    rows = sqlite_rows(tmp_path / "cat.sqlite")
    assert {name: row["status"] for name, row in rows.items()} == {
        "a.dng": "ok",
        "b.dng": "ok",
        "c.dng": "ok",
        "hang.dng": "timeout",
    }


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["--db", "text.txt/cat.sqlite"], 2, "text.txt/cat.sqlite: unable to open database file"),
        (["--parquet", "text.txt/dataset"], 2, "text.txt/dataset: cannot create the folder: "),
        (
            ["--scheduler", "localhost"],
            2,
            "--scheduler localhost: no port in 'localhost'; it takes HOST:PORT, tcp://HOST:PORT",
        ),
        (["--scheduler", "local:0"], 2, "--scheduler local:0: a local cluster needs at least 1"),
        (["--scheduler", "tcp://127.0.0.1:9", "--connect-timeout", "1"], 1, "no scheduler "),
    ],
    ids=["db under a file", "parquet under a file", "no port", "no workers", "unreachable"],
)
def test_an_output_or_a_scheduler_that_cannot_be_used_is_one_line(tmp_path, args, status, message):
    (tmp_path / "shots").mkdir()
    builtin_sample(tmp_path / "shots" / "chart.dng")
    (tmp_path / "text.txt").write_text("a file, not a folder\n")
    result = zub_raw("shots", *args, cwd=tmp_path, timeout=60)
    assert result.returncode == status, result.stderr
    line, *help_line = result.stderr.splitlines()  # a usage mistake says where help is
    assert line.startswith("zub-raw catalogue: ") and message in line, line
    usage = status == 2 and args[0] == "--scheduler"
    assert help_line == (["try 'zub-raw catalogue --help'"] if usage else [])
    assert sorted(os.listdir(tmp_path)) == ["shots", "text.txt"] or status == 1


def test_parquet_records_its_schema_and_reads_an_older_one_again(tmp_path):
    import pyarrow as pa

    from zub_libraw_tools.catalogue.parquet import VERSION_KEY
    from zub_libraw_tools.catalogue.rows import SCHEMA_VERSION

    folder = charts(tmp_path)
    dataset = tmp_path / "dataset"
    assert zub_raw(folder, "--parquet", dataset, cwd=tmp_path).returncode == 0
    (part,) = dataset.iterdir()
    schema = pq.read_schema(part)
    assert schema.metadata[VERSION_KEY] == str(SCHEMA_VERSION).encode()
    assert b"bytes" in schema.field("path").metadata[b"description"]

    # The first catalogue: no version, no schema_version column, old values.
    old = pq.read_table(part).drop_columns(["schema_version"]).replace_schema_metadata(None)
    old = old.set_column(old.column_names.index("iso"), "iso", pa.array([0.0]))
    pq.write_table(old, part)
    result = zub_raw(folder, "--parquet", dataset, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert f"was of schema version 1, now {SCHEMA_VERSION}: new columns added" in result.stderr
    assert "read 1 files (1 ok): 1 of an older schema; skipped 0 unchanged" in result.stdout
    (row,) = parquet_rows(dataset)
    assert (row["schema_version"], row["iso"]) == (SCHEMA_VERSION, 100.0)


def parquet_run(folder, dataset, **popen) -> subprocess.Popen:
    command = [sys.executable, "-m", "zub_libraw_tools", "catalogue", folder, "--jobs", "1"]
    return subprocess.Popen([*command, "--parquet", dataset], stdout=subprocess.DEVNULL, **popen)


def test_two_parquet_runs_at_once_keep_every_row(tmp_path):
    # Two cron jobs, or two machines on one share: processes that share only the folder.
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
    runs = [
        parquet_run(charts(tmp_path / name, 60), tmp_path / "dataset", stderr=subprocess.PIPE)
        for name in ("a", "b")
    ]
    said = [run.communicate(timeout=120) for run in runs]
    assert [run.returncode for run in runs] == [0, 0], said
    assert len({row["path"] for row in parquet_rows(tmp_path / "dataset")}) == 120
    (part,) = os.listdir(tmp_path / "dataset")  # merged into one; the lock is gone
    assert part.startswith("part-")


def test_a_parquet_run_waits_for_the_holder_of_the_lock_and_takes_over_a_dead_ones(tmp_path):
    from zub_libraw_tools.catalogue.parquet import LOCK, process_start

    folder, dataset = charts(tmp_path), tmp_path / "dataset"
    dataset.mkdir()
    holder = subprocess.Popen(["sleep", "60"])
    started = process_start(holder.pid).decode()
    (dataset / os.fsdecode(LOCK)).write_text(f"{socket.gethostname()} {holder.pid} {started} 0\n")
    with open(tmp_path / "stderr", "w+") as stderr:
        run = parquet_run(folder, dataset, stderr=stderr)
        try:
            deadline = time.monotonic() + 60
            while "waiting" not in (tmp_path / "stderr").read_text() and run.poll() is None:
                assert time.monotonic() < deadline
                time.sleep(0.05)
            assert run.poll() is None and not dataset.joinpath("part-000001.parquet").exists()
        finally:
            holder.kill()
            holder.wait()
        assert run.wait(timeout=60) == 0
    said = (tmp_path / "stderr").read_text()
    lock = dataset / os.fsdecode(LOCK)
    assert said == (
        f"zub-raw catalogue: {dataset} is being written by process {holder.pid} on"
        f" {socket.gethostname()}: waiting for it to end (remove {lock}"
        " if no run is writing it)\n"
        f"zub-raw catalogue: {dataset}: took over its lock {lock}: its process {holder.pid}"
        " is gone\n"
    )
    assert [row["name"] for row in parquet_rows(dataset)] == [str(folder / "chart.dng")]
    assert os.listdir(dataset) == ["part-000001.parquet"]


def gone_pid() -> int:
    ended = subprocess.Popen(["true"])
    ended.wait()
    return ended.pid


@pytest.mark.parametrize(
    "held, age, why",
    [
        ("{host} {live} 1 0\n", 0, "its process {live} ended; the number is another process's now"),
        ("{host} {gone} {started} 0\n", 0, "its process {gone} is gone"),
        ("{host} {gone} 0\n", 0, "its process {gone} is gone"),  # an older release's lock
        ("", 60, "it names no run after 60 s"),  # a run killed between creating and writing it
        ("\x00\xff garbage", 60, "it names no run after 60 s"),
    ],
    ids=["number reused", "gone", "older lock, gone", "empty", "garbage"],
)
def test_a_lock_no_live_run_of_ours_holds_is_taken_over_in_one_line(tmp_path, held, age, why):
    from zub_libraw_tools.catalogue.parquet import LOCK, DatasetLock, process_start

    live = subprocess.Popen(["sleep", "60"])
    try:
        fields = {"host": socket.gethostname(), "live": live.pid, "gone": gone_pid()}
        fields["started"] = process_start(live.pid).decode()
        path = tmp_path / os.fsdecode(LOCK)
        path.write_bytes(held.format(**fields).encode("utf-8", "surrogateescape"))
        os.utime(path, (time.time() - age, time.time() - age))
        lock, said = DatasetLock(bytes(tmp_path), "dataset"), []
        lock.acquire(said.append)
    finally:
        live.kill()
        live.wait()
    assert said == [f"dataset: took over its lock {path}: {why.format(**fields)}"]
    assert lock.held and path.read_bytes() == lock.ours and os.listdir(tmp_path) == [LOCK.decode()]


@pytest.mark.parametrize(
    "held, age",
    [
        ("{host} {live} {started} 0\n", 600),  # a live run of ours
        ("{host} {live} 0\n", 600),  # an older release's live run
        ("elsewhere.example 1 1 0\n", 600),  # another machine's: only it can tell
        ("", 0),  # being written
    ],
    ids=["live", "older lock, live", "another machine", "fresh and empty"],
)
def test_a_lock_that_may_be_a_live_run_s_is_waited_on(tmp_path, held, age):
    from zub_libraw_tools.catalogue.parquet import LOCK, DatasetLock, process_start

    live = subprocess.Popen(["sleep", "60"])
    try:
        started = process_start(live.pid).decode()
        path = tmp_path / os.fsdecode(LOCK)
        path.write_text(held.format(host=socket.gethostname(), live=live.pid, started=started))
        os.utime(path, (time.time() - age, time.time() - age))
        lock = DatasetLock(bytes(tmp_path), "dataset")
        assert lock._not_live(path.read_bytes()) is None
    finally:
        live.kill()
        live.wait()


@pytest.fixture
def loopback_cluster(tmp_path):
    """A long-lived cluster as people run one: a scheduler and two `dask worker`
    processes of our own on loopback. Yields the scheduler's address."""
    from distributed import Client

    bin_dir = os.path.dirname(sys.executable)
    address_file = tmp_path / "scheduler.json"
    where = ["--scheduler-file", str(address_file)]
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    started = [
        subprocess.Popen(
            [
                os.path.join(bin_dir, "dask"),
                "scheduler",
                "--host",
                "127.0.0.1",
                "--port",
                "0",
                "--dashboard-address",
                ":0",
                *where,
            ],
            **quiet,
        )
    ]
    try:
        deadline = time.monotonic() + 60
        while not address_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        for _ in range(2):
            started.append(
                subprocess.Popen(
                    [
                        os.path.join(bin_dir, "dask"),
                        "worker",
                        "--nthreads",
                        "1",
                        "--host",
                        "127.0.0.1",
                        "--dashboard-address",
                        ":0",
                        *where,
                    ],
                    **quiet,
                )
            )
        with Client(scheduler_file=str(address_file), timeout=60) as client:
            client.wait_for_workers(2, timeout=60)
            yield client.scheduler.address
    finally:
        for process in reversed(started):
            process.terminate()
        for process in reversed(started):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def test_a_long_lived_cluster_reads_well_run_after_run(tmp_path, loopback_cluster):
    """Readers left idle on the workers between runs longer apart than --timeout: their
    clocks start with each file, so the next run reads as well as the first."""
    folder = charts(tmp_path, 5)
    for run in range(2):
        if run:
            time.sleep(5)
        result = zub_raw(
            folder,
            "--db",
            f"run{run}.sqlite",
            "--scheduler",
            loopback_cluster,
            "--timeout",
            3,
            cwd=tmp_path,
            timeout=90,
        )
        assert result.returncode == 0, result.stderr
        rows = sqlite_rows(tmp_path / f"run{run}.sqlite")
        assert [row["status"] for row in rows.values()] == ["ok"] * 5
