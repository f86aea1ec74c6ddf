"""Servers on loopback for raw files at URLs: moto's S3 server and an HTTP server, each
on a port the system picks, started and stopped by the tests."""

from __future__ import annotations

import contextlib
import http.server
import os
import pathlib
import threading
import time
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from support import RAWSAMPLES

#: What the tests' S3 credentials are: the secret must never be said or stored.
SECRET = "zub-secret-key-that-must-never-show"
ACCESS_KEY = "zub-access-key-id"


def sample_files() -> list[pathlib.Path]:
    """The real samples (skips without them)."""
    files = sorted(path for path in RAWSAMPLES.glob("*") if path.name != "MANIFEST.md")
    if not files:
        pytest.skip("real samples not available (set ZUB_RAWSAMPLES)")
    return files


def credentials(endpoint: str) -> dict[str, str]:
    """The environment in which S3 is the server at `endpoint`, as a user sets it."""
    return {
        "AWS_ENDPOINT_URL": endpoint,
        "AWS_ACCESS_KEY_ID": ACCESS_KEY,
        "AWS_SECRET_ACCESS_KEY": SECRET,
        "AWS_DEFAULT_REGION": "us-east-1",
        # no config files or instance role of this machine's
        "AWS_CONFIG_FILE": os.devnull,
        "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
        "AWS_EC2_METADATA_DISABLED": "true",
    }


class S3Server:
    """moto's S3 server on a free port of loopback; `stop` and `start` again keep its
    objects (they live in this process) and its port."""

    def __init__(self) -> None:
        from moto.server import ThreadedMotoServer

        self.server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
        self.server.start()
        self.port = self.server.get_host_and_port()[1]
        self.endpoint = f"http://127.0.0.1:{self.port}"

    def client(self) -> Any:
        import boto3

        return boto3.client("s3", endpoint_url=self.endpoint, region_name="us-east-1")

    def stop(self) -> None:
        self.server.stop()

    def start(self) -> None:
        from moto.server import ThreadedMotoServer

        self.server = ThreadedMotoServer(ip_address="127.0.0.1", port=self.port, verbose=False)
        self.server.start()


def put(server: S3Server, bucket: str, files: dict[str, bytes]) -> None:
    client = server.client()
    for key, data in files.items():
        client.put_object(Bucket=bucket, Key=key, Body=data)


class Handler(http.server.SimpleHTTPRequestHandler):
    """Serves the folder; a file's name says how it misbehaves (`serve` sets them)."""

    tricks: dict[str, Callable[[Handler], None]] = {}

    def do_GET(self) -> None:  # noqa: N802 (http.server's name)
        trick = self.tricks.get(self.path.lstrip("/"))
        if trick is not None:
            return trick(self)
        return super().do_GET()

    def do_HEAD(self) -> None:  # noqa: N802
        trick = self.tricks.get(self.path.lstrip("/"))
        if trick is not None:
            return trick(self)
        return super().do_HEAD()

    def log_message(self, *args: object) -> None:
        pass


@contextlib.contextmanager
def serve(folder: pathlib.Path, **tricks: Callable[[Handler], None]) -> Iterator[str]:
    """An HTTP server of `folder` on loopback, its base URL while it lasts; `tricks` map
    a name to what answers it instead."""
    handler = type("FolderHandler", (Handler,), {"tricks": tricks})
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), lambda *args: handler(*args, directory=str(folder))
    )
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()
        server.server_close()


def truncated(data: bytes) -> Callable[[Handler], None]:
    """Says the whole length, sends half and hangs up."""

    def answer(handler: Handler) -> None:
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        if handler.command == "GET":
            handler.wfile.write(data[: len(data) // 2])
            handler.wfile.flush()
            handler.close_connection = True

    return answer


def changing(data: bytes) -> Callable[[Handler], None]:
    """Another ETag at every request: an object written again while it is read."""
    count = iter(range(10**9))

    def answer(handler: Handler) -> None:
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(data)))
        handler.send_header("ETag", f'"v{next(count)}"')
        handler.end_headers()
        if handler.command == "GET":
            handler.wfile.write(data)

    return answer


def status(code: int) -> Callable[[Handler], None]:
    def answer(handler: Handler) -> None:
        handler.send_error(code)

    return answer


def stalling(data: bytes) -> Callable[[Handler], None]:
    """Sends a little of the body, then nothing for a long while."""

    def answer(handler: Handler) -> None:
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        if handler.command == "GET":
            handler.wfile.write(data[:1000])
            handler.wfile.flush()
            time.sleep(60)

    return answer
