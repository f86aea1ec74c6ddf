"""The DNG writer and the built-in sample, from the toolkit (zub_libraw_tools.sample).

python examples/sample_dng.py OUT.dng    # writes the built-in sample
"""

from __future__ import annotations

import sys

from zub_libraw_tools.sample import *  # noqa: F403
from zub_libraw_tools.sample import __all__, builtin_sample  # noqa: F401

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: sample_dng.py OUT.dng")
    print(builtin_sample(sys.argv[1]))
