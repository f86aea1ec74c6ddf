from zub_libraw_tools.thumbnail import add_arguments as add_arguments
from zub_libraw_tools.thumbnail import run as run
