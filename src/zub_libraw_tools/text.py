"""Texts from files: decoded where they are UTF-8, their bytes escaped where they are not,
and shown on a terminal with their control characters escaped."""

from __future__ import annotations

from typing import NamedTuple

__all__ = ["UNDECODABLE_MARK", "Text", "decode_text", "read_text", "terminal_text"]

#: Put before a text that was not UTF-8 and is shown with its bytes escaped.
UNDECODABLE_MARK = "[not UTF-8] "


# C0 and C1 controls and DEL, which a terminal would take as commands, as escapes.
_CONTROLS = {code: f"\\x{code:02x}" for code in (*range(0x20), *range(0x7F, 0xA0))}


def terminal_text(text: str) -> str:
    """`text` with its control characters escaped (`\\x1b`): what a file holds is shown
    on a terminal, never obeyed by it."""
    return text.translate(_CONTROLS)


class Text(NamedTuple):
    """A text field: `shown` is always printable; `utf8` says whether it decoded as is."""

    #: The text as it can be shown: UTF-8 where it decodes, else marked and escaped.
    shown: str
    #: The field's bytes as the file holds them.
    raw: bytes
    #: Whether those bytes are UTF-8.
    utf8: bool


def read_text(record: object, field: str) -> Text:
    """A text field of a record, also when its bytes are not UTF-8.

    The module's getter decodes strictly; its UnicodeDecodeError carries the
    field's bytes, which are then shown with the non-UTF-8 ones escaped.
    """
    try:
        value: str = getattr(record, field)
    except UnicodeDecodeError as error:
        return decode_text(bytes(error.object))
    return Text(value, value.encode("utf-8"), True)


def decode_text(raw: bytes) -> Text:
    """A text from its bytes, with the non-UTF-8 ones escaped."""
    try:
        return Text(raw.decode("utf-8"), raw, True)
    except UnicodeDecodeError:
        return Text(UNDECODABLE_MARK + raw.decode("utf-8", "backslashreplace"), raw, False)
