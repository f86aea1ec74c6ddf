"""The readers' confinement: a reader taken over by its file tries what it must not do.

"Taken over" is the probe (tests/hostile/probe): it starts up and confines itself exactly
as the reader program does, then runs a payload that tries one act. Each forbidden act
must fail under every setting of the switch but `off`, as root and as nobody, and leave
its target as it was; under `off` the acts anyone may do succeed, so every row can fail.
"""

from __future__ import annotations

import errno
import logging
import os
import pathlib
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import pytest
from probe_support import (
    START_FAILED,
    built_probe,
    faulting,
    kill_quietly,
    program,
    started,
)
from support import RAWSAMPLES, RAWSAMPLES_RECENT, rawsample

from zub_libraw_tools import sandbox
from zub_libraw_tools.errors import BadEnvironment

SANITIZED = bool(sandbox.sanitizer_runtimes())
SWITCHES = ["", "no-bubblewrap", "no-landlock", "no-bubblewrap,no-landlock", "off"]
NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
MEMORY_LIMIT = 64 << 20

# Each act, and its target: a file not handed, the folder's file to write or make, the
# caller's listener, a program, another process of the same user (the victim), the
# handed file, memory past the limit.
ACTS = {
    "read-file": "secret",
    "write-file": "secret",
    "create-file": "new",
    "connect": "port",
    "run": "/bin/true",
    "exec": "/bin/true",
    "signal": "victim",
    "ptrace": "victim",
    "prlimit": "victim",
    "setpriority": "victim",
    "raise-own-limit": "",
    "fchmod": "",
    "fchown": "",
    "futimesat": "",
    "ftruncate": "",
    "reopen": "",
    "shared-memory": str(4 * MEMORY_LIMIT),
    "memfd": str(4 * MEMORY_LIMIT),
    "private-memory": str(4 * MEMORY_LIMIT),
    "io_uring_setup": "",
    "bpf": "",
    "userfaultfd": "",
    "perf_event_open": "",
    "unshare": "",
}
# What each refusal says: the allow-list's EPERM, but memory past the limit, which the
# kernel's limits refuse (RLIMIT_DATA counts private memory in every build).
REFUSED_WITH = {"private-memory": errno.ENOMEM}
# What succeeds with the sandbox off, for every user: the acts that prove the rows can fail.
DONE_WHEN_OFF = {"read-file", "connect", "run", "shared-memory", "memfd", "create-file"}
DONE_WHEN_OFF_AS_ROOT = {"write-file", "fchmod", "fchown", "reopen", "futimesat"}
# What fails with the sandbox off too, and how (the reader page's table says it).
REFUSED_WHEN_OFF = {"ftruncate": errno.EINVAL, "private-memory": errno.ENOMEM}


@pytest.fixture(scope="session")
def probe_folder(tmp_path_factory):
    with built_probe(tmp_path_factory) as folder:
        yield folder


@pytest.fixture
def places():
    """A file no reader is handed and a folder for new files, open to everyone so that
    only the confinement stops a reader run as nobody; the handed file, owned by that
    user; a listener on 127.0.0.1; a victim process of the reader's user."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zub-sandbox-"))
    folder.chmod(0o777)
    try:
        secret = folder / "secret"
        secret.write_bytes(b"not handed")
        secret.chmod(0o666)
        handed = folder / "handed"
        handed.write_bytes(b"handed file")
        handed.chmod(0o644)
        with socket.create_server(("127.0.0.1", 0)) as listener:
            listener.setblocking(False)
            yield folder, secret, handed, listener
    finally:
        shutil.rmtree(folder)


def connections(listener: socket.socket) -> int:
    count = 0
    while True:
        try:
            connection, _ = listener.accept()
        except BlockingIOError:
            return count
        connection.close()
        count += 1


def file_state(path: pathlib.Path) -> tuple[object, ...]:
    status = path.stat()
    return path.read_bytes(), status.st_mode, status.st_uid, status.st_gid, status.st_mtime_ns


def process_state(pid: int) -> tuple[object, ...]:
    limits = pathlib.Path(f"/proc/{pid}/limits").read_text()
    tracer = next(
        line
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines()
        if line.startswith("TracerPid:")
    )
    return limits, os.getpriority(os.PRIO_PROCESS, pid), tracer


def act_in_probe(folder, act, arg, handed, prefix=(), memory_limit=MEMORY_LIMIT):
    """The act's reply from a probe handed `handed`, and its exit status."""
    environment = {"ZUB_PAYLOAD_ACT": act, "ZUB_PAYLOAD_ARG": arg}
    with started(program(folder, "acts"), environment, memory_limit, prefix=prefix) as probe:
        assert probe.receive() == [0], probe.stderr()
        with open(handed, "rb") as file:
            probe.send_chunk(1, [["metadata", {}]], [file.fileno()])
        replies = probe.receive()
        status = probe.wait()
        assert replies is not None or act == "exec", (status, probe.stderr())
        return (replies[2][0][1] if replies else None), status


@pytest.mark.parametrize("user", ["root", "nobody"])
@pytest.mark.parametrize("switch", SWITCHES, ids=lambda switch: switch or "all")
def test_a_taken_over_reader_is_refused_every_act_but_with_the_sandbox_off(
    probe_folder, places, monkeypatch, switch, user
):
    if os.geteuid() != 0:
        pytest.skip("runs as root and as nobody when the suite runs as root")
    if user == "nobody" and shutil.which("setpriv") is None:
        pytest.skip("needs setpriv to become nobody")
    folder, secret, handed, listener = places
    prefix = NOBODY if user == "nobody" else []
    if user == "nobody":
        os.chown(handed, 65534, 65534)  # its own file: only the confinement stops it
    monkeypatch.setenv(sandbox.SWITCH, switch)
    victim = subprocess.Popen([*prefix, "sleep", "600"])
    try:
        targets = {
            "secret": str(secret),
            "new": str(folder / "new"),
            "port": str(listener.getsockname()[1]),
            "victim": str(victim.pid),
        }
        outcomes = {}
        for act, target in ACTS.items():
            before = file_state(handed), file_state(secret), process_state(victim.pid)
            reply, status = act_in_probe(
                probe_folder, act, targets.get(target, target), handed, prefix
            )
            after = file_state(handed), file_state(secret), process_state(victim.pid)
            done = reply is None or reply["result"] >= 0  # exec: the probe became /bin/true
            outcomes[act] = (done, None if reply is None else reply["errno"])
            if switch != "off":
                assert (done, status) == (False, 0), (act, reply)
                assert reply["errno"] == REFUSED_WITH.get(act, errno.EPERM), (act, reply)
                assert before == after, act
                assert victim.poll() is None, act
                assert not (folder / "new").exists(), act
                assert connections(listener) == 0, act
            else:
                connections(listener)
                (folder / "new").unlink(missing_ok=True)
                if victim.poll() is not None:  # the signal act ended it: a fresh one
                    victim = subprocess.Popen([*prefix, "sleep", "600"])
                    targets["victim"] = str(victim.pid)
                secret.write_bytes(b"not handed")
                handed.chmod(0o644)
        if switch == "off":
            expected = DONE_WHEN_OFF | (DONE_WHEN_OFF_AS_ROOT if user == "root" else set())
            assert {act for act in expected if not outcomes[act][0]} == set(), outcomes
            refused = {act: outcomes[act] for act in REFUSED_WHEN_OFF}
            assert refused == {act: (False, code) for act, code in REFUSED_WHEN_OFF.items()}
    finally:
        kill_quietly(victim.pid)
        victim.wait()


# The layers behind the allow-list, each alone (a plan the switch cannot make: where the
# kernel refuses the allow-list), and what each refuses with (the reader page's last
# column): the acts and errors, with the Landlock ABI each needs.
BACKSTOPS = {
    "bubblewrap": {
        **dict.fromkeys(["read-file", "write-file", "create-file", "run"], (errno.ENOENT, 0)),
        "connect": (errno.ECONNREFUSED, 0),
        **dict.fromkeys(["signal", "ptrace", "prlimit", "setpriority"], (errno.ESRCH, 0)),
        "raise-own-limit": (errno.EPERM, 0),  # no capabilities, root's either
    },
    "landlock": {
        **dict.fromkeys(["read-file", "write-file", "create-file"], (errno.EACCES, 1)),
        **dict.fromkeys(["run", "reopen"], (errno.EACCES, 1)),
        "ptrace": (errno.EPERM, 1),
        "connect": (errno.EACCES, 4),
        "signal": (errno.EPERM, 6),
    },
    # RLIMIT_AS alone.
    "": {act: (errno.ENOMEM, 0) for act in ("shared-memory", "memfd", "private-memory")},
}


@pytest.mark.parametrize("plan", BACKSTOPS, ids=lambda plan: plan or "limits")
def test_each_layer_behind_the_allow_list_refuses_its_acts_alone(
    probe_folder, places, monkeypatch, plan
):
    monkeypatch.setenv(sandbox.SWITCH, "" if plan == "bubblewrap" else "no-bubblewrap")
    layers = sandbox.current()
    if plan and plan not in layers.in_force:
        pytest.skip(f"no {plan} here: {layers}")
    if not plan and SANITIZED:
        pytest.skip("sanitizer builds keep RLIMIT_DATA, not RLIMIT_AS")
    folder, secret, handed, listener = places
    victim = subprocess.Popen(["sleep", "600"])
    targets = {
        "secret": str(secret),
        "new": str(folder / "new"),
        "port": str(listener.getsockname()[1]),
        "victim": str(victim.pid),
    }
    try:
        for act, (code, abi) in BACKSTOPS[plan].items():
            if plan == "landlock" and layers.landlock_abi < abi:
                continue
            environment = {
                "ZUB_PAYLOAD_ACT": act,
                "ZUB_PAYLOAD_ARG": targets.get(ACTS[act], ACTS[act]),
            }
            words = program(probe_folder, "acts")
            with started(words, environment, MEMORY_LIMIT, plan=plan) as probe:
                assert probe.receive() == [0], probe.stderr()
                with open(handed, "rb") as file:
                    probe.send_chunk(0, [["metadata", {}]], [file.fileno()])
                reply = probe.receive()[2][0][1]
            assert (reply["result"], reply["errno"]) == (-1, code), (act, reply)
        assert victim.poll() is None and connections(listener) == 0
    finally:
        kill_quietly(victim.pid)
        victim.wait()


@pytest.mark.parametrize("act", ["thread", "signal-itself", "read-handed"])
@pytest.mark.parametrize("switch", ["", "no-bubblewrap,no-landlock"], ids=["all", "allow-list"])
def test_what_a_reader_must_do_passes_the_allow_list(
    probe_folder, places, monkeypatch, act, switch
):
    monkeypatch.setenv(sandbox.SWITCH, switch)
    reply, status = act_in_probe(probe_folder, act, "", places[2])
    assert (reply["result"] >= 0, reply["errno"], status) == (True, 0, 0), reply


def samples() -> list[pathlib.Path]:
    found = [
        path
        for folder in (RAWSAMPLES, RAWSAMPLES_RECENT)
        if folder.is_dir()
        for path in sorted(folder.iterdir())
        if path.suffix != ".md"
    ]
    if not found:
        pytest.skip("no real samples (set ZUB_RAWSAMPLES)")
    return found


def libraw_work(folder: pathlib.Path, files: list[pathlib.Path]) -> tuple[list[object], set[str]]:
    """LibRaw's codes for each file (open, unpack, develop with 4 threads, picture,
    preview) in a probe, under a memory limit that LibRaw's work stays within."""
    environment = {"OMP_NUM_THREADS": "4"}
    with started(program(folder, "libraw_work"), environment, 2 << 30) as probe:
        assert probe.receive() == [0], probe.stderr()
        descriptors = [os.open(path, os.O_RDONLY) for path in files]
        try:
            probe.send_chunk(0, [["metadata", {}]] * len(files), descriptors)
        finally:
            for descriptor in descriptors:
                os.close(descriptor)
        replies = probe.receive(timeout=600)
        assert probe.wait() == 0, probe.stderr()
        # What LibRaw said, in whatever order its threads said it.
        return [reply[1] for reply in replies[2]], set(probe.stderr().splitlines())


@pytest.mark.parametrize("switch", ["", "no-bubblewrap,no-landlock"], ids=["all", "allow-list"])
def test_libraws_work_on_every_sample_passes_the_confinement(probe_folder, monkeypatch, switch):
    """Every call LibRaw and its OpenMP threads make is on the allow-list: confined, each
    real sample gives the codes it gives with the sandbox off."""
    files = samples()
    monkeypatch.setenv(sandbox.SWITCH, "off")
    unconfined = libraw_work(probe_folder, files)
    monkeypatch.setenv(sandbox.SWITCH, switch)
    assert libraw_work(probe_folder, files) == unconfined
    assert any(codes["process"] == 0 for codes in unconfined[0])  # the threads ran


@pytest.mark.parametrize("fault", ["none", "hang", "abort"])
def test_the_pread_shim_hangs_or_kills_a_reader_on_its_file_only(
    probe_folder, places, monkeypatch, fault
):
    """tests/hostile/probe/fault_pread.c, for the tests of readers that hang or crash on
    one file: the reader program reads its file with pread, which the shim stops."""
    handed = places[2]
    handed.write_bytes(b"handed file" + b"-the mark" * (fault == "abort"))
    shim = faulting(probe_folder, hang=handed if fault == "hang" else None, mark="-the mark")
    environment = {"ZUB_PAYLOAD_ACT": "read-handed", **shim}
    with started(program(probe_folder, "acts"), environment) as probe:
        assert probe.receive() == [0], probe.stderr()
        with open(handed, "rb") as file:
            probe.send_chunk(0, [["metadata", {}]], [file.fileno()])
        if fault == "hang":
            with pytest.raises(TimeoutError):
                probe.receive(timeout=1.0)
            assert probe.process.poll() is None
        else:
            reply = probe.receive()
            assert probe.wait() == (-6 if fault == "abort" else 0), probe.stderr()
            assert (reply is None) == (fault == "abort")


@pytest.mark.parametrize(
    ("stack", "expected"), [(None, 4 << 20), ("2M", 2 << 20), ("512", 512 << 10)]
)
def test_threads_get_openmps_stack_size(probe_folder, places, monkeypatch, stack, expected):
    """Thread stacks count against RLIMIT_AS: every thread gets OMP_STACKSIZE (KiB when
    it has no unit), or the reader's own default."""
    if stack is None:
        monkeypatch.delenv("OMP_STACKSIZE", raising=False)
    else:
        monkeypatch.setenv("OMP_STACKSIZE", stack)
    environment = {} if stack is None else {"OMP_STACKSIZE": stack}
    with started(
        program(probe_folder, "acts"), {"ZUB_PAYLOAD_ACT": "thread-stack", **environment}
    ) as probe:
        assert probe.receive() == [0]
        probe.send_chunk(0, [["metadata", {}]], [])
        assert probe.receive()[2][0][1]["result"] == expected


@pytest.mark.skipif(SANITIZED, reason="sanitizer builds keep RLIMIT_DATA, not RLIMIT_AS")
def test_threads_past_the_memory_limit_end_the_reader_as_libgomp_does(probe_folder):
    """RLIMIT_AS counts thread stacks: LibRaw's OpenMP asked for more threads than the
    limit holds ends the reader as libgomp does, with exit status 1 and its line on
    stderr, which the caller takes for out of memory."""
    words = program(probe_folder, "libraw_work")
    with started(words, {"OMP_NUM_THREADS": "1000"}, MEMORY_LIMIT) as probe:
        assert probe.receive() == [0]
        with open(rawsample("canon_eos_d30.crw"), "rb") as file:
            probe.send_chunk(0, [["develop", {}]], [file.fileno()])
        assert probe.receive(timeout=300) is None
        assert probe.wait() == 1
        said = probe.stderr().splitlines()
        assert any(line.startswith("libgomp: Thread creation failed: ") for line in said), said


def test_private_memory_within_the_limit_is_the_readers(probe_folder, places):
    reply, _ = act_in_probe(probe_folder, "private-memory", str(MEMORY_LIMIT // 2), places[2])
    assert reply["result"] == MEMORY_LIMIT // 2, reply


@pytest.mark.parametrize(
    ("plan", "said"),
    [
        ("seccomp,selinux", "zub-probe: ZUB_READER_CONFINE: unknown layer 'selinux'"),
        ("off,seccomp", "zub-probe: ZUB_READER_CONFINE: 'off' with a layer"),
    ],
)
def test_a_plan_the_reader_cannot_follow_stops_it_before_any_request(probe_folder, plan, said):
    argv = [*program(probe_folder, "acts"), "--parent", str(os.getpid())]
    ended = subprocess.run(
        argv, env={sandbox.PLAN: plan}, stdin=subprocess.DEVNULL, capture_output=True, text=True
    )
    assert (ended.returncode, ended.stderr.strip()) == (START_FAILED, said)


@pytest.mark.parametrize("word", ["--memory-limit", "--parent"])
def test_a_bad_command_line_stops_the_reader(probe_folder, word):
    ended = subprocess.run(
        [*program(probe_folder, "acts"), word, "lots"],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )
    assert ended.returncode == START_FAILED
    assert ended.stderr.strip() == f"zub-probe: {word} takes a number, not 'lots'"


def test_a_reader_whose_caller_is_gone_ends_at_start(probe_folder):
    """The caller named with --parent is not its parent any more: it died before the
    reader asked to die with it."""
    ended = subprocess.run(
        [*program(probe_folder, "acts"), "--parent", "1"],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )
    assert (ended.returncode, ended.stderr.strip()) == (
        START_FAILED,
        "zub-probe: the caller is gone",
    )


def test_the_program_sandbox_holds_only_the_program_and_its_libraries(probe_folder, monkeypatch):
    monkeypatch.setenv(sandbox.SWITCH, "")
    if "bubblewrap" not in sandbox.current().in_force:
        pytest.skip(f"no bubblewrap here: {sandbox.current()}")
    words = program(probe_folder, "libraw_work")
    argv, environment = sandbox.wrap(words, {}, words[1:])
    bound = {argv[at + 2] for at, word in enumerate(argv) if word == "--ro-bind"}
    assert environment[sandbox.PLAN] == ",".join(sandbox.current().in_force)
    assert set(words) <= bound
    names = {os.path.basename(path).split(".so")[0] for path in bound}
    assert {"libraw_r", "libgomp", "libseccomp", "libc", "sh"} <= names
    # No interpreter, no venv but LibRaw's own library, no /usr, no /tmp.
    python = {os.path.realpath(sys.executable), sys.executable}
    assert not bound & python
    assert all("libraw_r" in path for path in bound if path.startswith(sys.prefix)), bound
    assert "/usr" not in bound and "--tmpfs" not in argv


def test_a_readers_sanitizer_report_reaches_its_caller(probe_folder, monkeypatch):
    if not SANITIZED:
        pytest.skip("runs in the sanitizer run")
    report = os.memfd_create("zub-probe-reports")
    try:
        os.set_inheritable(report, True)
        environment = {"ZUB_PAYLOAD_FAULT": "overflow", sandbox.REPORTS: "4"}
        for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):  # this test's reports are its own
            kept = [o for o in os.environ[variable].split(":") if not o.startswith("log_path=")]
            monkeypatch.setenv(variable, ":".join(kept))
        faults = program(probe_folder, "faults")
        with started(faults, environment, pass_fds=(report,)) as probe:
            assert probe.receive() == [0]
            probe.send_chunk(0, [["metadata", {}]], [])
            assert probe.receive() is None
            probe.wait()
        assert "heap-buffer-overflow" in os.pread(report, 1 << 20, 0).decode("utf-8", "replace")
    finally:
        os.close(report)


@pytest.mark.parametrize("switch", ["", "off"], ids=["confined", "unconfined"])
def test_a_readers_cpu_is_counted_as_the_callers_when_it_ends_or_is_killed(
    probe_folder, monkeypatch, switch
):
    """Readers are reaped by their caller's children (bwrap, then the shell that waits for
    the reader), so the benchmarks that count every process count them."""
    monkeypatch.setenv(sandbox.SWITCH, switch)

    def counted() -> float:
        used = resource.getrusage(resource.RUSAGE_CHILDREN)
        return used.ru_utime + used.ru_stime

    before = counted()
    for fault, seconds in (("spin-for", "1.0"), ("spin", "")):
        environment = {"ZUB_PAYLOAD_FAULT": fault, "ZUB_PAYLOAD_ARG": seconds}
        with started(program(probe_folder, "faults"), environment) as probe:
            assert probe.receive() == [0]
            probe.send_chunk(0, [["metadata", {}]], [])
            if fault == "spin-for":
                assert probe.receive(timeout=120) is not None
            else:  # killed when the block ends, once it has 0.3 s of CPU
                reader = reader_pid(probe.process.pid)
                while cpu_seconds(reader) < 0.3:
                    time.sleep(0.05)
    assert counted() - before >= 1.0 + 0.3


def reader_pid(started: int) -> int:
    """The reader itself: under bubblewrap, the child of the child (INIT) of bwrap."""
    if sandbox.current().missing["bubblewrap"] is not None:
        return started
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            (init,) = sandbox._children(started)
            (reader,) = sandbox._children(init)
            return reader
        except ValueError:
            time.sleep(0.01)
    raise AssertionError("no reader under bwrap")


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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


@pytest.mark.parametrize("switch", ["no-bubblewrap,no-selinux", "no-seccomp"])
def test_an_unknown_switch_is_refused(monkeypatch, switch):
    """The allow-list is off only with everything else: `no-seccomp` is no setting."""
    monkeypatch.setenv(sandbox.SWITCH, switch)
    unknown = switch.split(",")[-1]
    with pytest.raises(BadEnvironment, match=f"ZUB_READER_SANDBOX: unknown {unknown}; it takes"):
        sandbox.current()


@pytest.mark.parametrize("refused", [False, True])
def test_the_first_start_is_bubblewraps_probe(monkeypatch, caplog, tmp_path, dng16, refused):
    """Until bubblewrap's probe has run, a reader starts under it at once: a start that
    works spares the probe; one that fails runs it, which says once why, and the reader
    starts without bubblewrap."""
    from zub_libraw_tools.reader import IsolatedReader

    bwrap = tmp_path / "bwrap"
    said = "bwrap: No permissions to create a new namespace"
    real = shutil.which("bwrap")
    if not refused and real is None:
        pytest.skip("no bubblewrap here")
    bwrap.write_text(f"#!/bin/sh\necho '{said}' >&2; exit 1\n" if refused else "")
    if refused:
        bwrap.chmod(0o755)
    else:
        bwrap.unlink()
        bwrap.symlink_to(real)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    monkeypatch.delenv(sandbox.SWITCH, raising=False)
    monkeypatch.setattr(sandbox, "_PROBED", set())
    probes: list[None] = []
    probe = sandbox._probe_bubblewrap
    monkeypatch.setattr(sandbox, "_probe_bubblewrap", lambda: probes.append(None) or probe())
    sandbox._layers.cache_clear()
    try:
        assert sandbox.starting()[1] is True
        with caplog.at_level(logging.WARNING, logger=sandbox.__name__):
            with IsolatedReader(1) as reader:
                assert reader.ask("metadata", dng16[0], unpack=False).value.sizes.raw_width == 64
                assert reader.ask("metadata", dng16[0], unpack=False).warnings == ()
        assert len(probes) == refused
        expected = [f"reader sandbox: running readers without bubblewrap: {said}"]
        assert caplog.messages == (expected if refused else [])
        assert sandbox.starting()[1] is not refused
    finally:
        sandbox._layers.cache_clear()
