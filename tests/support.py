"""Helpers shared by the suite's folders: the real samples, LibRaw's sample programs and
headers of the LibRaw under test, memcheck, the fixtures' known pixels and metadata, the
fault shim, the test browser. The fixtures that use them are in conftest.py."""

from __future__ import annotations

import fcntl
import os
import pathlib
import re
import shutil
import struct
import sys
from collections.abc import Callable
from typing import Any

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
RAWSAMPLES = pathlib.Path(os.environ.get("ZUB_RAWSAMPLES", ROOT.parent / "shared" / "rawsamples"))
RAWSAMPLES_RECENT = pathlib.Path(
    os.environ.get("ZUB_RAWSAMPLES_RECENT", ROOT.parent / "shared" / "rawsamples-recent")
)


def built_once(
    tmp_path_factory, name: str, build: Callable[[pathlib.Path], object]
) -> pathlib.Path:
    """The folder `name` that `build(folder)` fills, once for the whole run: pytest-xdist's
    workers share it through the run's temporary folder, the first to ask builds it while
    the others wait on a lock, and a build that fails is tried again by the next."""
    root = tmp_path_factory.getbasetemp()
    if "PYTEST_XDIST_WORKER" in os.environ:
        root = root.parent  # the run's, above each worker's own
    folder, done = root / name, root / f"{name}.built"
    with open(root / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not done.exists():
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            build(folder)
            done.touch()
    return folder


def start_browser(width: int = 1280, height: int = 900) -> Any:
    """Headless Chromium for a test (scripts/chromium.py): skipped without it, except in
    CI, which must run the browser tests."""
    sys.path.insert(0, str(ROOT / "scripts"))
    import chromium

    why = chromium.missing()
    if why is not None:
        if os.environ.get("CI") == "true":
            pytest.fail(f"CI runs the browser tests: {why}")
        pytest.skip(why)
    return chromium.start(width, height)


def libraw_tools_dir() -> pathlib.Path:
    """The folder of LibRaw's sample programs built from the LibRaw the module links.

    ZUB_LIBRAW_TOOLS names it; otherwise the set-up records it in the venv
    (`libraw-tools`), and a venv without that record uses the system's (libraw-bin).
    """
    named = os.environ.get("ZUB_LIBRAW_TOOLS")
    if named:
        return pathlib.Path(named)
    record = pathlib.Path(sys.prefix, "libraw-tools")
    if record.is_file():
        return pathlib.Path(record.read_text().strip())
    return pathlib.Path("/usr/bin")


def libraw_tool(name: str) -> str:
    """The path of LibRaw's sample program `name` (raw-identify, dcraw_emu, ...) of that
    build: the tests' oracle for the LibRaw under test. Skips when it is not there."""
    path = libraw_tools_dir() / name
    if not os.access(path, os.X_OK):
        pytest.skip(f"{name} of the linked LibRaw is not at {path.parent} (set ZUB_LIBRAW_TOOLS)")
    return str(path)


def libraw_version() -> tuple[int, int, int]:
    """(major, minor, patch) of the LibRaw the module runs on, for expectations that
    depend on LibRaw's release."""
    from zub_libraw_tools import _native

    number = _native.libraw_version_number()
    return number >> 16, number >> 8 & 0xFF, number & 0xFF


def linked_libraw() -> pathlib.Path:
    """The libraw_r shared library the module loaded, as the process maps it."""
    import zub_libraw

    maps = pathlib.Path("/proc/self/maps").read_text().splitlines()
    paths = {line.split()[-1] for line in maps if "/libraw_r.so" in line}
    assert len(paths) == 1, f"{zub_libraw.__file__} maps libraw_r as {sorted(paths)}"
    return pathlib.Path(paths.pop())


def libraw_header(name: str) -> str:
    """LibRaw's header `name` (libraw_types.h, ...) of the LibRaw the module runs on."""
    return (libraw_include() / "libraw" / name).read_text(errors="replace")


def libraw_include() -> pathlib.Path:
    """The include folder of the LibRaw the module runs on: the one beside the linked
    library's or the sample programs', else pkg-config's, whichever declares the version
    the library reports, so no test compares with another LibRaw's headers."""
    import subprocess

    library = linked_libraw().resolve()
    configured = subprocess.run(
        ["pkg-config", "--variable=includedir", "libraw_r"], capture_output=True, text=True
    ).stdout.strip()
    # A bundled build installs the library beside the module; its headers stay in the
    # build's own folder, beside the sample programs'.
    candidates = [library.parent.parent / "include", libraw_tools_dir().parent / "include"] + (
        [pathlib.Path(configured)] * bool(configured)
    )
    for include in candidates:
        version = include / "libraw" / "libraw_version.h"
        if version.is_file():
            declared = tuple(
                int(re.search(rf"#define LIBRAW_{part}_VERSION (\d+)", version.read_text())[1])
                for part in ("MAJOR", "MINOR", "PATCH")
            )
            if declared == libraw_version():
                return include
    pytest.fail(f"no headers of LibRaw {libraw_version()} ({library}) in {candidates}")


MEMORY_ERRORS = (
    "Invalid read",
    "Invalid write",
    "Invalid free",
    "Mismatched free",
    "Source and destination overlap",
)
UNINITIALISED = (
    "depends on uninitialised value",
    "Use of uninitialised value",
    "uninitialised byte",
)


def invalid_accesses(valgrind_output: str, kinds=MEMORY_ERRORS) -> list[str]:
    """Memcheck's reports of `kinds` whose innermost frames are LibRaw's or the module's
    (the dynamic loader's known false reports are not)."""
    reports = re.split(r"\n==\d+== \n", valgrind_output)
    return [
        report
        for report in reports
        if any(kind in report for kind in kinds)
        and any(
            ours in frame
            for frame in re.findall(r"(?:at|by) 0x[0-9A-F]+: .*", report)[:2]
            for ours in ("libraw_r.so", "zub_libraw")
        )
    ]


def memcheck(child: str, *args: str, kinds=MEMORY_ERRORS) -> list[str]:
    """Runs `python -c child args` under valgrind's memcheck (Python's own allocator off,
    so every block is memcheck's) and gives its reports of `kinds` in LibRaw or the module;
    the child must exit cleanly."""
    import subprocess

    result = subprocess.run(
        ["valgrind", "--tool=memcheck", "--error-limit=no", "--num-callers=12"]
        + [sys.executable, "-c", child, *args],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONMALLOC": "malloc"},
    )
    assert result.returncode == 0, result.stderr[-3000:]
    return invalid_accesses(result.stderr, kinds)


# Metadata every fixture carries, so tests can check it reads back.
METADATA = dict(
    make="Zub",
    model="Fixture One",
    software="zub tests",
    artist="Ann Example",
    description="Known pixels",
    iso=400,
    exposure=(1, 125),
    fnumber=(4, 1),
    focal_length=(35, 1),
    datetime="2021:06:07 08:09:10",
)


def known_pixels(height: int, width: int, bits: int) -> np.ndarray:
    """Distinct, position-dependent values covering 0 and the top of the range."""
    top = 2**bits - 1
    values = (np.arange(height * width, dtype=np.uint32) * 37) % (top + 1)
    values[-1] = top
    return values.reshape(height, width).astype(np.uint16 if bits > 8 else np.uint8)


def cfa_declared_two_by_two(xtrans: pathlib.Path, path: pathlib.Path) -> pathlib.Path:
    """The X-Trans fixture with its CFARepeatPatternDim made 2x2 for its 36-byte CFAPattern.

    LibRaw 0.20.2's own defect: its open_file segfaults on it in parse_tiff_ifd (its
    raw-identify dies the same way); 0.21.4 and 0.22.2 read it without a crash.
    """
    data = bytearray(xtrans.read_bytes())
    (directory,) = struct.unpack_from("<I", data, 4)
    (count,) = struct.unpack_from("<H", data, directory)
    entries = (directory + 2 + 12 * index for index in range(count))
    dimension = next(at for at in entries if struct.unpack_from("<H", data, at)[0] == 33421)
    struct.pack_into("<HH", data, dimension + 8, 2, 2)
    path.write_bytes(data)
    return path


def build_fault_shim(directory: pathlib.Path) -> pathlib.Path:
    """tests/tools/hang_open.c, the fopen shim that hangs or aborts a reader on cue, built
    into `directory`."""
    import subprocess

    shim = directory / "hang_open.so"
    source = ROOT / "tests" / "tools" / "hang_open.c"
    subprocess.run(
        ["cc", "-O2", "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True
    )
    return shim


def every_sample() -> list:
    """Every real sample, old and recent, as pytest parameters named after the file."""
    return [
        pytest.param(folder / name, id=name)
        for folder in (RAWSAMPLES, RAWSAMPLES_RECENT)
        if folder.is_dir()
        for name in sorted(p.name for p in folder.iterdir() if p.name != "MANIFEST.md")
    ]


def comparable(value):
    """Plain values (dicts, arrays, floats) made comparable with ==: floats as their bytes
    (NaN equals NaN, -0.0 differs from 0.0), arrays as dtype, shape and bytes, dicts as
    lists of their items, in order."""
    if isinstance(value, float):
        return struct.pack("<d", value)
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, dict):
        return [(key, comparable(item)) for key, item in value.items()]
    return value


def core_probe(tmp_path_factory) -> Any:
    """tests/processor/core_probe.cpp, the test extension over the module's pybind11-free
    core (field tables, the processor's descriptor open), built once for the run against
    the LibRaw the module runs on (with the sanitizers when they are preloaded), imported."""
    import subprocess
    import sysconfig
    import tomllib

    import pybind11

    pinned = tomllib.loads((ROOT / "pyproject.toml").read_text())["build-system"]["requires"]
    assert f"pybind11=={pybind11.__version__}" in pinned, (
        "the test extra's pybind11 is not the build's"
    )

    def build(folder: pathlib.Path) -> None:
        library, include = linked_libraw(), libraw_include()
        sanitized = "libasan" in os.environ.get("LD_PRELOAD", "")
        flags = ["-fsanitize=address,undefined", "-fno-sanitize=vptr", "-g"] * sanitized
        output = folder / ("core_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
        sources = [ROOT / "tests/processor/core_probe.cpp"] + [
            ROOT / "src/processor" / name for name in ("processor.cpp", "descriptor_stream.cpp")
        ]
        subprocess.run(
            ["g++", "-std=c++20", "-O1", "-shared", "-fPIC", "-fvisibility=hidden", *flags]
            + ["-I", str(ROOT / "src")]
            + ["-isystem", str(include)] * (include != pathlib.Path("/usr/include"))
            + ["-isystem", pybind11.get_include(), "-isystem", sysconfig.get_paths()["include"]]
            + ["-o", str(output), *map(str, sources), str(library)]
            + [f"-Wl,-rpath,{library.parent}"],
            check=True,
        )

    folder = built_once(tmp_path_factory, "core_probe", build)
    sys.path.insert(0, str(folder))
    import core_probe

    return core_probe


ABORT_MARK = "zub tests: the reader opening this file aborts"


def rawsample(name: str) -> pathlib.Path:
    path = RAWSAMPLES / name
    if not path.is_file():
        pytest.skip(f"real sample {name} not available (set ZUB_RAWSAMPLES)")
    return path


def unpacked(path):
    """A processor with `path` opened and unpacked, both successfully."""
    import zub_libraw

    processor = zub_libraw.LibRaw()
    assert processor.open_file(str(path)) == 0
    assert processor.unpack() == 0
    return processor


def record_memory(record, size: int):
    """The bytes of a free-standing record's C++ storage, for states Python cannot write.

    pybind11 keeps the value pointer of a simple instance right after the object
    header; the caller checks a known field through it before trusting it.
    """
    import ctypes

    address = ctypes.c_void_p.from_address(id(record) + object.__basicsize__).value
    return (ctypes.c_char * size).from_address(address)


def native_answer(op: str, path, **args):
    """`_native.answer(op, ...)` on the file at `path`: (status, value, warnings, arrays)."""
    from zub_libraw_tools import _native

    fd = os.open(path, os.O_RDONLY)
    try:
        return _native.answer(op, fd, args)
    finally:
        os.close(fd)
