"""Write a half-size colour preview of a raw file as a PNG: `zub-raw preview`.

    python examples/preview.py [RAW-FILE] [-o OUT.png]

Without a file it previews the project's built-in colour chart.
"""

from __future__ import annotations

import sys

from zub_libraw_tools.cli import main

if __name__ == "__main__":
    sys.exit(main(["preview", *sys.argv[1:]]))
