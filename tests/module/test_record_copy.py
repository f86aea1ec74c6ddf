"""record_copy.hpp lists every pointer member of the records by hand: it must match
the pointer members libraw_types.h declares, nested records included, so that a
LibRaw adding a pointer cannot slip through (a record copy would then move it)."""

from __future__ import annotations

import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
RECORD_COPY = ROOT / "src" / "module" / "record_copy.hpp"


def libraw_types() -> str:
    include = subprocess.run(
        ["pkg-config", "--variable=includedir", "libraw_r"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.strip()
    return (pathlib.Path(include) / "libraw" / "libraw_types.h").read_text(errors="replace")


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
    for path in re.findall(r"for_each_pointer\(r\.(\w+), visit\)", body[1]):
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
    assert header_pointers(kinds, record) == listed_pointers(kinds, RECORD_COPY.read_text(), record)


def test_parser_sees_the_pointers_it_must():
    kinds = structs(without_comments(libraw_types()))
    assert {
        "raw_image",
        "color4_image",
        "ph1_cblack",
        "iparams.xmpdata",
        "color.profile",
    } <= header_pointers(kinds, "libraw_rawdata_t")
    assert "params.custom_camera_strings" in header_pointers(kinds, "libraw_data_t")
    fake = structs(
        "typedef struct { int a; char *b; } inner_t;"
        " typedef struct { inner_t in; float (*c)[3]; } outer_t;"
    )
    assert header_pointers(fake, "outer_t") == {"in.b", "c"}
