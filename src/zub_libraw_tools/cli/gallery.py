from zub_libraw_tools.gallery import add_arguments as add_arguments
from zub_libraw_tools.gallery import run as run
