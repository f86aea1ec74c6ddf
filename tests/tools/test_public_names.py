"""The package's public names: its calls and every error they can raise, importable from
`zub_libraw_tools` itself, each error told on the library page; nothing else there."""

from __future__ import annotations

import importlib
import inspect
import pathlib
import re

import zub_libraw_tools
from zub_libraw_tools import ToolkitError

ROOT = pathlib.Path(__file__).parents[2]
TOOLKIT = ROOT / "src" / "zub_libraw_tools"


def library_errors() -> dict[str, type]:
    """Every ToolkitError of a library module (the commands' own are not the library's)."""
    found: dict[str, type] = {}
    for path in sorted(TOOLKIT.rglob("*.py")):
        parts = path.relative_to(TOOLKIT.parent).with_suffix("").parts
        if "cli" in parts or parts[-1] == "__main__":
            continue
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        module = importlib.import_module(name)
        for value in vars(module).values():
            if inspect.isclass(value) and issubclass(value, ToolkitError):
                found[value.__name__] = value
    return found


def test_every_error_is_a_name_of_the_package_and_of_the_library_page():
    errors = library_errors()
    assert {"LibRawFailure", "ReaderTimeout", "InvalidOptions", "WriteFailed"} <= set(errors)
    assert {name: getattr(zub_libraw_tools, name, None) for name in errors} == errors
    page = (ROOT / "docs" / "library.md").read_text(encoding="utf-8")
    section = page[page.index("## Errors") :]
    told = set(re.findall(r"^\| `(\w+)` \|", section, re.MULTILINE))
    assert told == set(errors) - {"ToolkitError"}


def test_the_package_shows_its_public_names_only():
    assert zub_libraw_tools.__all__ == sorted(zub_libraw_tools.__all__)
    assert dir(zub_libraw_tools) == zub_libraw_tools.__all__
    assert {"Any", "import_module"}.isdisjoint(vars(zub_libraw_tools))
    for name in zub_libraw_tools.__all__:
        assert getattr(zub_libraw_tools, name).__name__ == name


def test_no_module_is_named_like_a_public_name():
    # Importing a submodule sets it as the package's attribute of that name, which would
    # hide the public name from then on: why develop lives in developing.py.
    modules = {path.stem for path in TOOLKIT.iterdir() if path.suffix == ".py" or path.is_dir()}
    assert modules & set(zub_libraw_tools.__all__) == set()
