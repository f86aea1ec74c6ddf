"""metadata.read and read_many: one file's values in a reader or here, refusals and crashes
costing their own file, what a reader sends checked, and the same values in identify and
in the catalogue's rows."""

from __future__ import annotations

import copy
import dataclasses
import json
import os

import numpy as np
import pytest
from catalogue_support import FIXTURE, sqlite_rows
from catalogue_support import zub_raw as catalogue
from reader_support import FAKE
from tools_support import NON_UTF8_NAME, chart, zub_raw

from zub_libraw_tools import _native, read, read_many
from zub_libraw_tools.answers import check_metadata
from zub_libraw_tools.catalogue.reading import columns
from zub_libraw_tools.codes import FILE_UNSUPPORTED, IO_ERROR, SUCCESS
from zub_libraw_tools.dng import XTRANS_CFA, write_dng
from zub_libraw_tools.identify import Metadata
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.names import display_name
from zub_libraw_tools.reader import ReaderCrashed, ReaderError
from zub_libraw_tools.reader.pool import program_for_tests
from zub_libraw_tools.sample import builtin_sample
from zub_libraw_tools.text import UNDECODABLE_MARK


@pytest.fixture(scope="module")
def fixture_dng(tmp_path_factory) -> bytes:
    """A chart with a name and an artist that are not UTF-8, and the catalogue's numbers."""
    folder = tmp_path_factory.mktemp("metadata")
    path = os.path.join(os.fsencode(folder), NON_UTF8_NAME)
    chart_sets = ("black", "white", "as_shot_neutral")
    extra = {key: value for key, value in FIXTURE.items() if key not in chart_sets}
    chart(path, artist=b"M\xfcller", **extra)
    return path


@pytest.mark.parametrize("isolated", [True, False])
def test_read_gives_the_files_values_in_a_reader_or_here(fixture_dng, isolated):
    metadata = read(fixture_dng, isolated=isolated)
    assert metadata.file == display_name(fixture_dng)  # the name's byte escaped
    assert (metadata.open_code, metadata.unpack_code) == (SUCCESS, SUCCESS)
    assert dataclasses.astuple(metadata.camera)[:2] == ("Acme", "One")
    assert (metadata.exposure.iso, metadata.exposure.shutter) == (800.0, 0.5)
    assert metadata.taken.text == "2020:02:29 23:59:58"
    assert metadata.texts.artist == f"{UNDECODABLE_MARK}M\\xfcller"
    assert metadata.texts.not_utf8 == ("artist",)
    assert metadata.colour.pattern == ("RG", "GB") and metadata.colour.baseline_exposure == 0.5
    assert metadata.unpack_levels is not None and metadata.place is None
    # The same record either way: what crosses back from a reader is the whole of it.
    assert read(fixture_dng, isolated=not isolated) == metadata
    assert read(fixture_dng, isolated=isolated, unpack=False) == dataclasses.replace(
        metadata, unpack_code=None, unpack_levels=None
    )


@pytest.mark.parametrize("isolated", [True, False])
@pytest.mark.parametrize(
    "name, code, reason",
    [
        ("missing.dng", IO_ERROR, "No such file or directory"),
        ("folder", IO_ERROR, "Is a directory"),
        ("notes.txt", FILE_UNSUPPORTED, None),  # LibRaw's code says it all
    ],
)
def test_a_file_libraw_refuses_raises_with_the_file_systems_reason(
    tmp_path, isolated, name, code, reason
):
    (tmp_path / "folder").mkdir()
    (tmp_path / "notes.txt").write_text("not a raw file\n" * 300)
    with pytest.raises(LibRawFailure) as refused:
        read(tmp_path / name, isolated=isolated)
    failure = refused.value
    assert (failure.call, failure.code, failure.reason) == ("open_file", code, reason)
    assert failure.file == str(tmp_path / name)


def test_read_many_keeps_the_order_and_a_crash_costs_only_its_file(tmp_path, crashing_dng):
    good = builtin_sample(tmp_path / "chart.dng")
    cut = tmp_path / "cut.dng"
    cut.write_bytes(good.read_bytes()[:5000])  # opens, does not unpack
    paths = [good, crashing_dng, tmp_path / "missing.dng", cut, good]
    results = list(read_many(paths, jobs=2, timeout=30))
    assert [path for path, _ in results] == paths
    first, crashed, missing, unpacked, last = (result for _, result in results)
    assert isinstance(first, Metadata) and last == first
    assert isinstance(crashed, ReaderCrashed) and crashed.kind == "crashed"
    assert crashed.file == str(crashing_dng) and crashed.signal_name == "SIGABRT"
    assert isinstance(missing, LibRawFailure) and missing.reason == "No such file or directory"
    assert isinstance(unpacked, Metadata)
    assert (unpacked.unpack_code, unpacked.unpack_levels) == (IO_ERROR, None)
    assert unpacked.warnings  # what LibRaw said, beside the value


def test_a_crash_in_read_raises_it(crashing_dng):
    with pytest.raises(ReaderCrashed, match="SIGABRT"):
        read(crashing_dng, timeout=30)


@pytest.fixture(scope="module")
def sent(fixture_dng) -> dict:
    """An honest reader's `metadata` answer."""
    fd = os.open(fixture_dng, os.O_RDONLY)
    try:
        status, value, _, _ = _native.answer("metadata", fd, {"unpack": True})
    finally:
        os.close(fd)
    assert status == _native.VALUE
    return value


def forged(value: dict, path: str, held: object) -> dict:
    """`value` with the field at `path` (dotted) holding `held`."""
    value = copy.deepcopy(value)
    *outer, last = path.split(".")
    record = value
    for name in outer:
        record = record[name]
    record[last] = held
    return value


@pytest.mark.parametrize(
    "path, held, said",
    [
        ("camera", "Acme", "metadata.camera: no camera of its 5 fields"),
        ("file", "another.dng", "no metadata of its 17 fields"),  # not its to say
        ("camera.model", 7, "metadata.camera: camera.model: no text"),
        ("sizes.width", True, "width: True for an integer"),
        ("sizes.width", 2**64 - 1, "for an integer"),
        ("exposure.iso", 800, "iso: 800 for a number"),
        ("tile", ["RG", "GB"], "tile"),
        ("rgb_cam", [[1.0, "x"]], "rgb_cam"),
        ("taken.epoch", "soon", "epoch: 'soon' for an integer"),
        ("levels", None, "no metadata.levels"),
    ],
)
def test_what_a_reader_sends_is_checked(sent, path, held, said):
    with pytest.raises(ReaderError) as refused:
        check_metadata("shot.dng", forged(sent, path, held), None, ("said",), {})
    assert refused.value.file == "shot.dng" and refused.value.warnings == ("said",)
    assert str(refused.value).startswith("shot.dng: its reader sent ")
    assert said in str(refused.value)


@pytest.mark.parametrize(
    "refusal, raised",
    [
        ({"call": "\x1b]0;owned\x07", "code": IO_ERROR}, ReaderError),  # no LibRaw call
        ({"call": "open_file", "code": FILE_UNSUPPORTED}, LibRawFailure),
    ],
)
def test_a_refusal_a_reader_sends_is_told_as_this_side_sees_it(tmp_path, refusal, raised):
    path = tmp_path / "shot.dng"
    path.write_text(json.dumps({"do": "status", "status": 1, "value": refusal}))
    with program_for_tests(FAKE), pytest.raises(raised) as refused:
        read(path)
    assert refused.value.file == str(path) and "\x1b" not in str(refused.value)
    if raised is LibRawFailure:
        assert (refused.value.call, refused.value.reason) == ("open_file", None)


def test_identify_and_the_catalogue_hold_the_same_values(tmp_path, capsys):
    """The same Metadata behind both: identify prints it, a row maps it."""
    folder = tmp_path / "shots"
    folder.mkdir()
    write_dng(folder / "fixture.dng", np.zeros((40, 64), np.uint16), **FIXTURE)
    builtin_sample(folder / "chart.dng")
    chart(folder / "xtrans.dng", cfa=XTRANS_CFA)
    database = tmp_path / "c.sqlite"
    assert catalogue(folder, "--db", database, "--unpack", cwd=tmp_path).returncode == 0
    rows = sqlite_rows(database)
    for name, row in rows.items():
        metadata = read(folder / name)
        assert {key: row[key] for key in columns(metadata)} == columns(metadata), name
        status, out, _ = zub_raw(capsys, "identify", "--json", folder / name)
        assert status == 0 and json.loads(out) == metadata.as_dict()
