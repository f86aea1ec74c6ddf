"""The toolkit on zub_libraw: read, develop and catalogue raw camera files, from Python or
from the `zub-raw` command, whose subcommands each translate their options into one call
of this library.

The names below load on first use, so `zub-raw --help` stays fast; every failure the
toolkit reports is a `ToolkitError`.
"""

from importlib import import_module
from typing import Any

from zub_libraw_tools.errors import ToolkitError as ToolkitError

# The native part (_native) is built into the installed package; a source tree put first
# on PYTHONPATH (the fast loop in CONTRIBUTING.md) finds it there.
__path__ = __import__("pkgutil").extend_path(__path__, __name__)

# Each public name and the module that defines it.
_PUBLIC = {
    "builtin_sample": "sample",
    "Catalogue": "catalogue",
    "develop": "processing",
    "develop_processor": "processing",
    "DevelopOptions": "processing",
    "Metadata": "metadata",
    "prepare_processor": "processing",
    "read": "metadata",
    "read_many": "metadata",
    "Thumbnail": "previews",
    "thumbnail": "previews",
    "write_dng": "dng",
    "write_gallery": "gallery",
    "write_picture": "pictures",
}


def __getattr__(name: str) -> Any:
    if name in _PUBLIC:
        return getattr(import_module(f"{__name__}.{_PUBLIC[name]}"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted([*globals(), *_PUBLIC])
