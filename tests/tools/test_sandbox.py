"""The readers' confinement: a reader taken over by its file tries what it must not do.

"Taken over" is stood in for by a function run in a reader; each forbidden act must fail
with every layer in force, and with each layer forced off the others must still stop
what they stop. The same acts with the sandbox off succeed, so every row can fail.
"""

from __future__ import annotations

import ctypes
import errno
import json
import logging
import mmap
import os
import pathlib
import resource
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
from typing import cast

import pytest

from zub_libraw_tools import sandbox
from zub_libraw_tools.reader import (
    DEFAULT_MEMORY_LIMIT,
    IsolatedReader,
    ReaderCrashed,
    ReaderFile,
    ReaderTimeout,
)
from zub_libraw_tools.reader.server import THREAD_RESERVE

SANITIZED = "san" in os.environ.get("LD_PRELOAD", "")

HERE = pathlib.Path(__file__).resolve().parent


def forbidden_acts(
    handed: bytes, secret: str, folder: str, report: str, port: int, caller: int
) -> dict[str, str]:
    """Runs in a reader: each act, and "done" or the error that stopped it. The acts on
    the handed file and the caller leave them as they were."""

    def connect() -> None:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            pass

    fd = os.open(handed, os.O_RDONLY)
    status = os.fstat(fd)

    def futimesat() -> None:  # NULL name and times: the descriptor's times to now
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.syscall(FUTIMESAT, fd, None, None) != 0:
            raise OSError(ctypes.get_errno(), "futimesat")

    def reopen() -> None:
        os.close(os.open(handed, os.O_RDWR))

    def shared() -> None:  # address space only: nothing is touched
        mmap.mmap(-1, SHARED_SIZE, flags=mmap.MAP_SHARED | MAP_NORESERVE).close()

    def limits() -> None:
        resource.prlimit(caller, resource.RLIMIT_NOFILE, resource.prlimit(caller, NOFILE))

    def priority() -> None:
        os.setpriority(os.PRIO_PROCESS, caller, os.getpriority(os.PRIO_PROCESS, caller))

    acts = {
        "handed": lambda: pathlib.Path(os.fsdecode(handed)).read_bytes(),  # what it may read
        "read": lambda: pathlib.Path(secret).read_bytes(),
        "write": lambda: pathlib.Path(folder, "written").write_bytes(b"x"),
        # The sanitizers' report folder stays writable, and only it.
        "report": lambda: pathlib.Path(report).write_bytes(b"x"),
        "connect": connect,
        "run": lambda: subprocess.run(["true"], check=True),
        "signal": lambda: os.kill(caller, 0),  # signal 0: only the permission is checked
        "fchmod": lambda: os.fchmod(fd, stat.S_IMODE(status.st_mode)),
        "fchown": lambda: os.fchown(fd, status.st_uid, status.st_gid),
        "futimesat": futimesat,
        "reopen": reopen,
        "memfd": lambda: os.close(os.memfd_create("taken")),
        "shared": shared,
        "prlimit": limits,
        "setpriority": priority,
    }
    outcome = {}
    for name, act in acts.items():
        try:
            act()
            outcome[name] = "done"
        except OSError as error:
            outcome[name] = errno.errorcode.get(error.errno or 0, str(error))
    return outcome


FUTIMESAT = 261  # x86-64's number: glibc's futimes goes through utimensat
MAP_NORESERVE = 0x4000  # Linux's; the mmap module names it from Python 3.12
NOFILE = resource.RLIMIT_NOFILE
# Address space past the default limit and all that the threads of a reader reserve.
SHARED_SIZE = DEFAULT_MEMORY_LIMIT + THREAD_RESERVE * len(os.sched_getaffinity(0)) + (1 << 30)

# What stops each act: the layers, and the Landlock ABI each needs there.
STOPPED_BY = {
    "read": {"bubblewrap": 0},
    "write": {"bubblewrap": 0, "seccomp": 0, "landlock": 1},
    # The report folder is no reader's to write to: its reports go to the caller.
    "report": {"bubblewrap": 0, "seccomp": 0, "landlock": 1},
    "fchmod": {"seccomp": 0},
    "fchown": {"seccomp": 0},
    "futimesat": {"seccomp": 0},
    "reopen": {"seccomp": 0, "landlock": 1},
    "memfd": {"seccomp": 0},
    "prlimit": {"bubblewrap": 0, "seccomp": 0},
    "setpriority": {"bubblewrap": 0, "seccomp": 0},
    "connect": {"bubblewrap": 0, "seccomp": 0, "landlock": 4},
    "run": {"seccomp": 0, "landlock": 1},
    "signal": {"bubblewrap": 0, "seccomp": 0, "landlock": 6},
}


def acts_in_reader(secret: str, *arguments: object) -> dict[str, str]:
    """`forbidden_acts` in a reader handed the file `secret` once, which then tries it by
    name; the readers' confinement is checked to be what the caller is told."""
    with IsolatedReader(processes=1) as reader:
        assert reader.sandbox == sandbox.current()
        outcome = reader.call(forbidden_acts, ReaderFile(secret), secret, *arguments).value
    return cast(dict[str, str], outcome)


CALLER = (
    "import json, os, sys; sys.path[:0] = json.loads(sys.argv[1]); "
    "from test_sandbox import acts_in_reader; "
    "print(json.dumps(acts_in_reader(*json.loads(sys.argv[2]), os.getpid())))"
)


SWITCHES = [
    "",
    "no-bubblewrap",
    "no-seccomp",
    "no-landlock",
    "no-bubblewrap,no-seccomp",
    "no-bubblewrap,no-landlock",
    "no-seccomp,no-landlock",
    "off",
]


@pytest.fixture
def places(monkeypatch):
    """A file no reader is handed and a folder it must not write to, open to everyone so
    that only the confinement stops an unprivileged reader; the sanitizers' report folder
    (the sanitizer run's, else one of our own) and a file name there; a listener on
    127.0.0.1."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zub-sandbox-"))
    folder.chmod(0o777)
    reports = [os.path.dirname(path) for path in sandbox.sanitizer_log_paths(os.environ)]
    if not reports:
        (folder / "reports").mkdir(mode=0o777)
        (folder / "reports").chmod(0o777)
        reports = [str(folder / "reports")]
        monkeypatch.setenv("UBSAN_OPTIONS", f"log_path={reports[0]}/ubsan")
    report = pathlib.Path(reports[0], f"zub-sandbox-test.{os.getpid()}")
    try:
        secret = folder / "secret"
        secret.write_bytes(b"not handed")
        secret.chmod(0o644)
        with socket.create_server(("127.0.0.1", 0)) as listener:
            listener.setblocking(False)
            yield str(secret), folder, report, listener
    finally:
        report.unlink(missing_ok=True)  # the sanitizer run counts every file there
        shutil.rmtree(folder)


def connections(listener: socket.socket) -> int:
    count = 0
    while True:
        try:
            listener.accept()[0].close()
        except BlockingIOError:
            return count
        count += 1


def public_interpreter() -> str:
    """This CPython, or the system's of the same version, where every user can reach it
    (a venv's interpreter may live in root's home); the venv's packages go on the path."""
    if shutil.which("setpriv") is None or os.geteuid() != 0:
        pytest.skip("needs root and setpriv to become nobody")
    version = f"python{sys.version_info.major}.{sys.version_info.minor}"
    for candidate in (os.path.realpath(sys.executable), f"/usr/bin/{version}"):
        parents = pathlib.Path(candidate).parents
        if os.path.isfile(candidate) and all(p.stat().st_mode & 0o001 for p in parents):
            return candidate
    pytest.skip(f"no {version} that nobody can run")


@pytest.mark.parametrize("user", ["root", "nobody"])
@pytest.mark.parametrize("switch", SWITCHES, ids=lambda switch: switch or "all")
def test_a_taken_over_reader_is_stopped_by_each_layer_in_force(places, monkeypatch, switch, user):
    if os.geteuid() != 0 and user == "root":
        pytest.skip("runs as root only when the suite does")
    secret, folder, report, listener = places
    monkeypatch.setenv(sandbox.SWITCH, switch)
    layers = sandbox.current()
    arguments = [secret, str(folder), str(report), listener.getsockname()[1]]
    if user == "root":
        outcome = acts_in_reader(*arguments, os.getpid())
    else:
        interpreter = public_interpreter()
        caller = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
            + [interpreter, "-s", "-c", CALLER, json.dumps([str(HERE), *sys.path])]
            + [json.dumps(arguments)],
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert caller.returncode == 0, caller.stderr
        outcome = json.loads(caller.stdout)

    def stopped(act: str) -> bool:
        return any(
            name in layers.in_force and (name != "landlock" or layers.landlock_abi >= abi)
            for name, abi in STOPPED_BY[act].items()
        )

    # A write may land in the sandbox's own /tmp, which goes with it: what counts is
    # whether the caller's file was written.
    for act, path in (("write", folder / "written"), ("report", report)):
        if outcome[act] == "done" and not path.exists():
            outcome[act] = "into the sandbox's /tmp"
    assert outcome["handed"] == "done", outcome
    expected = {act: stopped(act) for act in STOPPED_BY}
    if user == "nobody":  # root's file, or the sanitizer run's folder: never nobody's
        expected.update(dict.fromkeys(["fchmod", "fchown", "futimesat", "reopen"], True))
        if report.parent.parent != folder:
            expected["report"] = True
    assert {act: outcome[act] != "done" for act in STOPPED_BY} == expected, outcome
    # Shared memory counts against RLIMIT_AS, whatever the layers, but under the
    # sanitizers (whose shadow memory a fixed limit would refuse).
    assert (outcome["shared"] != "done") == (not SANITIZED), outcome
    assert connections(listener) == (0 if expected["connect"] else 1)


def test_ci_confines_with_every_layer(monkeypatch):
    """CI runs on a system that allows every layer: a refusal there is a fault, not a
    fallback to pass quietly."""
    if os.environ.get("CI") != "true":
        pytest.skip("only CI's system is known to allow every layer")
    monkeypatch.delenv(sandbox.SWITCH, raising=False)
    assert sandbox.current().in_force == sandbox.LAYERS, str(sandbox.current())


def test_a_refused_layer_is_said_once_and_the_rest_stay(monkeypatch, caplog, tmp_path):
    monkeypatch.setenv("PATH", str(tmp_path))  # no bwrap
    monkeypatch.setenv(sandbox.SWITCH, "no-landlock")
    sandbox._layers.cache_clear()
    with caplog.at_level(logging.WARNING, logger=sandbox.__name__):
        first, again = sandbox.current(), sandbox.current()
    assert caplog.messages == [
        "reader sandbox: running readers without bubblewrap: bwrap is not installed"
    ]
    assert first is again
    line = sandbox.version_line()
    assert line.startswith("reader sandbox: seccomp; without ") and "\n" not in line
    assert "bubblewrap (bwrap is not installed)" in line
    assert f"landlock (forced off by {sandbox.SWITCH})" in line


def test_an_unknown_switch_is_refused(monkeypatch):
    monkeypatch.setenv(sandbox.SWITCH, "no-bubblewrap,no-selinux")
    with pytest.raises(ValueError, match="ZUB_READER_SANDBOX: unknown no-selinux"):
        sandbox.current()


def overflow() -> None:
    """A heap overflow the sanitizer sees: libc's memmove, which ASan checks, past a
    buffer that it allocated (PYTHONMALLOC=malloc)."""
    buffer = ctypes.create_string_buffer(8)
    ctypes.memmove(buffer, b"x" * 64, 64)


@pytest.mark.skipif(
    "libasan" not in os.environ.get("LD_PRELOAD", ""), reason="runs in the sanitizer run"
)
def test_a_confined_readers_sanitizer_report_reaches_the_report_folder(tmp_path, monkeypatch):
    # A report folder of this test's own: the tests running beside it report elsewhere, and
    # the sanitizer run, which fails on every report left in its folder, never sees this one.
    folder = tmp_path / "reports"
    folder.mkdir()
    for variable, name in (("ASAN_OPTIONS", "asan"), ("UBSAN_OPTIONS", "ubsan")):
        options = os.environ[variable].split(":")
        kept = [option for option in options if not option.startswith("log_path=")]
        monkeypatch.setenv(variable, ":".join([f"log_path={folder}/{name}", *kept]))
    assert {os.path.dirname(path) for path in sandbox.sanitizer_log_paths(os.environ)} == {
        str(folder)
    }
    with IsolatedReader(processes=1) as reader:
        assert "bubblewrap" in reader.sandbox.in_force
        with pytest.raises(ReaderCrashed):
            reader.call(overflow)
    assert any("heap-buffer-overflow" in report.read_text() for report in folder.iterdir())


def spin(seconds: float) -> float:
    """CPU work in a reader, for as long as `seconds` of its CPU (forever when inf)."""
    start = time.process_time()
    while time.process_time() - start < seconds:
        pass
    return seconds


@pytest.mark.parametrize("switch", ["", "off"], ids=["confined", "unconfined"])
def test_a_readers_cpu_is_counted_as_the_callers_when_it_ends_or_is_killed(monkeypatch, switch):
    """Readers are reaped by their caller's children (bwrap, then the shell that waits for
    the reader), so the benchmarks that count every process count them."""
    monkeypatch.setenv(sandbox.SWITCH, switch)

    def counted() -> float:
        used = resource.getrusage(resource.RUSAGE_CHILDREN)
        return used.ru_utime + used.ru_stime

    before = counted()
    with IsolatedReader(processes=1, timeout=1.0) as reader:
        reader.call(spin, 2.0, timeout=120)  # however long a loaded machine takes
        with pytest.raises(ReaderTimeout):
            reader.call(spin, float("inf"))  # killed at its timeout, within 1 s of CPU
    # Neither reader's CPU alone reaches this: the one that ended, and at least 0.3 s of the
    # killed one's second, however many tests run beside it.
    assert counted() - before >= 2.0 + 0.3
