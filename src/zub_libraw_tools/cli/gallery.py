from zub_libraw_tools.gallery import add_arguments, run

__all__ = ["add_arguments", "run"]
