from zub_libraw_tools.thumbnail import add_arguments, run

__all__ = ["add_arguments", "run"]
