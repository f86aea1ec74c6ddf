"""Raw files from memory, file objects and URLs: each read as its file on disk reads, and
each bad source that file's error, against servers on loopback."""

from __future__ import annotations

import dataclasses
import fcntl
import io
import json
import os
import re
import subprocess
import sys
import time
import zipfile

import pytest
from storage_support import (
    SECRET,
    changing,
    put,
    sample_files,
    serve,
    stalling,
    status,
    truncated,
)
from support import rawsample

from zub_libraw_tools import sources
from zub_libraw_tools.libraw_calls import LibRawFailure

SAMPLE = "canon_powershot_g2.crw"


def same_but_name(metadata, expected) -> None:
    assert dataclasses.replace(metadata, file=expected.file) == expected


class Unseekable(io.RawIOBase):
    """A pipe's way of reading: forward only, once."""

    def __init__(self, data: bytes) -> None:
        self.stream = io.BytesIO(data)

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        chunk = self.stream.read(min(len(buffer), 1000))
        buffer[: len(chunk)] = chunk
        return len(chunk)


def zip_member(data: bytes):
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as writing:
        writing.writestr("shots/a.crw", data)
    return zipfile.ZipFile(archive).open("shots/a.crw")


IN_MEMORY = {
    "memoryview": (memoryview, "<memory>"),
    "bytearray": (bytearray, "<memory>"),
    "BytesIO": (io.BytesIO, "<file object>"),
    "unseekable": (Unseekable, "<file object>"),
    "zip member": (zip_member, "<shots/a.crw>"),
}


@pytest.mark.parametrize("isolated", [True, False], ids=["reader", "in process"])
@pytest.mark.parametrize("kind", IN_MEMORY)
def test_a_file_in_memory_reads_as_on_disk(kind, isolated):
    from zub_libraw_tools import read

    path = rawsample(SAMPLE)
    make, shown = IN_MEMORY[kind]
    metadata = read(make(path.read_bytes()), isolated=isolated)
    assert metadata.file == shown
    same_but_name(metadata, read(path, isolated=isolated))


def test_an_unseekable_file_is_read_once_for_every_try():
    file = sources.source(Unseekable(b"raw bytes"))
    copies = [file.descriptor() for _ in range(2)]  # a reader that crashed: read again
    try:
        assert [os.pread(fd, 100, 0) for fd in copies] == [b"raw bytes"] * 2
    finally:
        for fd in copies:
            os.close(fd)


def test_an_open_local_file_is_read_without_a_copy(tmp_path):
    path = tmp_path / "a.crw"
    path.write_bytes(b"raw bytes")
    with path.open("rb") as file:
        fd = sources.source(file).descriptor()
        try:
            assert os.fstat(fd).st_ino == path.stat().st_ino
        finally:
            os.close(fd)
        file.seek(4)  # from where it stands: a copy of the rest
        fd = sources.source(file).descriptor()
        try:
            assert os.pread(fd, 100, 0) == b"bytes" and os.fstat(fd).st_ino != path.stat().st_ino
        finally:
            os.close(fd)


def test_the_copy_is_sealed_against_every_change():
    fd = sources.source(bytearray(b"raw bytes")).descriptor()
    try:
        seals = fcntl.fcntl(fd, fcntl.F_GET_SEALS)
        assert seals & sources.SEALS == sources.SEALS
        for change in (lambda: os.write(fd, b"x"), lambda: os.ftruncate(fd, 1)):
            with pytest.raises(PermissionError):
                change()
        assert os.pread(fd, 100, 0) == b"raw bytes"
    finally:
        os.close(fd)


@pytest.mark.parametrize(
    "given, expected",
    [
        ("s3://bucket/a.cr2", "s3://bucket/a.cr2"),
        ("https://user:pw@host:8000/a.cr2", "https://host:8000/a.cr2"),
        (
            "https://host/a.cr2?X-Amz-Signature=abc&X-Amz-Credential=k&v=2&token=t",
            "https://host/a.cr2?v=2",
        ),
        ("https://host/a%20b.cr2?q=a%20b", "https://host/a%20b.cr2?q=a%20b"),
    ],
)
def test_a_url_is_shown_without_credentials(given, expected):
    assert sources.shown_url(given) == expected
    assert sources.source(given).name == expected


@pytest.mark.parametrize(
    "name, kind",
    [
        ("s3://bucket/a.cr2", "Remote"),
        ("photos/a.cr2", "str"),
        (b"s3://bucket/a.cr2", "bytes"),  # bytes are a file name, always
        (pytest.importorskip("pathlib").Path("s3://bucket"), "PosixPath"),
    ],
)
def test_only_a_str_is_taken_for_a_url(name, kind):
    assert type(sources.source(name)).__name__ == kind


def closed_file():
    file = io.BytesIO(b"raw bytes")
    file.close()
    return file


@pytest.mark.parametrize(
    "make, reason",
    [
        (lambda: io.StringIO("text"), "a file object to read must be binary"),
        (closed_file, "it could not be read \\(I/O operation on closed file"),
    ],
    ids=["text", "closed"],
)
def test_a_file_object_that_gives_no_bytes_says_why(make, reason):
    from zub_libraw_tools import read
    from zub_libraw_tools.sources import SourceError

    with pytest.raises(LibRawFailure) as failed:
        read(make(), timeout=30)
    assert re.match(reason, failed.value.reason)
    with pytest.raises(SourceError, match=f"<file object>: {reason}"):
        read(make(), isolated=False)


def test_a_source_of_no_kind_is_refused_at_once():
    from zub_libraw_tools import read

    with pytest.raises(TypeError, match="not int"):
        read(42)


@pytest.fixture
def served(tmp_path):
    """The samples over HTTP, with files that misbehave."""
    data = rawsample(SAMPLE).read_bytes()
    (tmp_path / SAMPLE).write_bytes(data)
    with serve(
        tmp_path,
        **{
            "truncated.crw": truncated(data),
            "changing.crw": changing(data),
            "refused.crw": status(403),
            "stalls.crw": stalling(data),
        },
    ) as url:
        yield url


def test_a_url_reads_as_its_file(served, s3_server, bucket):
    from zub_libraw_tools import develop, read, read_many, thumbnail

    path = rawsample(SAMPLE)
    put(s3_server, bucket, {f"shots/{SAMPLE}": path.read_bytes()})
    expected = read(path)
    for url in (f"{served}/{SAMPLE}", f"s3://{bucket}/shots/{SAMPLE}"):
        metadata = read(url)
        assert metadata.file == url
        same_but_name(metadata, expected)
    urls = [f"s3://{bucket}/shots/{SAMPLE}", f"{served}/{SAMPLE}"]
    for _, metadata in read_many(urls):
        same_but_name(metadata, expected)
    assert thumbnail(urls[0]).data == thumbnail(path).data
    assert (develop(urls[1], half_size=True) == develop(path, half_size=True)).all()


def test_a_24_mp_file_reads_from_memory_as_from_disk():
    from zub_libraw_tools import read

    path = max(sample_files(), key=lambda path: path.stat().st_size)
    same_but_name(read(memoryview(path.read_bytes())), read(path))


def bad_sources(served, bucket):
    return {
        "missing object": (f"s3://{bucket}/none.crw", "No such file or directory"),
        "missing bucket": ("s3://no-such-bucket-here/a.crw", "No such file or directory"),
        "missing page": (f"{served}/none.crw", "No such file or directory"),
        "refused": (f"{served}/refused.crw", "403|Forbidden|Permission denied"),
        "truncated": (f"{served}/truncated.crw", "ended after|payload|Response payload"),
        "changing": (f"{served}/changing.crw", "changed while it was read"),
        "no server": ("http://127.0.0.1:9/a.crw", "onnect"),
        "no server, a password": ("http://user:hunter2@127.0.0.1:9/a.crw", "onnect"),
        "no back end": ("nosuchprotocol://x/a.crw", "no back end reads nosuchprotocol://"),
    }


@pytest.mark.parametrize(
    "case",
    [
        "missing object",
        "missing bucket",
        "missing page",
        "refused",
        "truncated",
        "changing",
        "no server",
        "no server, a password",
        "no back end",
    ],
)
def test_a_bad_source_is_its_own_error_and_costs_no_other_file(served, bucket, case):
    from zub_libraw_tools import read, read_many

    url, reason = bad_sources(served, bucket)[case]
    with pytest.raises(LibRawFailure) as failed:
        read(url, timeout=30)
    assert failed.value.file == sources.shown_url(url)
    assert failed.value.reason is not None
    assert re.search(reason, failed.value.reason), failed.value.reason
    assert "\n" not in failed.value.reason
    assert SECRET not in failed.value.reason and "hunter2" not in failed.value.reason
    good = f"{served}/{SAMPLE}"
    results = [type(result).__name__ for _, result in read_many([good, url, good], timeout=30)]
    assert results == ["Metadata", "LibRawFailure", "Metadata"]


def test_an_object_past_the_bound_is_refused_before_its_bytes_come(served, monkeypatch):
    from zub_libraw_tools import read

    monkeypatch.setattr(sources, "MAX_SIZE", 1000)
    for source in (f"{served}/{SAMPLE}", bytearray(2000), io.BytesIO(bytes(2000))):
        with pytest.raises(LibRawFailure) as failed:
            read(source, timeout=30)
        assert "larger than the 1000 a raw file may be here" in failed.value.reason


def test_the_timeout_covers_the_transfer(served):
    from zub_libraw_tools import read
    from zub_libraw_tools.reader import ReaderTimeout

    started = time.monotonic()
    with pytest.raises(ReaderTimeout):
        read(f"{served}/stalls.crw", timeout=2)
    assert time.monotonic() - started < 20


def zub_raw(*args: str, **options) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "zub_libraw_tools", *args],
        capture_output=True,
        text=True,
        check=False,
        **options,
    )


def test_the_commands_take_urls_and_standard_input(served, tmp_path):
    path = rawsample(SAMPLE)

    def identified(*args: str, stdin=None) -> dict:
        result = zub_raw("identify", "--json", *args, stdin=stdin)
        assert result.returncode == 0, result.stderr
        return {**json.loads(result.stdout), "file": None}

    expected = identified(str(path))
    assert identified(f"{served}/{SAMPLE}") == expected
    with path.open("rb") as stdin:
        assert identified("-", stdin=stdin) == expected
    result = zub_raw("thumbnail", f"{served}/{SAMPLE}", "-o", str(tmp_path / "t.jpg"))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "t.jpg").read_bytes()[:2] == b"\xff\xd8"
    with path.open("rb") as stdin:
        result = zub_raw("preview", "-", "-o", str(tmp_path / "p.png"), stdin=stdin)
    assert result.returncode == 0, result.stderr
    for command, *output in (
        ("develop", "-o", str(tmp_path / "d.png")),
        ("thumbnail", "-o", str(tmp_path / "d.jpg")),
        ("identify",),
    ):
        result = zub_raw(command, f"{served}/truncated.crw", *output)
        assert result.returncode == 1
        assert result.stderr.count("\n") == 1, result.stderr
        said = re.search(
            f"{served}/truncated.crw: .*(content length|transfer ended)", result.stderr
        )
        assert said, result.stderr
