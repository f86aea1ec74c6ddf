"""What a reader answers is checked where it lands: a catalogue's row, develop()'s picture,
thumbnail()'s fields. The answers are forged on the caller's side, where decoding ends,
so these hold whatever the reader is: an answer of a reader taken over by its file is
that file's failure, never another file's row nor the end of the run."""

from __future__ import annotations

import os

import numpy as np
import pytest
from tools_support import zub_raw

import zub_libraw_tools
from zub_libraw_tools import LibRawFailure, ReaderError, _native
from zub_libraw_tools.answers import CHECKERS, check_row, check_row_values
from zub_libraw_tools.catalogue import PictureSizes, Task
from zub_libraw_tools.catalogue.reading import read_all, result_of
from zub_libraw_tools.catalogue.rows import ERROR, OK
from zub_libraw_tools.catalogue.sqlite import SqliteStore
from zub_libraw_tools.catalogue.update import Plan, carry_out
from zub_libraw_tools.codes import IO_ERROR
from zub_libraw_tools.names import display_name
from zub_libraw_tools.reader import Answer, pool
from zub_libraw_tools.reader.pool import ending
from zub_libraw_tools.reader.wire import REFUSED, VALUE
from zub_libraw_tools.sample import builtin_sample
from zub_libraw_tools.thumbnails import EMBEDDED, JPEG, PNG, RAW, BrokenPreview


@pytest.fixture(scope="module")
def chart(tmp_path_factory):
    return builtin_sample(tmp_path_factory.mktemp("answers") / "chart.dng")


@pytest.fixture(scope="module")
def good_answer(chart) -> dict:
    """An honest reader's `row` answer, as the wire carries it."""
    fd = os.open(chart, os.O_RDONLY)
    try:
        status, value, _, _ = _native.answer("row", fd, {"unpack": False, "pictures": None})
    finally:
        os.close(fd)
    assert status == _native.VALUE
    return value


@pytest.fixture(scope="module")
def good_row(good_answer) -> dict:
    """The row's values the caller makes of it."""
    values = check_row("shot.dng", good_answer, None, (), {"pictures": None})
    assert values["status"] == OK
    return values


class FakeReader:
    """Stands for IsolatedReader and the shared reader: every file ends in the answer
    `answer(index)` gives, checked as the reader's are."""

    def __init__(self, answer):
        self.answer = answer

    def ask_many(self, op, files, timeout=None, **args):
        for index, file in enumerate(files):
            value = self.answer(index)
            yield index, ending(str(file), VALUE, value, (), None, CHECKERS[op], args, None)

    def ask(self, op, file, timeout=None, **args):
        """The answer a reader's reply of `answer(0)` ends in: a value, or a (status,
        value) pair for any other reply."""
        answer = self.answer(0)
        status, value = answer if type(answer) is tuple else (VALUE, answer)
        ended = ending(
            display_name(file), status, value, ("a warning",), None, CHECKERS[op], args, None
        )
        if isinstance(ended, Exception):
            raise ended
        return ended

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


def answering(monkeypatch, answer) -> None:
    """develop's and thumbnail's shared reader answers `answer`."""
    monkeypatch.setattr(pool, "shared_reader", lambda: FakeReader(answer))


def pictures(**changed) -> dict:
    made = {
        "thumbnail_source": EMBEDDED,
        "thumbnail": b"\xff\xd8\xff" + bytes(100),
        "thumbnail_width": 256,
        "thumbnail_height": 170,
        "large": None,
        "large_width": None,
        "large_height": None,
        "thumbnail_size": 256,
        "large_size": 0,
    }
    return {**made, **changed}


SIZES = PictureSizes(256, 0)


@pytest.mark.parametrize(
    "forge, said",
    [
        (lambda row: [row], "no row's values"),
        (lambda row: {**row, "status": ["ok"]}, "a row without a status"),
        (lambda row: {**row, "status": "fine"}, "a row without a status"),
        (lambda row: {**row, "width": 2**64 - 1}, "what the INTEGER column width cannot take"),
        (lambda row: {**row, "width": True}, "what the INTEGER column width cannot take"),
        (lambda row: {**row, "iso": "800"}, "what the REAL column iso cannot"),
        (lambda row: {**row, "make": b"Acme"}, "what the TEXT column make cannot"),
        (lambda row: {**row, "make": "\udcff"}, "what the TEXT column make cannot"),
        (lambda row: {**row, "model": "x" * 70000}, "what the TEXT column model cannot"),
        (lambda row: {**row, "cam_mul": [1.0, 2.0]}, "what the list column cam_mul cannot"),
        (
            lambda row: {**row, "rgb_cam": [[1.0] * 4] * 3 + [["x"] * 4]},
            "what the list column rgb_cam",
        ),
        # The file's own columns are never a reader's to say.
        (lambda row: {**row, "path": b"/photos/other.dng"}, "no column it may set ('path')"),
        (lambda row: {**row, "name": "other.dng"}, "no column it may set ('name')"),
        (lambda row: {**row, "size": 1}, "no column it may set ('size')"),
        (lambda row: {**row, "mtime_ns": 1}, "no column it may set ('mtime_ns')"),
        (lambda row: {**row, "schema_version": 99}, "no column it may set ('schema_version')"),
        (lambda row: {**row, "no_picture": 1}, "no column it may set ('no_picture')"),
        (lambda row: {**row, "owner": "me"}, "no column it may set ('owner')"),
        (lambda row: {**row, "pictures": [b"jpeg"]}, "pictures of no kind"),
        (lambda row: {**row, "pictures": pictures(thumbnail=7)}, "the BLOB column thumbnail"),
        (lambda row: {**row, "pictures": pictures(large_size=1024)}, "pictures of sizes no one"),
        (lambda row: {**row, "pictures": pictures(path=b"/x")}, "pictures of no kind"),
    ],
)
def test_row_values_a_row_cannot_take_are_the_file_s_error(good_row, forge, said):
    with pytest.raises(ReaderError) as refused:
        check_row_values("shot.dng", forge(dict(good_row)), SIZES, ("a warning",))
    assert str(refused.value).startswith("shot.dng: its reader sent ")
    assert said in str(refused.value) and refused.value.warnings == ("a warning",)
    result = result_of(refused.value)
    assert result["status"] == ERROR and result["message"].startswith("its reader sent ")
    assert set(result) == {"status", "message", "warnings"}


def test_honest_row_values_pass_as_they_are(good_row):
    sent = {**good_row, "pictures": pictures()}
    assert check_row_values("shot.dng", dict(sent), SIZES) == sent
    assert result_of(Answer(sent, ("one", "two"))) == {**sent, "warnings": "one\ntwo"}
    # Without pictures asked for, pictures are no answer.
    with pytest.raises(ReaderError, match="pictures no one asked for"):
        check_row_values("shot.dng", dict(sent), None)


@pytest.mark.parametrize(
    "forge, said",
    [
        (lambda answer: [answer], "no row of its"),
        (lambda answer: {**answer, "path": b"/photos/other.dng"}, "no row of its"),
        (
            lambda answer: {**answer, "metadata": {**answer["metadata"], "size": 1}},
            "no metadata of",
        ),
    ],
)
def test_a_row_answer_out_of_its_layout_is_the_file_s_error(good_answer, forge, said):
    with pytest.raises(ReaderError, match=said):
        check_row("shot.dng", forge(good_answer), None, (), {"pictures": None})


def test_a_reader_answering_for_another_file_costs_its_own_row_only(tmp_path, good_answer):
    """200 files, one of whose readers answers with another file's path, size and time (a
    row that would never be read again): 199 good rows and one error row."""
    tasks = [Task(b"/photos/%03d.dng" % n, 1000 + n, 10**18 + n) for n in range(200)]
    forger, victim = 120, tasks[7]

    def answer(index):
        if index == forger:
            return {**good_answer, "path": victim.path, "size": 1, "mtime_ns": 2}
        return good_answer

    store = SqliteStore(tmp_path / "catalogue.sqlite")
    found = Plan(todo=tasks, unreadable=[], stale=[], gone=[], unlisted=[], skipped=0)
    report = carry_out(store, found, lambda todo: read_all(FakeReader(answer), todo, False, 60))
    rows = {row["path"]: row for row in store.rows()}
    store.close()
    assert report.counts == {OK: 199, ERROR: 1} and len(rows) == 200
    assert rows[tasks[forger].path]["status"] == ERROR
    assert "no row of its 2 fields" in rows[tasks[forger].path]["message"]
    kept = rows[victim.path]
    assert (kept["status"], kept["make"]) == (OK, good_answer["metadata"]["camera"]["make"])
    assert (kept["size"], kept["mtime_ns"]) == (victim.size, victim.mtime_ns)


def developed(**changed) -> dict:
    """A develop answer of 4 x 6 x 3 samples at 16 bits, as an honest reader sends it."""
    return {"width": 6, "height": 4, "colours": 3, "bits": 16, "image": bytes(144), **changed}


@pytest.mark.parametrize(
    "answer, said",
    [
        ("a picture", "no develop of its 5 fields"),
        (developed(bits=8), "a picture of 8 bits for 16"),
        (developed(height=0), "a picture of 0 x 6 x 3"),
        (developed(colours=4), "a picture of 4 x 6 x 4"),
        (developed(height=70000, width=1), "a picture of 70000 x 1 x 3"),
        (developed(image=bytes(143)), "a picture of 143 bytes for 16 bits"),
        (developed(image=bytes(142)), "an array of 71 values for (4, 6, 3)"),
        (developed(image="text"), "develop.image: "),
    ],
)
def test_develop_s_picture_is_checked(monkeypatch, chart, answer, said):
    answering(monkeypatch, lambda i: answer)
    with pytest.raises(ReaderError) as refused:
        zub_libraw_tools.develop(chart, bits=16)
    assert str(refused.value).startswith(f"{chart}: its reader sent {said}")
    assert refused.value.warnings == (f"{chart}: a warning",)


def test_develop_s_honest_picture_passes_and_the_command_says_a_forged_one(
    monkeypatch, capsys, tmp_path, chart
):
    answering(monkeypatch, lambda i: developed())
    made = zub_libraw_tools.develop(chart, bits=16)
    assert (made.shape, made.dtype) == ((4, 6, 3), np.uint16)
    answering(monkeypatch, lambda i: "text")
    status, stdout, stderr = zub_raw(capsys, "develop", chart, "-o", tmp_path / "out.png")
    assert (status, stdout, list(tmp_path.iterdir())) == (1, "", [])
    assert stderr == (
        f"zub-raw develop: {chart}: a warning\n"
        f"zub-raw develop: {chart}: its reader sent no develop of its 5 fields\n"
    )


PNG_BYTES = b"\x89PNG\r\n\x1a\n" + bytes(40)


def pixels(**changed) -> dict:
    """A thumbnail answer of 10 x 10 RGB pixels from the embedded preview."""
    made = {"broken": None, "source": EMBEDDED, "jpeg": False, "preview_jpeg": True}
    made |= {"flip": 0, "width": 10, "height": 10, "colours": 3, "data": bytes(300)}
    return {**made, **changed}


@pytest.mark.parametrize(
    "answer, asked, said",
    [
        ({"format": JPEG}, {}, "no thumbnail of its 9 fields"),
        (pixels(source="web"), {"fallback": True}, "a picture from 'web'"),
        (pixels(source=RAW), {}, "a picture from 'raw'"),
        (pixels(colours=2), {}, "a picture of 10 x 10 x 2"),
        (pixels(width=0), {}, "a picture of 10 x 0 x 3"),
        (pixels(data=bytes(299)), {}, "an array of 299 values for (10, 10, 3)"),
        (pixels(data=None), {}, "a picture without its pixels"),
        (pixels(jpeg=True), {"size": 64}, "JPEG bytes no one asked for"),
        (pixels(jpeg=True, data=PNG_BYTES), {}, "a thumbnail whose bytes are no JPEG"),
    ],
)
def test_thumbnail_s_fields_are_checked(monkeypatch, chart, answer, asked, said):
    answering(monkeypatch, lambda i: answer)
    with pytest.raises(ReaderError) as refused:
        zub_libraw_tools.thumbnail(chart, **asked)
    assert str(refused.value).startswith(f"{chart}: its reader sent {said}")


def test_thumbnail_s_honest_answers_pass(monkeypatch, chart):
    answering(monkeypatch, lambda i: pixels(source=RAW))
    made = zub_libraw_tools.thumbnail(chart, 256, fallback=True, format=PNG)
    assert (made.format, made.width, made.height, made.source) == (PNG, 10, 10, RAW)
    assert made.data.startswith(PNG_BYTES[:8])
    jpeg = b"\xff\xd8\xff" + bytes(20)
    answering(monkeypatch, lambda i: pixels(jpeg=True, data=jpeg, colours=0))
    assert zub_libraw_tools.thumbnail(chart).data == jpeg  # the verified bytes as they are
    answering(monkeypatch, lambda i: pixels(broken="\x1b[2J no image"))
    with pytest.raises(BrokenPreview, match=f"^{chart}: the embedded preview does not decode"):
        zub_libraw_tools.thumbnail(chart, 64)


@pytest.mark.parametrize("call", ["develop", "thumbnail"])
def test_a_libraw_failure_a_reader_reports_names_the_file_it_was_for(monkeypatch, chart, call):
    answering(monkeypatch, lambda i: (REFUSED, {"call": "open_file", "code": IO_ERROR}))
    with pytest.raises(LibRawFailure) as refused:
        getattr(zub_libraw_tools, call)(chart)
    failure = refused.value
    assert (failure.call, failure.code, failure.file) == ("open_file", IO_ERROR, str(chart))
    assert (failure.warnings, failure.reason) == ((f"{chart}: a warning",), None)
    # A call LibRaw has not: no failure of LibRaw's at all.
    answering(monkeypatch, lambda i: (REFUSED, {"call": "\x1b[2J", "code": IO_ERROR}))
    with pytest.raises(ReaderError, match="its reader sent a failure of no LibRaw call"):
        getattr(zub_libraw_tools, call)(chart)
