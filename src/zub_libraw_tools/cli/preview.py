from zub_libraw_tools.preview import add_arguments, run

__all__ = ["add_arguments", "run"]
