import sys

from zub_libraw_tools.cli import main

sys.exit(main())
