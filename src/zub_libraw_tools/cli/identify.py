from zub_libraw_tools.identify import add_arguments, run

__all__ = ["add_arguments", "run"]
