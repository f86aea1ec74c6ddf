from zub_libraw_tools.render import add_arguments as add_arguments
from zub_libraw_tools.render import run as run
