"""The one exception every failure of the toolkit derives from.

A program catches `ToolkitError` to handle whatever a file, a reader, a catalogue or an
output did wrong; `zub-raw` turns it into one line, `zub-raw COMMAND: message`, and
exit status 1. Its message names the file or folder it is about.
"""

from __future__ import annotations

__all__ = ["BadEnvironment", "ToolkitError"]


class ToolkitError(Exception):
    """A failure of the toolkit's work on a file, a reader, a catalogue or an output,
    said in one line that names what it is about."""


class BadEnvironment(ToolkitError, ValueError):
    """An environment variable the toolkit reads (`ZUB_READER_SANDBOX`) holds a value it
    does not take: a mistake of the set-up, said in one line naming the variable."""
