"""The build takes a LibRaw release tarball only with the checksum the project pins for it."""

from __future__ import annotations

import hashlib
import pathlib
import shutil
import subprocess

import pytest
from support import ROOT

PINNED_0_22_2 = "55615c6a3f37a3cdf76e56e4c455307bf12b7d41f00bc7ce52f2e02833665b73"


def configure(tarball: pathlib.Path, cache: pathlib.Path) -> subprocess.CompletedProcess[str]:
    """Runs the build's tarball step alone, in CMake's script mode."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake on PATH")
    script = cache / "check.cmake"
    script.write_text(
        f'set(ZUB_LIBRAW_CACHE "{cache}")\n'
        f'include("{ROOT}/cmake/libraw_source.cmake")\n'
        f'zub_libraw_from_tarball("{tarball}")\n'
    )
    return subprocess.run([cmake, "-P", script], capture_output=True, text=True, check=False)


# A changed release, a release not known here, a file of another name.
@pytest.mark.parametrize("name", ["LibRaw-0.22.2.tar.gz", "LibRaw-0.19.5.tar.gz", "source.tgz"])
def test_a_tarball_without_a_pinned_checksum_is_refused_naming_both(tmp_path, name):
    tarball = tmp_path / name
    tarball.write_bytes(b"not the release")
    result = configure(tarball, tmp_path)
    assert result.returncode != 0
    actual = hashlib.sha256(b"not the release").hexdigest()
    [line] = [line.strip() for line in result.stderr.splitlines() if "ZUB_LIBRAW_SOURCE" in line]
    assert line == (
        f"ZUB_LIBRAW_SOURCE: {tarball} has SHA-256 {actual}, not that of a LibRaw release "
        f"this build knows (0.22.2 {PINNED_0_22_2})"
    )
    # Nothing was built or left in the cache.
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted([name, "check.cmake"])


def test_a_missing_tarball_is_refused(tmp_path):
    result = configure(tmp_path / "LibRaw-0.22.2.tar.gz", tmp_path)
    assert result.returncode != 0
    assert f"ZUB_LIBRAW_SOURCE: {tmp_path}/LibRaw-0.22.2.tar.gz is no file" in result.stderr
