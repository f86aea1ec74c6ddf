"""`zub-raw` as a whole: a fast --help, and every subcommand over every file without a traceback."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest
from conftest import RAWSAMPLES
from tools_support import hostile_files, zub_raw


def test_help_loads_nothing_heavy():
    probe = (
        "import sys; from zub_libraw_tools import cli; cli.build_parser().format_help(); "
        "print(sorted({'numpy', 'PIL', 'tifffile', 'tqdm', 'sqlite3'} & set(sys.modules)), "
        "sorted(m for m in sys.modules if m.startswith('zub_libraw_tools.')))"
    )
    loaded = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, check=True
    )
    assert loaded.stdout.strip() == "[] ['zub_libraw_tools.cli']"
    shown = subprocess.run(
        [sys.executable, "-m", "zub_libraw_tools", "--help"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert all(name in shown.stdout for name in ("identify", "preview", "develop"))


def every_file(folder) -> list[bytes]:
    samples = sorted(os.fsencode(p) for p in RAWSAMPLES.iterdir()) if RAWSAMPLES.is_dir() else []
    return samples + hostile_files(folder)


@pytest.mark.parametrize("command", ["identify", "preview", "develop"])
def test_every_file_without_a_traceback(capsys, tmp_path, command):
    folder = tmp_path / "files"
    folder.mkdir()
    for number, name in enumerate(every_file(folder)):
        args = [name] if command == "identify" else [name, "-o", tmp_path / f"{number}.png"]
        try:
            status, out, err = zub_raw(capsys, command, *args)
        except Exception as error:  # a traceback for the user
            pytest.fail(f"{command} {os.fsdecode(name)!r}: {error!r}")
        assert status in (0, 1) and "Traceback" not in err, (name, err)
        if command != "identify":
            assert (tmp_path / f"{number}.png").exists() == (status == 0), (name, out, err)


@pytest.mark.parametrize(
    "args",
    [
        ["identify", "--timeout", "0"],
        ["preview", "--timeout", "-1"],
        ["develop", "--timeout", "soon"],
        ["identify", "--timeout", "nan"],
    ],
    ids=" ".join,
)
def test_a_bad_timeout_is_a_usage_mistake(capsys, args):
    with pytest.raises(SystemExit) as exited:
        zub_raw(capsys, *args)
    _, err = capsys.readouterr()
    assert exited.value.code == 2
    assert f"zub-raw {args[0]}: error: argument --timeout: " in err and "seconds above 0" in err
