"""The catalogue: one table of every raw file under some folders, kept current as files arrive.

    rows     what a row holds: columns, statuses, the file a row is of
    reading  reading one file into a row's values (runs in reader processes)
    pool     reader processes of our own on this machine
    cluster  reading on a Dask cluster
    store    what every store does; sqlite and parquet are the two there are
    tree     finding the files under the folders
    update   one run: what to read, reading it, keeping the rows (the library entry)
    command  `zub-raw catalogue`

Dask and pyarrow are imported only by `cluster` and `parquet`.
"""
