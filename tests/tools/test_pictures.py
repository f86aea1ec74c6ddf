"""What preview and develop share: refusals say why, with LibRaw's code name, and write
nothing; the library calls they make, develop() and pictures.write_picture."""

from __future__ import annotations

import errno
import os

import numpy as np
import pytest
from support import rawsample
from tools_support import chart, zub_raw

from zub_libraw_tools import ToolkitError, cli, pictures, write_picture
from zub_libraw_tools.developing import DevelopOptions, InvalidOptions, develop
from zub_libraw_tools.dng import XTRANS_CFA
from zub_libraw_tools.pictures import encoded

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
        (  # refused at open_file by LibRaw 0.20.2 and 0.22.2 alike
            "sigma_dp2_stripped.x3f",
            [],
            "open_file: -2 (LIBRAW_FILE_UNSUPPORTED: Unsupported file format",
        ),
        ("leica_m10_truncated.dng", [], "open_file: -100009 (LIBRAW_IO_ERROR: Input/output error)"),
        ("fujifilm_s5pro_stripped.raf", [], "unpack: -100009 (LIBRAW_IO_ERROR"),
        (CUT_CHART, [], "unpack: -100009 (LIBRAW_IO_ERROR: Input/output error)"),
        (MISSING, [], "missing.dng: No such file or directory"),
        (FOLDER, [], "folder.dng: Is a directory"),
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
        (["--white-balance", "2,1"], "four numbers of 0 or more"),
        (["--white-balance", "2,x,1,1"], "multipliers are numbers R,G,B,G2"),
        (["--white-balance", "sunny"], "white_balance 'sunny' is none of camera, auto"),
        (["-q", "amaze"], "demosaic 'amaze' is none of linear"),
        (["--exposure", "4"], "exposure 4.0 is not an EV shift from -2 to +3"),
        (["-H", "12"], "highlights 12 is none of clip"),
        (["--bits", "16"], "--bits 16 needs a TIFF: name a .tiff output"),
        (["--bits", "16", "--format", "png"], "--bits 16 needs a TIFF"),
        (["--deflate"], "--deflate compresses TIFFs only"),
        (["--colour-space", "cmyk"], "invalid choice: 'cmyk'"),
        (["-o", "{tmp}/out.jpg"], "the output must end in .png or .tiff, or be -"),
        (["-o", "{tmp}/out"], "the output must end in .png or .tiff, or be -"),
        (["--format", "tiff"], "--format tiff contradicts the name's suffix"),
        (["--format", "jpeg"], "invalid choice: 'jpeg'"),
        # Past LibRaw's C types: a cast the reader would refuse, a float32 infinity.
        (["--dcb-iterations", "2147483648"], "dcb_iterations 2147483648 is not a whole number"),
        (["-m", "2147483648"], "median_passes 2147483648 is not a whole number"),
        (["-k", "4294967296"], "user_black 4294967296 is not a whole number"),
        (["-S", "2147483648"], "user_saturation 2147483648 is not a whole number"),
        (["-b", "1e39"], "bright 1e+39 is not a number above 0 and up to 3.40282e+38"),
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
    assert stderr == f"zub-raw {command}: {output}: names the input file: nothing written\n"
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


def test_develop_passes_on_libraw_s_refusal_of_a_small_x_trans_file(capsys, tmp_path):
    # Its X-Trans interpolation wants 512 pixels a side; half size needs none of it.
    source = chart(tmp_path / "xtrans.dng", cfa=XTRANS_CFA)
    status, _, stderr = zub_raw(capsys, "develop", source, "-o", tmp_path / "out.png")
    assert status == 1 and stderr.endswith(
        ": dcraw_process: -100009 (LIBRAW_IO_ERROR: Input/output error)\n"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["xtrans.dng"]
    assert zub_raw(capsys, "preview", source, "-o", tmp_path / "out.png")[0] == 0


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


@pytest.mark.parametrize("picture_format, args", [("png", []), ("tiff", ["--bits", "16"])])
def test_the_command_writes_what_the_library_writes(capsys, tmp_path, picture_format, args):
    source = chart(tmp_path / "chart.dng")
    command = tmp_path / f"command.{picture_format}"
    more = ["--colour-space", "adobe", "-H", "3", *args]
    assert zub_raw(capsys, "develop", source, "-o", command, *more)[0] == 0
    options = DevelopOptions(colour_space="adobe", highlights=3, bits=8 if not args else 16)
    image = develop(source, options)
    library = tmp_path / f"library.{picture_format}"
    write_picture(image, library, options=options)
    assert library.read_bytes() == command.read_bytes()
    assert encoded(image, picture_format, options=options) == command.read_bytes()


@pytest.mark.parametrize(
    "bits, output, fields, message",
    [
        (16, "out.png", {}, "a PNG holds 8 bits; 16-bit pictures go into a TIFF"),
        (8, "out.png", {"deflate": True}, "deflate compresses TIFFs only"),
        (8, "out.jpg", {}, "the output must end in .png or .tiff"),
        (8, "out.png", {"format": "tiff"}, "format tiff contradicts the name's suffix"),
        (8, "gone/out.png", {}, "cannot write it: No such file or directory"),
    ],
)
def test_write_picture_refuses_and_writes_nothing(tmp_path, bits, output, fields, message):
    image = np.zeros((4, 6, 3), np.uint16 if bits == 16 else np.uint8)
    with pytest.raises(pictures.OutputError) as refused:
        write_picture(image, tmp_path / output, **fields)
    assert str(refused.value) == f"{tmp_path / output}: {message}"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("output_of", [_same_name, _hard_link, _soft_link])
def test_write_picture_refuses_the_input_under_any_name(tmp_path, output_of):
    shot = chart(tmp_path / "shot.tif")
    kept = shot.read_bytes()
    with pytest.raises(pictures.RefusedOutput, match="names the input file: nothing written"):
        write_picture(np.zeros((4, 6, 3), np.uint8), output_of(shot), source=shot)
    assert shot.read_bytes() == kept


def test_a_failed_write_keeps_the_earlier_picture(tmp_path, monkeypatch):
    from PIL import Image

    out = tmp_path / "out.png"
    out.write_bytes(b"earlier picture")

    def full_disk(*args, **kwargs):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(Image.Image, "save", full_disk)
    with pytest.raises(pictures.OutputError, match="out.png: cannot write it: No space left"):
        write_picture(np.zeros((4, 6, 3), np.uint8), out)
    assert out.read_bytes() == b"earlier picture" and list(tmp_path.iterdir()) == [out]


def test_develop_hands_libraw_s_warnings_to_the_caller(capfd):
    nef = rawsample("nikon_d70_stripped.nef")
    said: list[str] = []
    develop(nef, half_size=True, on_warning=said.append)
    assert len(said) == 1 and said[0].endswith("data corrupted at 1378")
    assert capfd.readouterr().err == ""


def test_refused_options_are_value_errors_and_toolkit_errors():
    with pytest.raises(InvalidOptions) as refused:
        DevelopOptions(bits=12)
    assert isinstance(refused.value, ValueError) and isinstance(refused.value, ToolkitError)
