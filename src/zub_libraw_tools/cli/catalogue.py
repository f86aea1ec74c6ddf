from zub_libraw_tools.catalogue.command import add_arguments, run

__all__ = ["add_arguments", "run"]
