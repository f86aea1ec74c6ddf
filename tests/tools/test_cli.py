"""`zub-raw` as a whole: a fast --help, and every subcommand over every file without a traceback."""

from __future__ import annotations

import ctypes
import json
import os
import subprocess
import sys
from importlib import metadata

import pytest
from reader_support import hanging
from support import RAWSAMPLES, linked_libraw
from tools_support import chart, hostile_files, zub_raw

from zub_libraw_tools import sandbox


def test_help_loads_nothing_heavy():
    probe = (
        "import sys; from zub_libraw_tools import cli; cli.build_parser().format_help(); "
        "print(sorted({'numpy', 'PIL', 'tifffile', 'tqdm', 'sqlite3'} & set(sys.modules)), "
        "sorted(m for m in sys.modules if m.startswith('zub_libraw_tools.')))"
    )
    loaded = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, check=True
    )
    assert loaded.stdout.strip() == "[] ['zub_libraw_tools.cli', 'zub_libraw_tools.errors']"
    shown = subprocess.run(
        [sys.executable, "-m", "zub_libraw_tools", "--help"],
        capture_output=True,
        text=True,
        check=True,
    )
    assert all(name in shown.stdout for name in ("identify", "preview", "develop", "gallery"))


# LibRaw's own camera list, counted on the two releases tested here.
CAMERA_COUNTS = {"0.20.2-Release": 1117, "0.22.2-Release": 1258}


def test_version_says_which_libraw_runs(capsys):
    library = ctypes.CDLL(str(linked_libraw()))
    library.libraw_version.restype = ctypes.c_char_p
    running = library.libraw_version().decode()
    status, out, _ = zub_raw(capsys, "--version")
    toolkit, libraw, confinement = out.splitlines()
    count = CAMERA_COUNTS.get(running, library.libraw_cameraCount())
    interface = linked_libraw().name.split(".so.")[1].split(".")[0]  # of libraw_r.so.25.0.0
    assert status == 0 and toolkit == f"zub-raw {metadata.version('zub_libraw')}"
    assert libraw == f"LibRaw {running} (libraw_r.so.{interface}), {count} cameras"
    assert confinement == str(sandbox.current()) and confinement.startswith("reader sandbox: ")
    status, listed, _ = zub_raw(capsys, "--version", "--cameras")
    cameras = listed.splitlines()[3:]
    assert status == 0 and listed.startswith(out) and len(cameras) == count
    assert {"Canon EOS 5D Mark II", "Nikon D70"} <= set(cameras)


@pytest.mark.parametrize(
    "args, message",
    [
        ([], "the following arguments are required: COMMAND"),
        (["--cameras"], "--cameras goes with --version"),
        (["--version", "identify"], "--version goes alone, not with identify"),
    ],
    ids=["nothing", "cameras alone", "version and a command"],
)
def test_version_and_commands_do_not_mix(capsys, args, message):
    with pytest.raises(SystemExit) as exited:
        zub_raw(capsys, *args)
    assert exited.value.code == 2 and message in capsys.readouterr().err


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


@pytest.mark.parametrize("kind", ["crash", "hang"])
@pytest.mark.parametrize(
    "command",
    [["identify"], ["identify", "--json"], ["preview"], ["develop"]],
    ids=" ".join,
)
def test_a_file_that_ends_its_reader_costs_only_itself(
    tmp_path, fault_shim, crashing_dng, kind, command
):
    """In a process of its own, with a time limit: the command must neither die nor hang."""
    first, last = chart(tmp_path / "first.dng"), chart(tmp_path / "last.dng")
    bad, environment = crashing_dng, dict(os.environ)
    if kind == "hang":
        bad = tmp_path / "hangs.dng"
        bad.write_bytes(first.read_bytes())
        environment.update(hanging(fault_shim, bad))
    out = tmp_path / "out.png"
    files = [first, bad, last] if command[0] == "identify" else [bad, "-o", out]
    done = subprocess.run(
        [sys.executable, "-m", "zub_libraw_tools", *command, *files, "--timeout", "2"],
        capture_output=True,
        text=True,
        env=environment,
        timeout=120,
    )
    assert done.returncode == 1, done.stderr
    what = "SIGABRT" if kind == "crash" else "no result after 2 s"
    assert done.stderr.startswith(f"zub-raw {command[0]}: {bad}: ") and what in done.stderr
    assert len(done.stderr.splitlines()) == 1, done.stderr
    if command == ["identify"]:
        shown = [line for line in done.stdout.splitlines() if line.startswith("file:")]
        assert shown == [f"file:          {first}", f"file:          {last}"]
    elif command == ["identify", "--json"]:
        found = [json.loads(line) for line in done.stdout.splitlines()]
        assert [r["file"] for r in found] == [str(first), str(bad), str(last)]
        assert found[1]["failure"]["kind"] == ("crashed" if kind == "crash" else "timeout")
        assert found[1]["failure"]["signal"] == ("SIGABRT" if kind == "crash" else None)
        assert found[1]["warnings"] == [] and found[2]["open_file"]["code"] == 0
    else:
        assert done.stdout == "" and not out.exists()


@pytest.mark.parametrize(
    "args",
    [
        ["develop", "{name}", "-o", "out.png"],
        ["preview", "{name}", "-o", "out.png"],
        ["thumbnail", "{name}", "-o", "out.jpg"],
        ["catalogue", "{folder}", "--db", "{tmp}/c.sqlite", "--quiet"],
    ],
    ids=lambda args: args[0],
)
def test_a_failure_shows_a_file_s_control_characters_escaped(capsys, tmp_path, args):
    folder = tmp_path / "in\x1b[2J"
    folder.mkdir()
    name = folder / "bad\x1b]0;owned\x07.dng"
    name.write_bytes(b"not a raw file")
    words = [arg.format(name=name, folder=folder, tmp=tmp_path) for arg in args]
    status, out, err = zub_raw(capsys, *words)
    assert status == 1
    assert "\x1b" not in out + err and "\x07" not in out + err
    assert "bad\\x1b]0;owned\\x07.dng" in out + err
