"""`zub-raw` as a whole: a fast --help, and every subcommand over every file without a traceback."""

from __future__ import annotations

import argparse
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

from zub_libraw_tools import cli, sandbox
from zub_libraw_tools.cli import options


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
    for package in ("zub_libraw_tools", "zub_libraw_tools.cli"):  # both run as zub-raw
        shown = subprocess.run(
            [sys.executable, "-m", package, "--help"], capture_output=True, text=True, check=True
        )
        assert all(name in shown.stdout for name in ("identify", "preview", "develop", "gallery"))


@pytest.mark.parametrize("command", sorted(cli.SUBCOMMANDS))
def test_a_subcommands_help_loads_no_picture_library(command):
    """Its options read their vocabularies from their homes, which load no NumPy either."""
    probe = (
        "import sys; from zub_libraw_tools import cli; "
        f"cli.command_parser({command!r}).format_help(); "
        "print(sorted({'numpy', 'PIL', 'tifffile'} & set(sys.modules)))"
    )
    loaded = subprocess.run(
        [sys.executable, "-c", probe], capture_output=True, text=True, check=True
    )
    assert loaded.stdout.strip() == "[]"


@pytest.mark.parametrize(
    "words, fields",
    [
        (["-q", "12", "-H", "2"], {"demosaic": "aahd", "highlights": "blend"}),  # dcraw_emu's
        (["-q", "dht", "-H", "7"], {"demosaic": "dht", "highlights": 7}),
        (["--camera-matrix", "always", "--fbdd", "light"], {"camera_matrix": "always"}),
        (["-r", "2", "1", "1.5", "1"], {"white_balance": (2.0, 1.0, 1.5, 1.0)}),
        (["--white-balance", "2,1,1.5,1"], {"white_balance": (2.0, 1.0, 1.5, 1.0)}),
    ],
    ids=lambda value: " ".join(value) if isinstance(value, list) else None,
)
def test_develop_options_are_those_of_the_library(words, fields):
    from zub_libraw_tools.cli import develop

    args = cli.command_parser("develop").parse_args(words)
    chosen = develop.develop_options(args, half_size=False)
    assert {name: getattr(chosen, name) for name in fields} == fields
    assert chosen.fbdd == ("light" if "--fbdd" in words else "off")


@pytest.mark.parametrize("text", ["0", "-3", "nan", "inf", "big", ""])
@pytest.mark.parametrize("kind", [int, float])
def test_positive_refuses_all_but_finite_numbers_above_0(kind, text):
    with pytest.raises(argparse.ArgumentTypeError, match="must be above 0: .* is not a positive"):
        options.positive(kind)(text)


def test_positive_takes_numbers_of_its_kind():
    assert options.positive(int)("3") == 3 and options.positive(float)("0.25") == 0.25


# LibRaw's own camera list, counted on the releases tested here (and on 0.22.2's release).
CAMERA_COUNTS = {"0.20.2-Release": 1117, "0.21.4-Release": 1181, "0.22.2-Release": 1258}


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
    assert exited.value.code == 2
    assert capsys.readouterr().err == f"zub-raw: error: {message}\ntry 'zub-raw --help'\n"


@pytest.mark.parametrize(
    "args, message",
    [
        (["develop", "--fbdd", "strong"], "argument --fbdd: invalid choice: 'strong'"),
        (["preview", "-o", "out.png", "--bits", "16"], "--bits 16 needs a TIFF"),  # run's own
        (["thumbnail", "--size", "0"], "--size"),
        (["catalogue", ".", "--jobs", "0"], "argument --jobs: must be above 0"),
        (["catalogue", "gone\x1b[2J"], "no such file or folder: gone\\x1b[2J"),  # escaped
        (["gallery"], "the following arguments are required"),
    ],
    ids=lambda value: value[0] if isinstance(value, list) else None,
)
def test_a_usage_mistake_is_one_line_and_where_help_is(
    capsys, tmp_path, monkeypatch, args, message
):
    """Not under the usage block, which would hide it."""
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exited:
        zub_raw(capsys, *args)
    said, help_line = capsys.readouterr().err.splitlines()
    assert exited.value.code == 2 and list(tmp_path.iterdir()) == []
    assert said.startswith(f"zub-raw {args[0]}: error: ") and message in said
    assert help_line == f"try 'zub-raw {args[0]} --help'"


def test_develop_offers_the_colour_spaces_the_linked_libraw_has():
    from zub_libraw_tools import _native
    from zub_libraw_tools.developing import COLOUR_SPACES, DevelopOptions

    offered = next(
        action.choices
        for action in cli.command_parser("develop")._actions
        if "--colour-space" in action.option_strings
    )
    for space in offered:  # none the command would then refuse
        DevelopOptions(colour_space=space)
    newer = {"p3", "rec2020"}  # LibRaw 0.21's
    left_out = set() if _native.libraw_version_number() >= 0x1500 else newer
    assert set(COLOUR_SPACES) - set(offered) == left_out


def test_an_option_without_its_extra_names_both_ways_to_get_it():
    said = options.needs_extra("--parquet", "no_such_module_of_the_extra")
    assert said is not None and "pip install 'zub_libraw[cluster]'" in said
    assert "ZUB_EXTRAS=cluster bash scripts/setup.sh" in said
    assert options.needs_extra("--parquet", "json") is None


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


@pytest.mark.parametrize(
    "args",
    [
        ["develop", "{name}", "-o", "{out}.png"],
        ["preview", "{name}", "-o", "{out}.png"],
        ["thumbnail", "{name}", "--fallback", "-o", "{out}.png"],
    ],
    ids=lambda args: args[0],
)
def test_the_success_line_shows_names_escaped(capsys, tmp_path, args):
    name = chart(tmp_path / "in\x1b[31m.dng")
    out = tmp_path / "out\x1b]0;owned\x07"
    status, said, err = zub_raw(capsys, *(arg.format(name=name, out=out) for arg in args))
    assert (status, err) == (0, "") and said.startswith("wrote ") and said.count("\n") == 1
    assert "\x1b" not in said and "\x07" not in said
    assert "out\\x1b]0;owned\\x07.png" in said and "in\\x1b[31m.dng" in said


@pytest.mark.parametrize(
    "args", [["identify"], ["--version"], ["gallery", "--db", "c.sqlite", "-o", "site"]]
)
@pytest.mark.parametrize("switch", ["bogus", "off,bogus", "no-bubblewrap,no-selinux"])
def test_a_switch_the_toolkit_does_not_take_is_one_line_and_exit_2(
    capsys, monkeypatch, tmp_path, args, switch
):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(sandbox.SWITCH, switch)
    status, out, err = zub_raw(capsys, *args)
    command = "--version" if args == ["--version"] else args[0]
    assert (status, out, os.listdir()) == (2, "", []) and err.count("\n") == 1, err
    assert err.startswith(f"zub-raw {command}: {sandbox.SWITCH}: unknown ")
    assert err.endswith("; it takes off, no-bubblewrap, no-landlock\n")


def test_a_bad_switch_is_a_toolkit_error_of_the_library(monkeypatch):
    import zub_libraw_tools

    monkeypatch.setenv(sandbox.SWITCH, "no-selinux")
    with pytest.raises(zub_libraw_tools.BadEnvironment) as refused:
        zub_libraw_tools.read("any.dng")
    assert isinstance(refused.value, zub_libraw_tools.ToolkitError)
    assert str(refused.value).startswith(f"{sandbox.SWITCH}: unknown no-selinux;")
