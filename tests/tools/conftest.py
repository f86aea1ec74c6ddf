"""Fixtures of the tests in this folder that several of their modules share."""

from storage_support import bucket, s3_server

__all__ = ["bucket", "s3_server"]
