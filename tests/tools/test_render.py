"""What preview and develop share: refusals say why, with LibRaw's code name, and write nothing."""

from __future__ import annotations

import os

import pytest
from conftest import rawsample
from sample_dng import XTRANS_CFA
from tools_support import chart, zub_raw

from zub_libraw_tools import cli

CUT_CHART, MISSING, FOLDER = "the chart cut short", "a missing file", "a folder"


def source_file(tmp_path, source) -> object:
    """A real sample by name, or one of the files above made in `tmp_path`."""
    if source == CUT_CHART:  # opens, then its pixels end early
        cut = tmp_path / "cut.dng"
        cut.write_bytes(chart(tmp_path / "whole.dng").read_bytes()[:3000])
        return cut
    if source == MISSING:
        return tmp_path / "missing.dng"
    if source == FOLDER:
        (tmp_path / "folder.dng").mkdir()
        return tmp_path / "folder.dng"
    return rawsample(source)


@pytest.mark.parametrize("command", ["preview", "develop"])
@pytest.mark.parametrize(
    "source, options, message",
    [
        ("fujifilm_xh1_linear_lossy.dng", [], "no colour mosaic (filters 0"),
        ("apple_iphone12pro_proraw_stripped.dng", [], "no colour mosaic (filters 0"),
        (  # refused at open_file by LibRaw 0.20.2 and 0.22.2 alike
            "sigma_dp2_stripped.x3f",
            [],
            "open_file: -2 (LIBRAW_FILE_UNSUPPORTED: Unsupported file format",
        ),
        ("leica_m10_truncated.dng", [], "open_file: -100009 (LIBRAW_IO_ERROR: Input/output error)"),
        # SuperCCD: refused from open_file's records, before its unpack could fail
        ("fujifilm_s5pro_stripped.raf", [], "repeats neither every 2 nor every 6 photosites"),
        (CUT_CHART, [], "unpack: -100009 (LIBRAW_IO_ERROR: Input/output error)"),
        (MISSING, [], "missing.dng: No such file or directory"),
        (FOLDER, [], "folder.dng: Is a directory"),
        (
            "canon_powershot_g2.crw",
            ["--wb", "daylight"],
            "only a DNG's own colour matrix gives them",
        ),
    ],
)
def test_refusals(capsys, tmp_path, command, source, options, message):
    out = tmp_path / "out.png"
    args = [source_file(tmp_path, source)]
    before = sorted(tmp_path.iterdir())
    status, stdout, stderr = zub_raw(capsys, command, *args, *options, "-o", out)
    assert (status, stdout) == (1, ""), stderr
    assert message in stderr and stderr.startswith(f"zub-raw {command}: ")
    assert len(stderr.splitlines()) == 1 and sorted(tmp_path.iterdir()) == before


@pytest.mark.parametrize("command", ["preview", "develop"])
@pytest.mark.parametrize(
    "options, message",
    [
        (["--wb", "2,1"], "four positive multipliers R,G,B,G2"),
        (["--wb", "sunny"], "give as-shot, daylight, none or four positive"),
        (["--linear"], "--linear writes 16-bit values: name a .tiff output"),
        (["--linear", "--format", "png"], "--linear writes 16-bit values"),
        (["-o", "{tmp}/out.jpg"], "the output must end in .png or .tiff, or be -"),
        (["-o", "{tmp}/out"], "the output must end in .png or .tiff, or be -"),
        (["--format", "tiff"], "--format tiff contradicts the name's suffix"),
        (["--format", "jpeg"], "invalid choice: 'jpeg'"),
    ],
)
def test_usage_mistakes_exit_2_and_write_nothing(capsys, tmp_path, command, options, message):
    options = [o.replace("{tmp}", str(tmp_path)) for o in options]
    with pytest.raises(SystemExit) as exited:
        zub_raw(capsys, command, "-o", tmp_path / "out.png", *options)
    stdout, stderr = capsys.readouterr()
    assert exited.value.code == 2 and stdout == ""
    assert message in stderr and f"zub-raw {command}: error: " in stderr, stderr
    assert list(tmp_path.iterdir()) == []


def test_an_output_that_cannot_be_written(capsys, tmp_path):
    status, _, stderr = zub_raw(capsys, "develop", "-o", tmp_path / "no-such-folder/out.png")
    assert status == 1 and "cannot write it: No such file or directory" in stderr, stderr
    assert list(tmp_path.iterdir()) == []


def _same_name(shot):
    return shot


def _another_name(shot):
    return shot.parent / "." / shot.name


def _hard_link(shot):
    link = shot.parent / "link.tiff"
    os.link(shot, link)
    return link


def _soft_link(shot):
    link = shot.parent / "link.png"
    link.symlink_to(shot.name)
    return link


@pytest.mark.parametrize("command", ["preview", "develop"])
@pytest.mark.parametrize("output_of", [_same_name, _another_name, _hard_link, _soft_link])
def test_refuses_to_write_over_its_input(capsys, tmp_path, command, output_of):
    shot = chart(tmp_path / "shot.tif")  # a DNG named as a TIFF
    kept = shot.read_bytes()
    output = output_of(shot)
    before = sorted(tmp_path.iterdir())
    status, stdout, stderr = zub_raw(capsys, command, shot, "-o", output)
    assert (status, stdout) == (1, "")
    assert stderr == f"zub-raw {command}: {output}: is the input file: nothing written\n"
    assert shot.read_bytes() == kept and sorted(tmp_path.iterdir()) == before


@pytest.mark.parametrize("command", ["preview", "develop"])
@pytest.mark.parametrize("picture_format", ["png", "tiff"])
def test_standard_output_gets_the_picture(capsysbinary, tmp_path, command, picture_format):
    written = tmp_path / f"out.{picture_format}"
    assert cli.main([command, "-o", str(written)]) == 0
    capsysbinary.readouterr()
    options = ["--format", "tiff"] if picture_format == "tiff" else []
    assert cli.main([command, "-o", "-", *options]) == 0
    stdout, stderr = capsysbinary.readouterr()
    assert stdout == written.read_bytes()
    assert stderr.startswith(f"wrote {picture_format.upper()} to standard output (".encode())
    assert sorted(p.name for p in tmp_path.iterdir()) == [written.name]


def test_develop_refuses_x_trans(capsys, tmp_path):
    source = chart(tmp_path / "xtrans.dng", cfa=XTRANS_CFA)
    status, _, stderr = zub_raw(capsys, "develop", source, "-o", tmp_path / "out.png")
    assert status == 1 and "Bayer mosaics only; use preview for X-Trans" in stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["xtrans.dng"]


def test_an_existing_output_survives_a_refusal(capsys, tmp_path):
    out = tmp_path / "out.png"
    out.write_bytes(b"earlier picture")
    status, _, _ = zub_raw(capsys, "preview", rawsample("gopro_hero7_black.gpr"), "-o", out)
    assert status == 1 and out.read_bytes() == b"earlier picture"


def test_what_libraw_writes_to_stderr_comes_with_the_file_name(capfd, tmp_path):
    nef = rawsample("nikon_d70_stripped.nef")
    assert cli.main(["preview", str(nef), "-o", str(tmp_path / "out.png")]) == 0
    _, stderr = capfd.readouterr()
    assert stderr == f"zub-raw preview: {nef}: data corrupted at 1378\n"


def test_daylight_of_a_dng_is_read_in_the_reader(capsys, tmp_path):
    import numpy as np
    import tifffile

    from zub_libraw_tools import pipeline
    from zub_libraw_tools.core import open_raw, unpack

    source, out = chart(tmp_path / "chart.dng"), tmp_path / "daylight.tiff"
    status, _, stderr = zub_raw(
        capsys, "preview", source, "--wb", "daylight", "--linear", "-o", out
    )
    assert status == 0, stderr
    daylight = pipeline.dng_daylight(str(source))
    assert daylight is not None and daylight != (1.0, 1.0, 1.0, 1.0)
    processor = open_raw(source)
    unpack(processor)
    expected = pipeline.render(
        pipeline.Unpacked.of_processor(processor), half=True, choice=daylight
    )
    np.testing.assert_array_equal(tifffile.imread(out), pipeline.encode(expected, 16, linear=True))
