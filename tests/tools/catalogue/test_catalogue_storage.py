"""The catalogue of a bucket: moto's S3 server on loopback, in the pool and on Dask."""

from __future__ import annotations

import os
import shutil

import pytest
from catalogue_support import sqlite_rows, zub_raw
from storage_support import (
    SECRET,
    put,
    sample_files,
)

from zub_libraw_tools.catalogue.catalogue import Catalogue

# What a row of an object holds of its own: the rest is what the file's row holds.
OWN = ("path", "name", "mtime_ns", "object_version")


@pytest.fixture
def shots(tmp_path, s3_server, bucket):
    """The samples in a folder, and the same under a prefix of the bucket."""
    folder = tmp_path / "shots"
    folder.mkdir()
    for path in sample_files():
        shutil.copy(path, folder / path.name)
    put(s3_server, bucket, {f"shots/{p.name}": p.read_bytes() for p in folder.iterdir()})
    return folder, f"s3://{bucket}/shots"


def without_own(rows: dict[str, dict]) -> dict[str, dict]:
    return {name: {k: v for k, v in row.items() if k not in OWN} for name, row in rows.items()}


def etags(s3_server, bucket: str) -> dict[str, str]:
    listing = s3_server.client().list_objects_v2(Bucket=bucket)["Contents"]
    return {os.path.basename(entry["Key"]): entry["ETag"] for entry in listing}


def said_nothing_secret(*results) -> None:
    for result in results:
        assert SECRET not in result.stdout + result.stderr


def test_a_bucket_catalogues_as_its_files_on_disk(tmp_path, s3_server, bucket, shots):
    folder, prefix = shots
    disk = zub_raw(folder, "--db", "disk.sqlite", cwd=tmp_path)
    store = zub_raw(prefix, "--db", "s3.sqlite", cwd=tmp_path)
    assert store.returncode == disk.returncode, store.stderr
    rows = sqlite_rows(tmp_path / "s3.sqlite")
    assert without_own(rows) == without_own(sqlite_rows(tmp_path / "disk.sqlite"))
    tags = etags(s3_server, bucket)
    for name, row in rows.items():
        assert row["path"] == f"{prefix}/{name}".encode() and row["name"] == f"{prefix}/{name}"
        assert (row["size"], row["object_version"]) == ((folder / name).stat().st_size, tags[name])
        assert row["mtime_ns"] > 0
    assert all(
        row["object_version"] is None for row in sqlite_rows(tmp_path / "disk.sqlite").values()
    )

    again = zub_raw(prefix, "--db", "s3.sqlite", cwd=tmp_path)
    assert f"skipped {len(rows)} unchanged" in again.stdout, again.stdout
    assert sqlite_rows(tmp_path / "s3.sqlite") == rows

    # Written again with other bytes: read again, alone.
    changed = sorted(rows)[0]
    other = sorted(rows)[1]
    put(s3_server, bucket, {f"shots/{changed}": (folder / other).read_bytes()})
    third = zub_raw(prefix, "--db", "s3.sqlite", cwd=tmp_path)
    assert "1 changed" in third.stdout and f"skipped {len(rows) - 1} unchanged" in third.stdout
    now = sqlite_rows(tmp_path / "s3.sqlite")
    assert now[changed]["object_version"] == tags[other] != tags[changed]
    assert without_own(now)[changed] == {**without_own(rows)[other], "size": rows[other]["size"]}
    said_nothing_secret(disk, store, again, third)
    assert SECRET.encode() not in (tmp_path / "s3.sqlite").read_bytes()


def test_a_store_that_stops_answering_loses_no_finished_row(tmp_path, s3_server, shots):
    _, prefix = shots
    database = tmp_path / "cat.sqlite"
    seen = []

    def stop_after_the_first(task, result):
        seen.append(result["status"])
        if len(seen) == 1:
            s3_server.stop()

    try:
        with Catalogue.open(database) as catalogue:
            catalogue.update([prefix], jobs=1, timeout=60, on_row=stop_after_the_first)
        rows = sqlite_rows(database)
        assert len(rows) == len(sample_files())
        # Those fetched before it stopped are read; the rest say why not.
        unread = [name for name, row in rows.items() if row["status"] == "unreadable"]
        assert 0 < len(unread) < len(rows) - 1
        assert all("onnect" in rows[name]["message"] for name in unread), rows[unread[0]]
        assert all(SECRET not in (row["message"] or "") for row in rows.values())

        # Unreachable: the rows stay, pruned or not, and the root says why.
        with Catalogue.open(database) as catalogue:
            report = catalogue.update([prefix], prune=True, timeout=60)
        assert report.pruned == 0 and [path for path, _ in report.failures] == [prefix.encode()]
        assert len(sqlite_rows(database)) == len(rows) + 1  # the root's own row, which says why
    finally:
        s3_server.start()
    with Catalogue.open(database) as catalogue:
        report = catalogue.update([prefix], prune=True, timeout=60)
    assert report.counts["unreadable"] == 0 and report.reasons["retried"] == len(unread)
    assert report.skipped == len(rows) - len(unread)
    assert report.pruned == 1  # the root's row of the unreachable run
    assert {row["status"] for row in sqlite_rows(database).values()} <= {
        "ok",
        "unsupported",
        "error",
    }


def test_a_url_root_holds_no_credentials(tmp_path):
    result = zub_raw("s3://key:secret@bucket/shots", "--db", "cat.sqlite", cwd=tmp_path)
    assert result.returncode == 2 and "secret" not in result.stderr
    assert "holds no credentials" in result.stderr
    assert not (tmp_path / "cat.sqlite").exists()


def test_dask_workers_fetch_their_own_objects(tmp_path, shots):
    pytest.importorskip("distributed", reason="the cluster extra is not installed")
    _, prefix = shots
    pool = zub_raw(prefix, "--db", "pool.sqlite", cwd=tmp_path)
    cluster = zub_raw(prefix, "--db", "dask.sqlite", "--scheduler", "local:2", cwd=tmp_path)
    assert cluster.returncode == pool.returncode, cluster.stderr
    assert sqlite_rows(tmp_path / "dask.sqlite") == sqlite_rows(tmp_path / "pool.sqlite")
    said_nothing_secret(pool, cluster)


def test_an_object_written_again_after_the_listing_is_read_again_next_run(
    tmp_path, s3_server, bucket, shots
):
    folder, prefix = shots
    names = sorted(path.name for path in folder.iterdir())
    first, other = names[0], names[1]

    def write_again(found):  # between the listing and the reading
        put(s3_server, bucket, {f"shots/{first}": (folder / other).read_bytes()})

    database = tmp_path / "cat.sqlite"
    with Catalogue.open(database) as catalogue:
        catalogue.update([prefix], timeout=60, on_plan=write_again)
    row = sqlite_rows(database)[first]
    assert (row["status"], row["message"]) == ("unreadable", "it changed while it was read")
    with Catalogue.open(database) as catalogue:
        report = catalogue.update([prefix], timeout=60)
    assert report.reasons["changed"] == 1 and report.skipped == len(names) - 1
    row = sqlite_rows(database)[first]
    assert row["object_version"] == etags(s3_server, bucket)[first]
    assert row["size"] == (folder / other).stat().st_size and row["status"] != "unreadable"
