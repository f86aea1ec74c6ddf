"""One run of the catalogue: what to read (`plan`), reading it and keeping the rows
(`carry_out`), as `Catalogue.update` runs them over a store:

    found = plan(store, [b"/photos"], unpack=False, prune=False)
    report = carry_out(store, found, lambda tasks: read_all(reader, tasks, False, 60))

`read` turns tasks into (task, result) pairs in any order (`reading.read_all` on
readers here, or `cluster.on_cluster`). Rows are added as results arrive and the
store commits them in groups, so an interrupted run keeps what it finished and the
next one reads only what is new, changed or missing.
"""

from __future__ import annotations

import contextlib
import threading
from collections import Counter
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, field

from zub_libraw_tools.catalogue.rows import (
    OK,
    UNREADABLE,
    UNSUPPORTED,
    PictureSizes,
    Result,
    Task,
    failure,
    row_of,
)
from zub_libraw_tools.catalogue.store import CHANGED, NEW, RETRIED, TO_UNPACK, Store, why_read
from zub_libraw_tools.catalogue.tree import scan, under

Read = Callable[[list[Task]], Iterable[tuple[Task, Result]]]


@dataclass
class Plan:
    """What a run has to do, found by `plan`: the files to read, the rows to replace or
    remove, and what could not be listed or read at all."""

    #: Files to read: new, changed or not read as asked.
    todo: list[Task]
    #: Names found in a folder with no size or time to be had, and why.
    unreadable: list[tuple[bytes, str]]
    #: Rows of files in `todo`, about to be replaced.
    stale: list[bytes]
    #: Rows to remove (only with prune).
    gone: list[bytes]
    #: Folders that could not be listed: their rows stay.
    unlisted: list[bytes]
    #: Files whose rows are up to date.
    skipped: int
    #: Roots that kept none of their rows (a drive not mounted leaves an empty folder):
    #: the rows pruning would remove under each, kept unless `prune_empty`.
    emptied: dict[bytes, list[bytes]] = field(default_factory=dict)
    #: Why the files of `todo` and `unreadable` are read: how many for each of
    #: store.REASONS.
    reasons: Counter[str] = field(default_factory=Counter)
    #: Files of `todo`, unchanged, that have no picture: read without pictures, they
    #: still have none.
    pictureless: set[bytes] = field(default_factory=set)


def plan(
    store: Store,
    roots: Sequence[bytes],
    *,
    unpack: bool,
    prune: bool,
    pictures: PictureSizes | None = None,
    prune_empty: bool = False,
) -> Plan:
    """What a run over `roots` (absolute names) has to do; nothing is changed yet. With
    `pictures`, files whose pictures are missing or of other sizes are read again too.

    Pruning keeps the rows under a folder that cannot be listed and under a root that
    cannot be reached; under a root where none of its rows' files is found any more, it
    keeps them too (in `emptied`) unless `prune_empty`."""
    known = store.known()
    found = scan(roots, *store.own_files())
    todo: list[Task] = []
    reasons: Counter[str] = Counter()
    pictureless: set[bytes] = set()
    for task in found.tasks:
        had = known.get(task.path)
        why = why_read(had, task, unpack, pictures)
        if why is not None:
            todo.append(task)
            reasons[why] += 1
            if why == TO_UNPACK and had is not None and had.no_picture:
                pictureless.add(task.path)
    for path, _ in found.unreadable:
        had = known.get(path)
        reasons[NEW if had is None else RETRIED if had.status == UNREADABLE else CHANGED] += 1
    gone: list[bytes] = []
    emptied: dict[bytes, list[bytes]] = {}
    if prune:
        unreachable = [path for path, _ in found.unreadable if path in roots]
        seen = {task.path for task in found.tasks} | {path for path, _ in found.unreadable}
        kept = [*found.unlisted, *unreachable]
        for root in roots:
            held = [path for path in known if under(path, [root])]
            going = [path for path in held if path not in seen and not under(path, kept)]
            if going and len(going) == len(held) and not prune_empty:
                emptied[root] = going
            else:
                gone += going
        # Roots may overlap: a row goes once, and not while a root it is under keeps it.
        gone = [path for path in dict.fromkeys(gone) if not under(path, emptied)]
    skipped = len(found.tasks) - len(todo)
    stale = [task.path for task in todo if task.path in known]
    return Plan(
        todo, found.unreadable, stale, gone, found.unlisted, skipped, emptied, reasons, pictureless
    )


@dataclass
class Report:
    """What a run did: files read by status, the ones that failed with their values,
    rows skipped as up to date and rows pruned."""

    #: Files read, by status.
    counts: Counter[str] = field(default_factory=Counter)
    #: Files neither ok nor unsupported, with their row's values.
    failures: list[tuple[bytes, Result]] = field(default_factory=list)
    #: Files whose rows were up to date.
    skipped: int = 0
    #: Rows removed.
    pruned: int = 0
    #: Files whose pictures were made.
    pictured: int = 0
    #: Files read for pictures that have none (neither a preview nor a raw picture).
    pictureless: int = 0
    #: Why the files were read: how many for each of store.REASONS.
    reasons: Counter[str] = field(default_factory=Counter)
    #: Folders that could not be listed: their files kept their rows.
    unlisted: list[bytes] = field(default_factory=list)
    #: Roots none of whose files was found, with the rows kept under each.
    emptied: dict[bytes, list[bytes]] = field(default_factory=dict)
    #: The schema version the catalogue was of, if older: every file was read again.
    upgraded_from: int | None = None


def carry_out(
    store: Store,
    found: Plan,
    read: Read,
    on_row: Callable[[Task, Result], None] | None = None,
) -> Report:
    """Reads what `found` names and writes every row to `store`; `on_row` sees each as it
    comes. When it returns, every row is written."""
    store.prepare(found.stale, found.gone)
    report = Report(
        skipped=found.skipped,
        pruned=len(found.gone),
        unlisted=found.unlisted,
        emptied=found.emptied,
        upgraded_from=store.upgraded_from,
        reasons=found.reasons,
    )
    for path, why in found.unreadable:
        result = failure(UNREADABLE, message=why)
        store.add(row_of(Task(path, None, None), result))
        report.counts[UNREADABLE] += 1
        report.failures.append((path, result))
    with flushing(store) as lock:
        for task, result in read(found.todo):
            asked = "pictures" in result
            pictures = result.pop("pictures", None)
            if result["status"] == OK and pictures is None:
                if asked or task.path in found.pictureless:
                    result["no_picture"] = 1  # not read for one again until it changes
                report.pictureless += asked
            with lock:
                store.add(row_of(task, result), pictures)
            report.pictured += pictures is not None
            report.counts[result["status"]] += 1
            if result["status"] not in (OK, UNSUPPORTED):
                report.failures.append((task.path, result))
            if on_row is not None:
                on_row(task, result)
        with lock:
            store.flush()
    return report


@contextlib.contextmanager
def flushing(store: Store) -> Iterator[threading.Lock]:
    """While a file hangs, no result comes to trigger a commit: a thread makes it."""
    lock, done = threading.Lock(), threading.Event()

    def flush_while_waiting() -> None:
        while not done.wait(1.0):
            with lock:
                store.flush_due()

    thread = threading.Thread(target=flush_while_waiting, name="catalogue-flush", daemon=True)
    thread.start()
    try:
        yield lock
    finally:
        done.set()
        thread.join()
