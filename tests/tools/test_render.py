"""What preview and develop share: refusals say why, with LibRaw's code name, and write nothing."""

from __future__ import annotations

import pytest
from conftest import rawsample
from sample_dng import XTRANS_CFA
from tools_support import chart, zub_raw


@pytest.mark.parametrize("command", ["preview", "develop"])
@pytest.mark.parametrize(
    "source, options, message",
    [
        ("fujifilm_xh1_linear_lossy.dng", [], "no colour mosaic (filters 0"),
        ("apple_iphone12pro_proraw_stripped.dng", [], "no colour mosaic (filters 0"),
        (
            "gopro_hero7_black.gpr",
            [],
            "open_file: -2 (LIBRAW_FILE_UNSUPPORTED: Unsupported file format",
        ),
        ("leica_m10_truncated.dng", [], "open_file: -100009 (LIBRAW_IO_ERROR: Input/output error)"),
        (
            "fujifilm_s5pro_stripped.raf",
            [],
            "unpack: -100009 (LIBRAW_IO_ERROR: Input/output error)",
        ),
        (
            "canon_powershot_g2.crw",
            ["--wb", "daylight"],
            "only a DNG's own colour matrix gives them",
        ),
        (None, ["--wb", "2,1"], "four positive multipliers R,G,B,G2"),
        (None, ["--linear"], "--linear writes 16-bit values: name a .tiff output"),
    ],
)
def test_refusals(capsys, tmp_path, command, source, options, message):
    out = tmp_path / "out.png"
    args = [rawsample(source)] if source else []
    status, stdout, stderr = zub_raw(capsys, command, *args, *options, "-o", out)
    assert (status, stdout) == (1, ""), stderr
    assert message in stderr and stderr.startswith(f"zub-raw {command}: ")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "output, message",
    [
        ("out.jpg", "the output must end in .png or .tiff"),
        ("no-such-folder/out.png", "cannot write it: No such file or directory"),
    ],
)
def test_output_refusals(capsys, tmp_path, output, message):
    status, _, stderr = zub_raw(capsys, "develop", "-o", tmp_path / output)
    assert status == 1 and message in stderr, stderr
    assert list(tmp_path.iterdir()) == []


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
