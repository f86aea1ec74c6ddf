"""The catalogue: one table of every raw file under some folders, kept current as files arrive.

As a library, one run is a plan and its carrying out, over a store and a way to read:

    import os

    from zub_libraw_tools.catalogue import SqliteCatalogue, carry_out, plan, read_all
    from zub_libraw_tools.reader import IsolatedReader

    with IsolatedReader() as reader, SqliteCatalogue("catalogue.sqlite") as store:
        found = plan(store, [os.fsencode(os.path.abspath("photos"))], unpack=False, prune=False)
        report = carry_out(store, found, lambda tasks: read_all(reader, tasks, False, 60))

Its modules:

    rows     what a row holds: columns, statuses, the file a row is of
    reading  reading one file into a row's values (runs in reader processes)
    cluster  reading on a Dask cluster
    store    what every store does; sqlite and parquet are the two there are
    tree     finding the files under the folders
    update   one run: what to read, reading it, keeping the rows
    command  `zub-raw catalogue`

Dask and pyarrow are imported only by `cluster` and `parquet`, when used.
"""

from zub_libraw_tools.catalogue.parquet import ParquetCatalogue
from zub_libraw_tools.catalogue.reading import read_all
from zub_libraw_tools.catalogue.rows import PictureSizes, Task
from zub_libraw_tools.catalogue.sqlite import SqliteCatalogue
from zub_libraw_tools.catalogue.store import Catalogue, CatalogueError, Known, WriteFailed
from zub_libraw_tools.catalogue.update import Plan, Report, carry_out, plan

__all__ = [
    "Catalogue",
    "CatalogueError",
    "Known",
    "ParquetCatalogue",
    "PictureSizes",
    "Plan",
    "Report",
    "SqliteCatalogue",
    "Task",
    "WriteFailed",
    "carry_out",
    "plan",
    "read_all",
]
