"""Broken files derived from the fixtures and the real samples, with fixed seeds.

Every variant goes through open_file, unpack, a buffer request (copied whole) and
a read of every property; ZUB_FUZZ_ITERATIONS multiplies the number of variants.
"""

from __future__ import annotations

import os
import subprocess
import warnings
import zlib

import hostile_support
import pytest
from hostile_support import ITERATIONS, OPENABLE_SAMPLES, exercise, fuzz, mutants, tiff_entries
from support import cfa_declared_two_by_two, libraw_tool, libraw_version, rawsample

import zub_libraw

# Small fixtures decode in a few milliseconds; the real samples get fewer variants.
FIXTURE_VARIANTS = 1500 * ITERATIONS
SAMPLE_VARIANTS = 60 * ITERATIONS
BATCH = 50  # variants per forked child

# The samples LibRaw opens, and the three it refuses.
SAMPLES = [
    *OPENABLE_SAMPLES,
    "leica_m10_truncated.dng",
    "gopro_hero7_black.gpr",
    "sigma_dp2_stripped.x3f",
]


# LibRaw 0.20.2 dies inside open_file (parse_tiff_ifd) on some of the variants; 0.21.4 and
# 0.22.2 read every one of them without a crash, so there a crash fails like the module's own.
LIBRAW_CRASHES_ON_VARIANTS = libraw_version() < (0, 21, 0)


def run_variants(data: bytes, count: int, seed: int, directory) -> None:
    """Fails on anything the module does wrong; a crash inside LibRaw 0.20's own call is
    kept as a reproducer and reported as a warning, since only LibRaw can mend it."""
    variants = list(mutants(data, count, seed))
    for start in range(0, len(variants), BATCH):
        for index, failure in fuzz(variants[start : start + BATCH], str(directory)):
            number = start + index
            assert failure.inside, (
                f"variant {number} of seed {seed} failed in the module:\n{failure.output}"
            )
            reproducer = directory / f"libraw-crash-{seed}-{number}"
            reproducer.write_bytes(variants[number])
            summary = [line for line in failure.output.splitlines() if "SUMMARY" in line]
            assert LIBRAW_CRASHES_ON_VARIANTS, (
                f"LibRaw {libraw_version()} died inside {failure.inside} {summary}; "
                f"reproducer {reproducer}"
            )
            warnings.warn(
                f"LibRaw died inside {failure.inside} (wait status {failure.status}) {summary}; "
                f"reproducer {reproducer}",
                stacklevel=2,
            )


@pytest.mark.parametrize("fixture", ["dng16", "dng8", "xtrans"])
def test_mutated_fixtures(request, fixture, tmp_path):
    path, _ = request.getfixturevalue(fixture)
    data = path.read_bytes()
    assert len(tiff_entries(data)) > 15  # the directory mutations reach the real tags
    run_variants(data, FIXTURE_VARIANTS, zlib.crc32(fixture.encode()), tmp_path)


@pytest.mark.parametrize("name", SAMPLES)
def test_mutated_samples(name, tmp_path):
    data = rawsample(name).read_bytes()
    run_variants(data, SAMPLE_VARIANTS, zlib.crc32(name.encode()), tmp_path)


def test_module_failures_are_caught(dng16, tmp_path, monkeypatch):
    monkeypatch.setattr(hostile_support, "copy_exported", lambda record: 1 / 0)
    with pytest.raises(AssertionError, match="failed in the module"):
        run_variants(dng16[0].read_bytes(), 3, 0, tmp_path)


def test_a_six_by_six_cfa_declared_two_by_two_kills_libraw_0_20_only(xtrans, tmp_path):
    # LibRaw 0.20.2's open_file segfaults on it in parse_tiff_ifd, as its raw-identify
    # does; 0.21.4 and 0.22.2 open and unpack it like any other X-Trans file.
    declared = cfa_declared_two_by_two(xtrans[0], tmp_path / "cfa-2x2.dng")
    failures = fuzz([declared.read_bytes()], str(tmp_path))
    plain = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    identify = subprocess.run(
        [libraw_tool("raw-identify"), str(declared)], capture_output=True, env=plain
    )
    if libraw_version() < (0, 21, 0):
        assert [failure.inside for _, failure in failures] == ["open_file"], failures
        assert identify.returncode < 0
    else:
        assert failures == []
        assert identify.returncode >= 0, identify.stderr


def test_variants_are_fixed_and_broken(dng16):
    data = dng16[0].read_bytes()
    first, again = list(mutants(data, 50, 7)), list(mutants(data, 50, 7))
    assert first == again and len(first) == 50
    assert all(variant != data for variant in first)


@pytest.mark.parametrize(
    "content",
    [b"", b"\0" * 65536, b"II*\0\x08\0\0\0\xff\xff", b"MM\0*" + b"\xff" * 60],
    ids=["empty", "zeros", "huge-directory-count", "big-endian-garbage"],
)
def test_degenerate_files_are_refused(content, tmp_path):
    path = tmp_path / "degenerate"
    path.write_bytes(content)
    processor = zub_libraw.LibRaw()
    assert processor.open_file(str(path)) != 0
    assert processor.unpack() != 0
    exercise(processor, str(path))
