"""Command-line tools on zub_libraw: identify, preview, develop and catalogue raw files.

`zub_libraw_tools.develop(path, ...)` develops a raw file with LibRaw's own processing
(`zub_libraw_tools.processing`); it loads on first use, so `zub-raw --help` stays fast.
"""

from typing import Any

# The native part (_native) is built into the installed package; a source tree put first
# on PYTHONPATH (the fast loop in CONTRIBUTING.md) finds it there.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

_PROCESSING = ("DevelopOptions", "develop", "develop_processor", "prepare_processor")


def __getattr__(name: str) -> Any:
    if name in _PROCESSING:
        from zub_libraw_tools import processing

        return getattr(processing, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
