"""Ordinary uses of the reader that must end, and the commands' shared reader options:
each test is a way the reader once failed. (What a taken-over reader can send, and the
pool's faults, are test_reader_wire.py's.)"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from zub_libraw_tools import cli
from zub_libraw_tools.codes import IO_ERROR
from zub_libraw_tools.libraw_calls import LibRawFailure
from zub_libraw_tools.reader import IsolatedReader


def run_python(code: str, *args: str, timeout: float = 60, cwd=None) -> subprocess.CompletedProcess:
    """`code` in a fresh interpreter that finds the tests' helpers; a hang fails the test."""
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    return subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code), *args],
        env=environment,
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=cwd,
    )


def test_identify_into_a_closed_pipe_ends(dng16):
    command = f"{sys.executable} -m zub_libraw_tools identify {' '.join([str(dng16[0])] * 200)}"
    result = subprocess.run(
        ["bash", "-c", f"{command} | head -1"], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0 and result.stdout.strip()


@pytest.mark.parametrize(
    "made, reason", [("folder", "Is a directory"), ("fifo", "not a regular file")]
)
def test_what_is_no_regular_file_is_never_handed(tmp_path, made, reason):
    name = tmp_path / made
    name.mkdir() if made == "folder" else os.mkfifo(name)  # a FIFO's open must not block
    with IsolatedReader(processes=1, timeout=20) as reader:
        with pytest.raises(LibRawFailure) as failed:
            reader.read(name)
    assert (failed.value.code, failed.value.reason, failed.value.file) == (
        IO_ERROR,
        reason,
        str(name),
    )


# Every subcommand: the shared --timeout and a reader that cannot start.

SUBCOMMANDS = ["identify", "preview", "develop", "thumbnail", "catalogue"]


def arguments(command: str, path, tmp_path) -> list[str]:
    if command == "catalogue":
        return [command, "--db", str(tmp_path / "c.sqlite"), str(path)]
    if command in ("preview", "develop", "thumbnail"):
        suffix = ".jpg" if command == "thumbnail" else ".png"
        return [command, str(path), "-o", str(tmp_path / f"out{suffix}")]
    return [command, str(path)]


@pytest.mark.parametrize("command", SUBCOMMANDS)
@pytest.mark.parametrize("value", ["nan", "0", "-1", "soon", "inf", "1e400"])
def test_bad_timeouts_are_usage_errors(command, value, tmp_path, dng16, capsys):
    with pytest.raises(SystemExit) as exited:
        cli.main([*arguments(command, dng16[0], tmp_path), "--timeout", value])
    assert exited.value.code == 2
    assert "--timeout" in capsys.readouterr().err


@pytest.mark.parametrize("command", ["identify", "catalogue"])
@pytest.mark.parametrize("value", ["none", "1e10", "0.5e3"])
def test_long_and_no_timeouts_read(command, value, tmp_path, dng16, capsys):
    assert cli.main([*arguments(command, dng16[0], tmp_path), "--timeout", value]) == 0


@pytest.mark.parametrize("command", SUBCOMMANDS)
def test_a_reader_that_cannot_start_is_one_line(command, tmp_path, dng16):
    code = """
        import sys
        from zub_libraw_tools import cli
        from zub_libraw_tools.reader import program
        program.reader_program = lambda: "/nowhere/zub-reader"
        sys.exit(cli.main(sys.argv[1:]))
    """
    result = run_python(code, *arguments(command, dng16[0], tmp_path))
    lines = result.stderr.splitlines()
    assert result.returncode == 1, result.stderr
    assert len(lines) == 1 and "/nowhere/zub-reader" in lines[0] and "could not start" in lines[0]
