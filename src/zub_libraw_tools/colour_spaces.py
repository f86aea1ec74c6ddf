"""LibRaw's output colour spaces and the release each came in: a module that loads
nothing but the native part, so that a command's help offers only those the linked
LibRaw has."""

from __future__ import annotations

# Colour space names and LibRaw's output_color for each (developing.COLOUR_SPACES).
COLOUR_SPACES = {
    "raw": 0,
    "srgb": 1,
    "adobe": 2,
    "wide": 3,
    "prophoto": 4,
    "xyz": 5,
    "aces": 6,
    "p3": 7,
    "rec2020": 8,
}
# The LibRaw release (its version number) each colour space first came in, where not 0.20.
_SINCE = {"p3": (0x1500, "0.21"), "rec2020": (0x1500, "0.21")}


def release_needed(name: str) -> str | None:
    """The LibRaw release the colour space `name` needs when the linked one is older."""
    from zub_libraw_tools import _native

    since = _SINCE.get(name)
    if since is None or _native.libraw_version_number() >= since[0]:
        return None
    return since[1]


def linked_colour_spaces() -> list[str]:
    """The names of the colour spaces the linked LibRaw has."""
    return [name for name in COLOUR_SPACES if release_needed(name) is None]
