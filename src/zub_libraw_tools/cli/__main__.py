"""`python -m zub_libraw_tools.cli`: zub-raw, as `python -m zub_libraw_tools` is."""

import sys

from zub_libraw_tools.cli import main

sys.exit(main())
