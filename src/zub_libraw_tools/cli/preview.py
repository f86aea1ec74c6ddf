from zub_libraw_tools.preview import add_arguments as add_arguments
from zub_libraw_tools.preview import run as run
