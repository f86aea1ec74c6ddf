"""Fixtures of the isolated reader's tests."""

from __future__ import annotations

import faulthandler

import pytest
from reader_support import WATCHDOG


@pytest.fixture(autouse=True)
def watchdog():
    """A reader that fails to time out ends the run with every thread's traceback."""
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
