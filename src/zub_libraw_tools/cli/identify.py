from zub_libraw_tools.identify import add_arguments as add_arguments
from zub_libraw_tools.identify import run as run
