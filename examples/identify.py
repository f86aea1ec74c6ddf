"""Open and unpack raw files with LibRaw and print what it found: `zub-raw identify`.

    python examples/identify.py [RAW-FILE...]

Without a file it runs on the project's built-in sample.
"""

from __future__ import annotations

import sys

from zub_libraw_tools.cli import main

if __name__ == "__main__":
    sys.exit(main(["identify", *sys.argv[1:]]))
