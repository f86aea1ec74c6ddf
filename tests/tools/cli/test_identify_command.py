"""`zub-raw identify`: the records readable, markers explained, every file reported."""

from __future__ import annotations

import json
import os

import pytest
from support import rawsample
from tools_support import chart, hostile_files, zub_raw

from zub_libraw_tools import _native, cli
from zub_libraw_tools.text import UNDECODABLE_MARK

NOT_COMPUTED = "data maximum 0 (only processing sets it)"


def printed(capsys, *args: object) -> tuple[int, list[str]]:
    status, out, err = zub_raw(capsys, "identify", *args)
    assert "Traceback" not in err
    return status, out.splitlines()


def missing(expected: list[str], lines: list[str]) -> list[str]:
    return [line for line in expected if line not in lines]


def test_builtin_sample_without_a_file(capsys):
    status, lines = printed(capsys)
    assert status == 0
    assert (
        missing(
            [
                "open_file:     0 (LIBRAW_SUCCESS: No error)",
                "camera:        Zub Synthetic Chart",
                "visible size:  256 x 192 at left 0, top 0",
                "colours:       RGBG, filters 0xb4b4b4b4: Bayer",
                "pattern:       RGGB (2 x 2)",
                "as-shot WB:    2 1 1.429 0",
                "DNG baseline:  0 EV",
                "shutter:       1/250 s",
                "taken:         2024:01:02 03:04:05 (the camera's clock)",
                "unpack:        0 (LIBRAW_SUCCESS: No error)",
                f"after unpack:  black 64, maximum 4095, {NOT_COMPUTED}, 16 bits per sample",
            ],
            lines,
        )
        == []
    )


@pytest.mark.parametrize(
    "sample, expected",
    [
        # Black and maximum are only known after unpack; no as-shot balance; not a DNG.
        (
            "canon_eos_d30.crw",
            [
                "as-shot WB:    none in the file (cam_mul[0] = -1; LibRaw falls back to its "
                "automatic balance)",
                "DNG baseline:  not a DNG (baseline_exposure = -999)",
                f"after open:    black 0, maximum 4095, {NOT_COMPUTED}, 12 bits per sample",
                f"after unpack:  black 127 (changed), maximum 4095, {NOT_COMPUTED}, "
                "12 bits per sample",
            ],
        ),
        (
            "canon_powershot_g2.crw",
            [
                f"after unpack:  black 32 (changed), maximum 1023 (changed), {NOT_COMPUTED}, "
                "12 bits per sample",
            ],
        ),
        (
            "fujifilm_xh1_linear_lossy.dng",
            ["colours:       RGBG, filters 0x00000000: none (a linear or full-colour raw)"],
        ),
        ("kodak_dc120_8bit.kdc", ["output size:   848 x 976, pixel aspect 1.53459"]),
        ("apple_iphone12pro_proraw_stripped.dng", ["flip:          6 (90 degrees clockwise)"]),
    ],
)
def test_markers_and_values_that_change_during_unpack(capsys, sample, expected):
    status, lines = printed(capsys, rawsample(sample))
    assert status == 0
    assert missing(expected, lines) == []


def test_hostile_names_and_texts(capsys, tmp_path):
    names = hostile_files(tmp_path)
    status, out, err = zub_raw(capsys, "identify", *names)
    lines = out.splitlines()
    assert status == 1  # some of them do not open
    assert f"file:          {os.fsdecode(tmp_path)}/caf\\xe9.dng" in lines
    assert f"artist:        {UNDECODABLE_MARK}M\\xfcller" in lines
    assert f"description:   {UNDECODABLE_MARK}Caf\\xe9 \\xa9 2020" in lines
    assert "taken:         unknown (capture time 0)" in lines
    # a report on stdout for each file that opens, a line on stderr for each that fails
    assert out.count("file:          ") == len(names) - 2
    assert "open_file:     -2" not in out
    unsupported = "open_file: -2 (LIBRAW_FILE_UNSUPPORTED: Unsupported file format or not RAW file)"
    prefix = f"zub-raw identify: {os.fsdecode(tmp_path)}/"
    assert sorted(line.removeprefix(prefix) for line in err.splitlines()) == [
        "cut.dng: unpack: -100009 (LIBRAW_IO_ERROR: Input/output error)",
        "empty.dng: open_file: -100009 (LIBRAW_IO_ERROR: Input/output error)",
        f"notes.txt: {unsupported}",
    ]


def test_failures_go_to_stderr_with_the_file_systems_reason(capsys, tmp_path):
    good = chart(tmp_path / "chart.dng")
    folder = tmp_path / "folder.dng"
    folder.mkdir()
    s5pro = rawsample("fujifilm_s5pro_stripped.raf")
    status, out, err = zub_raw(capsys, "identify", tmp_path / "missing.dng", folder, s5pro, good)
    assert status == 1 and "Traceback" not in err
    assert err.splitlines() == [
        f"zub-raw identify: {tmp_path}/missing.dng: No such file or directory",
        f"zub-raw identify: {folder}: Is a directory",
        f"zub-raw identify: {s5pro}: unpack: -100009 (LIBRAW_IO_ERROR: Input/output error)",
    ]
    lines = out.splitlines()
    assert (
        missing(
            [
                f"file:          {s5pro}",
                # SuperCCD: the 2x2 filters mask is no tile of what COLOR gives
                "pattern:       RGBG/BGRG (2 x 4)",
                "unpack:        -100009 (LIBRAW_IO_ERROR: Input/output error)",
                "camera:        Zub Synthetic Chart",
            ],
            lines,
        )
        == []
    )
    assert "missing.dng" not in out and "folder.dng" not in out


BARE = "no exposure"  # a fixture whose numbers are all 0, which LibRaw holds for none


@pytest.mark.parametrize(
    "source, shown, exact",
    [
        (
            "canon_powershot_g2.crw",
            {"ISO": "50", "shutter": "1/50 s", "aperture": "f/4"},
            {"iso": 50.0, "shutter": pytest.approx(1 / 50.43, rel=1e-4), "aperture": 4.0},
        ),
        # APEX values of 0 in the file: the records cannot tell them from 1 s at f/1
        (
            "canon_eos_550d_magiclantern.dng",
            {"ISO": "unknown", "shutter": "1 s", "aperture": "f/1"},
            {"iso": None, "shutter": 1.0, "aperture": 1.0},
        ),
        (
            BARE,
            {
                "ISO": "unknown",
                "shutter": "unknown",
                "aperture": "unknown",
                "focal length": "unknown",
            },
            {"iso": None, "shutter": None, "aperture": None, "focal_length": None},
        ),
    ],
)
def test_exposure_as_photographers_write_it(capsys, tmp_path, source, shown, exact):
    if source == BARE:
        path = chart(
            tmp_path / "bare.dng", iso=0, exposure=(0, 1), fnumber=(0, 1), focal_length=(0, 1)
        )
    else:
        path = rawsample(source)
    _, lines = printed(capsys, path)
    assert missing([f"{label + ':':<15}{text}" for label, text in shown.items()], lines) == []
    _, (record,) = records(capsys, path)  # the exact seconds, None for what is unknown
    assert {key: record["exposure"][key] for key in exact} == exact


def records(capsys, *args: object) -> tuple[int, list[dict]]:
    status, out, _ = zub_raw(capsys, "identify", "--json", *args)
    return status, [json.loads(line) for line in out.splitlines()]


def key_paths(value: object, prefix: str = "") -> set[str]:
    if not isinstance(value, dict):
        return {prefix}
    return {path for key, item in value.items() for path in key_paths(item, f"{prefix}.{key}")}


def test_json_has_stable_keys_and_numbers_as_numbers(capsys, tmp_path):
    names = hostile_files(tmp_path)
    status, found = records(capsys, *names)
    assert status == 1 and len(found) == len(names)
    opened = [r for r in found if r["open_file"]["code"] == 0 and r["unpack"]["code"] == 0]
    assert len(opened) >= 5
    assert len({frozenset(key_paths(r)) for r in opened}) == 1
    refused = [r for r in found if r["open_file"]["code"] != 0]
    assert refused and all(
        set(r) == {"file", "open_file", "reason", "warnings", "libraw"} for r in refused
    )
    assert {r["libraw"] for r in found} == {_native.libraw_version()}

    by_name = {r["file"].rsplit("/", 1)[-1]: r for r in found}
    latin1 = by_name["latin1.dng"]
    assert latin1["texts"] == {
        "artist": f"{UNDECODABLE_MARK}M\\xfcller",
        "description": f"{UNDECODABLE_MARK}Caf\\xe9 \\xa9 2020",
    }
    assert latin1["not_utf8"] == ["artist", "desc"]
    assert by_name["no-date.dng"]["taken"] == {"clock": None, "epoch": None}
    chart_record = by_name["caf\\xe9.dng"]  # the name that is not UTF-8, its byte escaped
    assert chart_record["unpack_levels"] == {
        "black": 64,
        "maximum": 4095,
        "data_maximum": 0,
        "raw_bps": 16,
    }
    assert chart_record["sizes"]["pixel_aspect"] == 1.0
    assert chart_record["colour"]["cam_mul"] == pytest.approx([2, 1, 1 / 0.7, 0])
    assert chart_record["taken"]["epoch"] > 0


def test_what_libraw_writes_to_stderr_is_a_line_of_the_files_report(capfd):
    nef = rawsample("nikon_d70_stripped.nef")  # unpack succeeds on garbage, and says so
    status = cli.main(["identify", str(nef)])
    out, err = capfd.readouterr()
    assert status == 0 and err == ""
    assert "warnings:      data corrupted at 1378" in out.splitlines()
    cli.main(["identify", "--json", str(nef)])
    assert json.loads(capfd.readouterr().out)["warnings"] == [f"{nef}: data corrupted at 1378"]


@pytest.mark.parametrize("zone", ["UTC", "Europe/Berlin"])
@pytest.mark.parametrize(
    "recorded, epoch",
    [
        ("2021:06:15 12:34:56", 1623760496),
        ("2021:03:28 02:30:00", 1616898600),  # an hour Berlin skips: the clock still reads it
    ],
)
def test_capture_time_is_the_cameras_clock_in_any_zone(
    capsys, tmp_path, monkeypatch, zone, recorded, epoch
):
    monkeypatch.setenv("TZ", zone)  # the caller's zone, which its readers do not take
    path = chart(tmp_path / "taken.dng", datetime=recorded)
    _, lines = printed(capsys, path)
    assert f"taken:         {recorded} (the camera's clock)" in lines
    _, (record,) = records(capsys, path)
    assert record["taken"] == {"clock": recorded, "epoch": epoch}


def test_control_characters_of_a_file_are_shown_not_obeyed(capsys, tmp_path):
    base = os.fsencode(tmp_path)
    shown = chart(os.path.join(base, b"\x1b[2Jwiped.dng"), artist=b"\x1b]0;owned\x07\xc2\x9b31m")
    missing = os.path.join(base, b"gone\x1b[1A.dng")
    status, out, err = zub_raw(capsys, "identify", shown, missing)
    assert status == 1 and "\x1b" not in out + err and "\x9b" not in out
    assert f"file:          {tmp_path}/\\x1b[2Jwiped.dng" in out.splitlines()
    assert "artist:        \\x1b]0;owned\\x07\\x9b31m" in out.splitlines()
    assert err == f"zub-raw identify: {tmp_path}/gone\\x1b[1A.dng: No such file or directory\n"
