"""Writes the toolkit's built-in sample (zub_libraw_tools.sample), a colour chart as a DNG.

python examples/sample_dng.py OUT.dng
"""

from __future__ import annotations

import sys

from zub_libraw_tools.sample import builtin_sample

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: sample_dng.py OUT.dng")
    print(builtin_sample(sys.argv[1]))
