from zub_libraw_tools.catalogue.command import add_arguments as add_arguments
from zub_libraw_tools.catalogue.command import run as run
