"""Fixtures of the tests in this folder that several of their modules share: an S3 server
on loopback (moto's) and a bucket of each test's own."""

from __future__ import annotations

import os
from collections.abc import Iterator

import pytest
from storage_support import S3Server, credentials


@pytest.fixture(scope="session")
def s3_server() -> Iterator[S3Server]:
    pytest.importorskip("moto.server", reason="the test extra's moto is not installed")
    pytest.importorskip("s3fs", reason="the storage extra is not installed")
    with pytest.MonkeyPatch.context() as patch:
        server = S3Server()
        for name, value in credentials(server.endpoint).items():
            patch.setenv(name, value)  # for this process, its readers and its commands
        try:
            yield server
        finally:
            server.stop()


_buckets = iter(range(10**9))


@pytest.fixture
def bucket(s3_server, request) -> str:
    """An empty bucket of its own for the test."""
    name = f"zub-{os.getpid()}-{next(_buckets)}"
    s3_server.client().create_bucket(Bucket=name)
    return name
