from zub_libraw_tools.render import add_arguments, run

__all__ = ["add_arguments", "run"]
