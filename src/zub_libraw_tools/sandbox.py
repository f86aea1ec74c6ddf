"""The confinement of reader processes: what a reader taken over by its file can still do.

The reader program confines itself (src/native/reader/confine.cpp) before its first
request; this module plans it and wraps it. Its layers, each from the kernel:

- **bubblewrap** starts the reader in namespaces of its own (`--unshare-all`): no network,
  no other process in sight, no capabilities, and a file system holding only the program,
  the shared libraries it loads (read-only), its own `/proc` and a minimal `/dev`;
- **the allow-list** (seccomp, through libseccomp in the program): only the system calls
  its serve loop, LibRaw and LibRaw's threads make, with their arguments checked where
  they matter; with it RLIMIT_AS bounds every mapping;
- **Landlock** takes away every right on files by name (no rule allows any), TCP connects
  and binds, and signals to processes outside the reader, as far as the kernel's ABI has
  them.

Where the system refuses a layer, readers run without it and one logged line says so;
`ZUB_READER_SANDBOX` forces fallbacks: `no-bubblewrap`, `no-landlock` (comma-separated),
or `off`, the only setting that turns the allow-list and RLIMIT_AS off too.
"""

from __future__ import annotations

import ctypes
import functools
import logging
import os
import shutil
import struct
import subprocess
import sys
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass

from zub_libraw_tools.errors import BadEnvironment

__all__ = [
    "SWITCH",
    "Layers",
    "check_switch",
    "current",
    "kill",
    "returncode",
    "version_line",
    "wrap",
]

#: The environment variable that forces layers off: `off`, or any of
#: `no-bubblewrap,no-landlock`, comma-separated.
SWITCH = "ZUB_READER_SANDBOX"
# What the caller planned for the reader, in the reader's environment: the layers in
# force, comma-separated, or `off`. The reader applies exactly that, and a layer it
# cannot apply stops it at start-up rather than leave it open.
PLAN = "ZUB_READER_CONFINE"
LAYERS = ("bubblewrap", "seccomp", "landlock")
# The layers a switch can force off: the allow-list goes only with `off`.
OPTIONAL = ("bubblewrap", "landlock")

log = logging.getLogger(__name__)

PR_GET_SECCOMP = 21

# Landlock's interface (linux/landlock.h): system calls with the same numbers on every
# architecture.
LANDLOCK_CREATE_RULESET = 444
LANDLOCK_CREATE_RULESET_VERSION = 1


_libc = ctypes.CDLL(None, use_errno=True)
_libc.syscall.restype = ctypes.c_long


def _syscall(number: int, *args: object) -> int:
    result = _libc.syscall(ctypes.c_long(number), *args)
    if result < 0:
        code = ctypes.get_errno()
        raise OSError(code, os.strerror(code))
    return int(result)


def landlock_abi() -> int:
    """The kernel's Landlock ABI version; OSError when it has none or it is off."""
    return _syscall(
        LANDLOCK_CREATE_RULESET, None, ctypes.c_size_t(0), LANDLOCK_CREATE_RULESET_VERSION
    )


@dataclass(frozen=True)
class Layers:
    """Which layers confine the readers, and why any is missing."""

    #: Layer name to None when in force, else why not ("forced off by ZUB_READER_SANDBOX").
    missing: Mapping[str, str | None]
    #: Landlock's ABI version in force (0 when Landlock is not).
    landlock_abi: int = 0

    @property
    def in_force(self) -> tuple[str, ...]:
        return tuple(name for name in LAYERS if self.missing[name] is None)

    def __str__(self) -> str:
        shown = [
            f"landlock (ABI {self.landlock_abi})" if name == "landlock" else name
            for name in self.in_force
        ]
        text = "reader sandbox: " + (", ".join(shown) or "none")
        off = [f"{name} ({why})" for name, why in self.missing.items() if why is not None]
        return text + ("; without " + ", ".join(off) if off else "")


def version_line() -> str:
    """The line `zub-raw --version` shows about the readers' confinement."""
    return str(current())


def current() -> Layers:
    """The layers readers started now get (found once per setting of the switch)."""
    return _layers(os.environ.get(SWITCH, ""))


def check_switch() -> None:
    """BadEnvironment unless the switch holds words it takes: checked before any work."""
    _forced(os.environ.get(SWITCH, ""))


def _forced(switch: str) -> set[str]:
    words = {word.strip() for word in switch.split(",") if word.strip()}
    known = {f"no-{name}": name for name in OPTIONAL}
    unknown = words - {"off", *known}
    if unknown:
        takes = ", ".join(["off", *known])
        raise BadEnvironment(f"{SWITCH}: unknown {', '.join(sorted(unknown))}; it takes {takes}")
    return set(LAYERS) if "off" in words else {known[word] for word in words}


def starting() -> tuple[Layers, bool]:
    """The layers a reader starting now gets, and whether its start is bubblewrap's
    probe: until the probe has run (`current`), bubblewrap, when installed, is taken to
    work, which the reader's own start then shows, sparing a start of bubblewrap's own.
    A start that fails so runs the probe (`current`), then starts again."""
    switch = os.environ.get(SWITCH, "")
    if switch in _PROBED or "bubblewrap" in _forced(switch) or shutil.which("bwrap") is None:
        return _layers(switch), False
    return _layers(switch, presume_bubblewrap=True), True


# The switches whose layers were found, bubblewrap's probe run.
_PROBED: set[str] = set()


@functools.cache
def _layers(switch: str, presume_bubblewrap: bool = False) -> Layers:
    forced = _forced(switch)
    missing: dict[str, str | None] = {}
    for name in LAYERS:
        if name in forced:
            missing[name] = f"forced off by {SWITCH}"
        elif name != "bubblewrap":
            missing[name] = _kernel_layer(name)[0]
        elif presume_bubblewrap:
            missing[name] = None
        else:
            missing[name] = _refusal(name, _probe_bubblewrap)
    if not presume_bubblewrap:
        _PROBED.add(switch)
    abi = _kernel_layer("landlock")[1] if missing["landlock"] is None else 0
    return Layers(missing, abi)


@functools.cache
def _kernel_layer(name: str) -> tuple[str | None, int]:
    """(why the kernel refuses seccomp or Landlock, or None; Landlock's ABI), found and
    said once."""
    abi = 0

    def probe() -> None:
        nonlocal abi
        if name == "seccomp":
            _probe_seccomp()
        else:
            abi = landlock_abi()

    return _refusal(name, probe), abi


def _refusal(name: str, probe: Callable[[], None]) -> str | None:
    """Why `probe` found layer `name` refused (said in the log), or None."""
    try:
        probe()
        return None
    except (ImportError, OSError, RuntimeError, subprocess.SubprocessError) as refused:
        reason = _reason(refused)
        log.warning("reader sandbox: running readers without %s: %s", name, reason)
        return reason


def _reason(error: Exception) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror.lower()
    return str(error) or type(error).__name__


def _probe_bubblewrap() -> None:
    """Starts INIT once in a sandbox as readers get it: a distribution's AppArmor or a
    container's seccomp profile refuses it only when it runs. (Not the interpreter,
    whose absence is not bubblewrap's to report.)"""
    if shutil.which("bwrap") is None:
        raise RuntimeError("bwrap is not installed")
    argv = [*_program_options((), {}), "--", *INIT, "true"]
    probe = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    if probe.returncode != 0:
        said = probe.stderr.decode("utf-8", "backslashreplace").strip().splitlines()
        raise RuntimeError(said[-1] if said else f"bwrap exited with {probe.returncode}")


def _probe_seccomp() -> None:
    if _libc.prctl(PR_GET_SECCOMP, 0, 0, 0, 0) < 0:
        raise OSError(ctypes.get_errno(), "the kernel has no seccomp filters")


# The caller's side: the reader's command line.


def sanitizer_log_paths(environ: Mapping[str, str]) -> list[str]:
    """Where the sanitizers' runtimes write their reports (log_path=DIR/name: the
    runtime adds `.PID`)."""
    paths = []
    for variable in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        for option in environ.get(variable, "").split(":"):
            key, _, value = option.partition("=")
            if key == "log_path" and value not in ("", "stderr", "stdout"):
                paths.append(os.path.abspath(value))
    return paths


#: The reader's environment variable naming the descriptor (a memory file of the
#: caller's) its sanitizer runtimes report to: a confined reader opens nothing to write.
REPORTS = "ZUB_READER_REPORTS"


def sanitizer_runtimes() -> list[str]:
    """The sanitizer runtimes this process has loaded (libasan, libubsan, ...)."""
    with open("/proc/self/maps") as maps:
        names = {line.split()[-1] for line in maps if line.count(" ") >= 5}
    return sorted(name for name in names if os.path.basename(name).startswith(SANITIZERS))


SANITIZERS = ("libasan", "libubsan", "libtsan", "libclang_rt.")


def _visible(paths: Iterable[str]) -> list[str]:
    """Existing paths and what their symbolic links lead to, without those inside another."""
    found: set[str] = set()
    for path in paths:
        if path and os.path.exists(path):
            found.update({os.path.abspath(path), os.path.realpath(path)})
    kept: list[str] = []
    for path in sorted(found):
        if not any(path == p or path.startswith(p.rstrip("/") + "/") for p in kept):
            kept.append(path)
    return kept


def _bubblewrap_options(paths: Iterable[str], environ: Mapping[str, str] = {}) -> list[str]:
    """The Python reader's sandbox: the system's /usr, the interpreter and the venv."""
    options = _namespaces()
    # The system's libraries: /usr, and the top folders that lead there on a merged /usr.
    options += ["--ro-bind", "/usr", "/usr", *_top_folders()]
    for top in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):  # a /usr not merged
        if os.path.isdir(f"/{top}") and not os.path.islink(f"/{top}"):
            options += ["--ro-bind", f"/{top}", f"/{top}"]
    options += ["--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache"]
    options += ["--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"]
    preloaded = environ.get("LD_PRELOAD", "").replace(":", " ").split()
    interpreter = [sys.executable, sys.prefix, sys.base_prefix, sys.exec_prefix]
    for path in _visible([*interpreter, *paths, *preloaded]):
        if not path.startswith("/usr/"):
            options += ["--ro-bind", path, path]
    return [*options, "--chdir", "/"]


def _namespaces() -> list[str]:
    # --as-pid-1: bwrap's own init exits before it is reaped, taking the reader's CPU
    # out of the caller's count; INIT below waits for the reader instead.
    options = ["bwrap", "--unshare-all", "--die-with-parent", "--new-session", "--as-pid-1"]
    if os.geteuid() == 0:  # root keeps its capabilities in the sandbox unless told
        options += ["--cap-drop", "ALL"]
    return options


def _top_folders() -> list[str]:
    """The top folders that lead into /usr on a merged /usr, as the links they are."""
    options = []
    for top in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
        path = f"/{top}"
        if os.path.islink(path):
            options += ["--symlink", os.readlink(path), path]
    return options


def _program_options(paths: Iterable[str], environ: Mapping[str, str]) -> list[str]:
    """A program's sandbox: `paths` (the program first), each program and library among
    them with the shared libraries it loads, INIT's shell, what is preloaded (a
    sanitizer's runtime), and nothing else of the file system but its own /proc (where
    it reads its size at start) and a minimal /dev (INIT's /dev/null)."""
    preloaded = environ.get("LD_PRELOAD", "").replace(":", " ").split()
    files = tuple(os.path.abspath(path) for path in (INIT[0], *paths, *preloaded))
    return list(_bound_options(files, tuple(map(_modified, files)), os.geteuid()))


def _modified(path: str) -> int | None:
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


@functools.cache
def _bound_options(
    files: tuple[str, ...], modified: tuple[int | None, ...], uid: int
) -> tuple[str, ...]:
    """_program_options of `files`, once per process for each version of them (a reader's
    start-up would spend milliseconds finding the same libraries again)."""
    bound: dict[str, str] = {}
    folders: dict[str, str] = {}
    present = [path for path in files if os.path.exists(path)]
    programs = list(dict.fromkeys(path for path in present if _is_elf(path)))
    listed = dict(zip(programs, _libraries([os.path.realpath(p) for p in programs]), strict=True))
    for path in present:
        if path not in listed:
            bound[os.path.abspath(path)] = os.path.realpath(path)
            continue
        for file in [path, *listed[path]]:
            # The name the loader asks for, in the folder it really is in: the top
            # folders are links into /usr.
            folder = os.path.dirname(file)
            if folder not in folders:  # most libraries share a few folders
                folders[folder] = os.path.realpath(folder)
            named = os.path.join(folders[folder], os.path.basename(file))
            bound[named] = os.path.realpath(file)
    options = [*_namespaces(), *_top_folders()]
    options += ["--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache"]
    for named, real in sorted(bound.items()):
        options += ["--ro-bind", real, named]
    return (*options, "--proc", "/proc", "--dev", "/dev", "--chdir", "/")


def _is_elf(path: str) -> bool:
    try:
        with open(path, "rb") as file:
            return file.read(4) == b"\x7fELF"
    except OSError:
        return False


def _libraries(paths: Sequence[str]) -> list[tuple[str, ...]]:
    """For each program or library in `paths`, the shared libraries the dynamic loader
    finds for it (and the loader itself), as it lists them (ldd's list, from the loader
    directly: a tenth of ldd's time); the listings run side by side."""
    listings = []
    for path in paths:
        loader = _interpreter(path) or _interpreter(sys.executable)
        listings.append(
            subprocess.Popen(
                [loader, "--list", path] if loader else ["ldd", path],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                text=True,
                env={"PATH": os.defpath, "LC_ALL": "C"},  # without what the caller preloads
            )
        )
    found: list[tuple[str, ...]] = []
    for listing in listings:
        output, _ = listing.communicate()
        names = []
        for line in output.splitlines():
            words = line.replace("=>", " ").split()
            names += [word for word in words[:2] if word.startswith("/")][:1]
        found.append(tuple(names))
    return found


def _interpreter(path: str) -> str | None:
    """The dynamic loader a 64-bit little-endian ELF program names (PT_INTERP), or None."""
    with open(path, "rb") as file:
        header = file.read(64)
        if header[:6] != b"\x7fELF\x02\x01":
            return None
        (table,) = struct.unpack_from("<Q", header, 32)
        size, count = struct.unpack_from("<HH", header, 54)
        file.seek(table)
        entries = file.read(size * count)
        for at in range(0, len(entries) - size + 1, size):
            kind, _, offset, _, _, length = struct.unpack_from("<IIQQQQ", entries, at)
            if kind == 3:  # PT_INTERP
                file.seek(offset)
                return file.read(length).rstrip(b"\0").decode() or None
    return None


def _plan(layers: Layers) -> str:
    """What the reader applies: `off` (no layer, no allow-list, no RLIMIT_AS), or the
    layers in force."""
    off = "off" in {word.strip() for word in os.environ.get(SWITCH, "").split(",")}
    return "off" if off else ",".join(layers.in_force)


def wrap(
    argv: Sequence[str],
    environ: Mapping[str, str],
    paths: Iterable[str],
    layers: Layers | None = None,
) -> tuple[list[str], dict[str, str]]:
    """A reader's command line and environment with the layers in force, and the plan
    the reader applies. The reader program's sandbox under bubblewrap holds `paths` (the
    program and what the caller starts in its place) with their libraries; the Python
    reader's (argv[0] is this interpreter) the interpreter, the venv and `paths` (its
    import path), all read-only. `layers`: those of `starting` (default `current`)."""
    layers = layers or current()
    # OpenBLAS starts a thread per CPU when NumPy loads (before Landlock, which holds
    # only the thread that asks for it and those it starts later, where a reader's
    # start-up loads NumPy): a reader has no use for them.
    environment = {**environ, PLAN: _plan(layers), "OPENBLAS_NUM_THREADS": "1"}
    if "bubblewrap" not in layers.in_force:
        return list(argv), environment
    if argv[0] == sys.executable:
        options = _bubblewrap_options(paths, environ)
    else:
        options = _program_options([argv[0], *paths], environ)
    return [*options, "--", *INIT, *argv], environment


# The namespace's pid 1, which the kernel shields from the signals its own process sends
# (an abort would end as SIGSEGV): a shell that waits for the reader and passes on its
# status. The reader runs as a background job, so that the shell says nothing when it dies
# (its stderr is the caller's record of a file), with its own stdin (the channel) kept;
# its spare descriptors are 8 and 9, so the reader's 3 and 4 reach it untouched.
INIT = ["/bin/sh", "-c", 'exec 8>&2 2>/dev/null 9<&0; "$@" <&9 9<&- 2>&8 8>&- & wait $!', "sh"]


def _wrapped(process: subprocess.Popen[bytes]) -> bool:
    return isinstance(process.args, list) and process.args[:1] == ["bwrap"]


def returncode(process: subprocess.Popen[bytes], code: int) -> int:
    """A reader's return code as Popen gives it without bubblewrap: bwrap and INIT exit
    with 128 + N for a reader killed by signal N."""
    if code > 128 and _wrapped(process):
        return -(code - 128)
    return code


def kill(process: subprocess.Popen[bytes]) -> None:
    """SIGKILL for a reader. Under bubblewrap that is the reader itself, INIT's child: then
    INIT and bwrap reap it and end, and its CPU stays in the caller's count."""
    if _wrapped(process):
        try:
            (init,) = _children(process.pid)
            (reader,) = _children(init)
            os.kill(reader, 9)
            return
        except (OSError, ValueError):
            pass  # not started yet, or gone: bwrap's own death takes it
    process.kill()


def _children(pid: int) -> list[int]:
    with open(f"/proc/{pid}/task/{pid}/children") as listed:
        return [int(word) for word in listed.read().split()]
