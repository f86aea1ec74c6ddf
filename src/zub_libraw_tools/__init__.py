"""The toolkit on zub_libraw: read, develop and catalogue raw camera files, from Python or
from the `zub-raw` command, whose subcommands each translate their options into one call
of this library.

The names below load on first use, so `zub-raw --help` stays fast; every failure the
toolkit reports is a `ToolkitError`, and each kind of it is a name here too.
"""

from typing import Any as _Any

from zub_libraw_tools.errors import ToolkitError as ToolkitError

# The native part (_native) is built into the installed package; a source tree put first
# on PYTHONPATH (the fast loop in CONTRIBUTING.md) finds it there.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

# Each public name and the module that defines it: the calls, then every error they raise.
_PUBLIC = {
    "builtin_sample": "sample",
    "Catalogue": "catalogue",
    "develop": "developing",
    "develop_processor": "developing",
    "DevelopOptions": "developing",
    "Metadata": "identify",
    "prepare_processor": "developing",
    "read": "identify",
    "read_many": "identify",
    "Thumbnail": "thumbnails",
    "thumbnail": "thumbnails",
    "write_dng": "dng",
    "write_gallery": "gallery",
    "write_picture": "pictures",
    "BadAddress": "catalogue",
    "BadEnvironment": "errors",
    "BadOutput": "pictures",
    "BrokenPreview": "thumbnails",
    "CatalogueError": "catalogue",
    "GalleryError": "gallery",
    "InvalidOptions": "developing",
    "LibRawFailure": "libraw_calls",
    "NoPicture": "thumbnails",
    "NoPreview": "thumbnails",
    "OutputError": "pictures",
    "ReaderCrashed": "reader",
    "ReaderError": "reader",
    "ReaderOutOfMemory": "reader",
    "ReaderStartError": "reader",
    "ReaderTimeout": "reader",
    "RefusedOutput": "pictures",
    "SourceError": "sources",
    "TooLarge": "thumbnails",
    "Unreachable": "catalogue",
    "WriteFailed": "catalogue",
}

__all__ = sorted(["ToolkitError", *_PUBLIC])


def __getattr__(name: str) -> _Any:
    if name in _PUBLIC:
        from importlib import import_module

        return getattr(import_module(f"{__name__}.{_PUBLIC[name]}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return list(__all__)
