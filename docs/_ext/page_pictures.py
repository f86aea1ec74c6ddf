"""The pictures Getting started shows, made by the very commands it runs on the built-in
sample (the page runs them too; the tests compare the committed pictures with a new run):

    python docs/_ext/page_pictures.py

writes docs/getting-started-*.png. Run it when the sample or the commands' output changes.
"""

from __future__ import annotations

import pathlib
import sys
import tempfile

DOCS = pathlib.Path(__file__).resolve().parents[1]
# Each picture of the page and the command line (after `zub-raw`) that makes it.
PICTURES = {
    "getting-started-develop.png": ["develop", "chart.dng", "-o", "OUT"],
    "getting-started-preview.png": ["preview", "chart.dng", "-o", "OUT"],
    "getting-started-thumbnail.png": ["thumbnail", "chart.dng", "-o", "OUT", "--size", "64"],
}


def make(name: str, folder: pathlib.Path) -> pathlib.Path:
    """The picture `name` made in `folder`, from the built-in sample written there."""
    from zub_libraw_tools import cli
    from zub_libraw_tools.sample import builtin_sample

    sample = builtin_sample(folder / "chart.dng")
    out = folder / name
    argv = [str(out) if word == "OUT" else word for word in PICTURES[name]]
    argv = [str(sample) if word == "chart.dng" else word for word in argv]
    if cli.main(argv) != 0:
        raise SystemExit(f"zub-raw {' '.join(argv)} failed")
    return out


def main() -> int:
    with tempfile.TemporaryDirectory() as folder:
        for name in PICTURES:
            (DOCS / name).write_bytes(make(name, pathlib.Path(folder)).read_bytes())
            print(DOCS / name, file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
