"""The catalogue: one table of every raw file under some folders, kept current as files arrive.

As a library, a `Catalogue` is opened over a SQLite file or a Parquet folder, updated
by runs over folders, and read by rows:

    from zub_libraw_tools.catalogue import Catalogue

    with Catalogue.open("catalogue.sqlite") as catalogue:
        report = catalogue.update(["photos"])
        cameras = {row["model"] for row in catalogue.rows() if row["status"] == "ok"}

Its modules:

    catalogue  the Catalogue: opening, updating and reading one
    rows       what a row holds: columns, statuses, the file a row is of
    reading    reading one file into a row's values (runs in reader processes)
    cluster    reading on a Dask cluster
    store      what every store does; sqlite and parquet are the two there are
    tree       finding the files under the folders
    update     one run: what to read (`plan`), reading it and keeping the rows (`carry_out`)

Dask and pyarrow are imported only by `cluster` and `parquet`, when used.
"""

from zub_libraw_tools.catalogue.catalogue import Catalogue
from zub_libraw_tools.catalogue.cluster import BadAddress, Unreachable
from zub_libraw_tools.catalogue.rows import PictureSizes, Task
from zub_libraw_tools.catalogue.store import CatalogueError, Known, Store, WriteFailed
from zub_libraw_tools.catalogue.update import Plan, Report

__all__ = [
    "BadAddress",
    "Catalogue",
    "CatalogueError",
    "Known",
    "PictureSizes",
    "Plan",
    "Report",
    "Store",
    "Task",
    "Unreachable",
    "WriteFailed",
]
