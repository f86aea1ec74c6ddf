"""record_copy.hpp lists every pointer member of the records by hand: it must match
the pointer members the libraw_types.h of the LibRaw under test declares, nested records
included, so that a LibRaw adding a pointer cannot slip through (a record copy would then
move it, and both processors would free it). Copies between processors of every real
sample then free nothing twice."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
from support import RAWSAMPLES, RAWSAMPLES_RECENT, libraw_header, libraw_version, memcheck

ROOT = pathlib.Path(__file__).resolve().parents[2]
RECORD_COPY = ROOT / "src" / "module" / "record_copy.hpp"


def libraw_types() -> str:
    return libraw_header("libraw_types.h")


def compiled(source: str, version: tuple[int, int, int]) -> str:
    """`source` without the lines its LIBRAW_VERSION conditions leave out for `version`."""
    kept, active = [], [True]
    for line in source.splitlines():
        condition = re.match(
            r"#if LIBRAW_VERSION (>=|<) LIBRAW_MAKE_VERSION\((\d+), (\d+), (\d+)\)", line
        )
        if condition:
            release = tuple(int(part) for part in condition.groups()[1:])
            active.append(active[-1] and (version >= release) == (condition[1] == ">="))
        elif line.startswith("#else"):
            active[-1] = not active[-1] and active[-2]
        elif line.startswith("#endif"):
            active.pop()
        elif line.startswith("#if"):
            raise AssertionError(f"record_copy.hpp has a condition this test cannot read: {line}")
        elif active[-1]:
            kept.append(line)
    return "\n".join(kept)


def without_comments(text: str) -> str:
    return re.sub(r"//[^\n]*", "", re.sub(r"/\*.*?\*/", " ", text, flags=re.S))


def structs(header: str) -> dict[str, list[tuple[str, str, bool]]]:
    """Each struct's members as (type, name, is_pointer), under its typedef or tag name."""
    found = {}
    for match in re.finditer(r"(?:typedef\s+)?struct\s*(\w*)\s*\{", header):
        depth, position = 1, match.end()
        while depth:
            depth += {"{": 1, "}": -1}.get(header[position], 0)
            position += 1
        body = header[match.end() : position - 1]
        alias = re.match(r"\s*(\w+)\s*;", header[position:])
        members = []
        for declaration in body.split(";"):
            declaration = " ".join(declaration.split())
            if (
                not declaration
                or "(" in declaration
                and not re.search(r"\(\s*\*\s*\w+\s*\)\s*\[", declaration)
            ):
                continue  # empty, or a function (the C++ helpers at the end of the header)
            kind = re.match(r"(?:struct\s+|unsigned\s+|signed\s+|const\s+)*(\w+)", declaration)[1]
            for declarator in declaration[
                len(re.match(r"(?:struct\s+|unsigned\s+|signed\s+|const\s+)*\w+", declaration)[0]) :
            ].split(","):
                name = re.search(r"(\w+)", declarator)
                if name:
                    members.append((kind, name[1], "*" in declarator))
        for name in (match[1], alias[1] if alias else ""):
            if name:
                found[name] = members
    return found


def header_pointers(kinds, kind: str, prefix: str = "") -> set[str]:
    pointers = set()
    for member_kind, name, is_pointer in kinds.get(kind, []):
        if is_pointer:
            pointers.add(prefix + name)
        elif member_kind in kinds:
            pointers |= header_pointers(kinds, member_kind, f"{prefix}{name}.")
    return pointers


def listed_pointers(kinds, source: str, kind: str, prefix: str = "") -> set[str]:
    body = re.search(rf"for_each_pointer\({kind} &r?,[^)]*\)\s*\{{([^}}]*)\}}", source)
    assert body, f"record_copy.hpp has no for_each_pointer for {kind}"
    pointers = {prefix + path for path in re.findall(r"\bvisit\(r\.([\w.]+)\)", body[1])}
    nested = re.findall(r"for_each_pointer\(r\.(\w+), visit\)", body[1])
    # An array of records: for (auto &item : r.array) for_each_pointer(item, visit);
    loops = re.findall(r"for \(auto &(\w+) : r\.(\w+)\)\s*for_each_pointer\(\1,", body[1])
    for path in nested + [array for _, array in loops]:
        member_kind = next(k for k, name, _ in kinds[kind] if name == path)
        pointers |= listed_pointers(kinds, source, member_kind, f"{prefix}{path}.")
    return pointers


RECORDS = [
    "libraw_image_sizes_t",
    "libraw_dng_levels_t",
    "libraw_imgother_t",
    "libraw_iparams_t",
    "libraw_colordata_t",
    "libraw_output_params_t",
    "libraw_rawdata_t",
    "libraw_data_t",
]


@pytest.mark.parametrize("record", RECORDS)
def test_pointer_list_matches_the_header(record):
    kinds = structs(without_comments(libraw_types()))
    source = compiled(RECORD_COPY.read_text(), libraw_version())
    assert header_pointers(kinds, record) == listed_pointers(kinds, source, record)


def test_parser_sees_the_pointers_it_must():
    kinds = structs(without_comments(libraw_types()))
    assert {
        "raw_image",
        "color4_image",
        "ph1_cblack",
        "iparams.xmpdata",
        "color.profile",
    } <= header_pointers(kinds, "libraw_rawdata_t")
    # LibRaw 0.21 moved the camera list to rawparams and added the autofocus buffers; 0.22
    # added Nikon's burst table and the opcode buffers.
    expected = {
        (0, 20): {"params.custom_camera_strings"},
        (0, 21): {"rawparams.custom_camera_strings", "makernotes.common.afdata.AFInfoData"},
        (0, 22): {
            "rawparams.custom_camera_strings",
            "makernotes.common.afdata.AFInfoData",
            "makernotes.nikon.BurstTable_0x0056",
            "color.dng_levels.rawopcodes.data",
            "rawdata.color.dng_levels.rawopcodes.data",
        },
    }[libraw_version()[:2]]
    assert expected <= header_pointers(kinds, "libraw_data_t")
    fake = structs(
        "typedef struct { int a; char *b; } inner_t;"
        " typedef struct { inner_t in; float (*c)[3]; } outer_t;"
    )
    assert header_pointers(fake, "outer_t") == {"in.b", "c"}


def test_version_conditions_are_read_as_the_compiler_reads_them():
    source = (
        "a\n#if LIBRAW_VERSION >= LIBRAW_MAKE_VERSION(0, 21, 0)\nb\n"
        "#if LIBRAW_VERSION < LIBRAW_MAKE_VERSION(0, 22, 0)\nc\n#endif\n#else\nd\n#endif\ne"
    )
    assert compiled(source, (0, 20, 2)) == "a\nd\ne"
    assert compiled(source, (0, 21, 4)) == "a\nb\nc\ne"
    assert compiled(source, (0, 22, 2)) == "a\nb\ne"


def real_samples() -> list[str]:
    found = sorted(
        str(path)
        for folder in (RAWSAMPLES, RAWSAMPLES_RECENT)
        if folder.is_dir()
        for path in folder.iterdir()
        if path.suffix != ".md"
    )
    if not found:
        pytest.skip("no real samples (set ZUB_RAWSAMPLES, ZUB_RAWSAMPLES_RECENT)")
    return found


# Each sample into a processor of its own file and of the next sample, after open_file
# (makernote and opcode buffers) and after unpack (rawdata.color too): every record
# property that copies, then the processors freed.
COPIES = """
import sys, zub_libraw
paths = sys.argv[1:]
for path, other in zip(paths, paths[1:] + paths[:1]):
    for unpack in (False, True):
        for source_path in (path, other):
            target, source = zub_libraw.LibRaw(), zub_libraw.LibRaw()
            target.open_file(path), source.open_file(source_path)
            if unpack:
                target.unpack(), source.unpack()
            target.imgdata.color = source.imgdata.color
            target.imgdata.rawdata = source.imgdata.rawdata
            target.imgdata = source.imgdata
            del target, source
"""


def test_record_copies_between_processors_of_every_sample_free_nothing_twice():
    # A double free aborts the interpreter, so the copies run in a child.
    result = subprocess.run(
        [sys.executable, "-c", COPIES, *real_samples()], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr[-3000:]


@pytest.mark.skipif(
    not shutil.which("valgrind") or "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="needs valgrind, and a process without the sanitizer runtime",
)
def test_record_copies_of_every_sample_run_clean_under_valgrind():
    assert memcheck(COPIES, *real_samples()) == []
