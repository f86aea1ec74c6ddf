"""The build takes Debian's source package of LibRaw only with the checksums the project
pins for it, and a release tarball of a known release only with that release's."""

from __future__ import annotations

import hashlib
import os
import pathlib
import shutil
import subprocess

import pytest
from support import ROOT

PINNED_0_21_4 = "8baeb5253c746441fadad62e9c5c43ff4e414e41b0c45d6dcabccb542b2dff4b"


def configure(
    call: str, folder: pathlib.Path, path: str | None = None
) -> subprocess.CompletedProcess[str]:
    """Runs the build's LibRaw step alone (`call`, a function of libraw_source.cmake), in
    CMake's script mode, with folder/zub_libraw as the LibRaw cache and `path` as PATH."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake on PATH")
    script = folder / "check.cmake"
    script.write_text(f'include("{ROOT}/cmake/libraw_source.cmake")\n{call}\n')
    env = os.environ | {"XDG_CACHE_HOME": str(folder), "PATH": path or os.environ["PATH"]}
    return subprocess.run(
        [cmake, "-P", script], capture_output=True, text=True, check=False, env=env
    )


def said(result: subprocess.CompletedProcess[str]) -> list[str]:
    return [" ".join(line.split()) for line in result.stderr.splitlines() if "ZUB_LIBRAW" in line]


@pytest.mark.parametrize("name", ["LibRaw-0.21.4.tar.gz", "libraw_0.21.4.orig.tar.gz"])
def test_a_known_release_with_another_checksum_is_refused_naming_both(tmp_path, name):
    tarball = tmp_path / name
    tarball.write_bytes(b"not the release")
    result = configure(f'zub_libraw_from_tarball("{tarball}")', tmp_path)
    assert result.returncode != 0
    actual = hashlib.sha256(b"not the release").hexdigest()
    assert said(result) == [
        f"ZUB_LIBRAW_SOURCE: {tarball} has SHA-256 {actual}, not that of LibRaw 0.21.4's "
        f"release tarball ({PINNED_0_21_4})"
    ]
    # Nothing was built or left in the cache.
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted([name, "check.cmake"])


def test_a_release_not_known_here_is_built_as_it_is_its_checksum_said(tmp_path):
    tarball = tmp_path / "LibRaw-0.23.0.tar.gz"
    tarball.write_bytes(b"no tarball at all")
    result = configure(f'zub_libraw_from_tarball("{tarball}")', tmp_path)
    actual = hashlib.sha256(b"no tarball at all").hexdigest()
    assert f"-- LibRaw from LibRaw-0.23.0.tar.gz: SHA-256 {actual}" in result.stdout
    # Its build was tried, and failed on the file, leaving no cache entry.
    assert result.returncode != 0
    assert said(result) == [f"ZUB_LIBRAW_SOURCE: LibRaw did not build from {tarball}"]
    assert not [path for path in (tmp_path / "zub_libraw").iterdir() if path.is_dir()]


def test_a_missing_tarball_is_refused(tmp_path):
    result = configure(f'zub_libraw_from_tarball("{tmp_path}/LibRaw-0.21.4.tar.gz")', tmp_path)
    assert result.returncode != 0
    assert f"ZUB_LIBRAW_SOURCE: {tmp_path}/LibRaw-0.21.4.tar.gz is no file" in result.stderr


# Stands in for apt-get: its update succeeds, and its source download leaves files of
# the right names but another content, then fails, as the archive's missing .dsc does.
TAMPERED_APT = """#!/bin/sh
case "$*" in
*" source "*)
    echo tampered >libraw_0.21.4.orig.tar.gz
    echo tampered >libraw_0.21.4-2+deb13u1.debian.tar.xz
    exit 100 ;;
esac
"""


@pytest.mark.parametrize(
    "apt, reason",
    [
        (
            "#!/bin/sh\necho 'E: no network' >&2\nexit 100\n",
            "apt could not read trixie's source index (E: no network)",
        ),
        (
            TAMPERED_APT,
            "apt did not fetch libraw_0.21.4.orig.tar.gz and libraw_0.21.4-2+deb13u1.debian.tar.xz "
            "with the pinned checksums",
        ),
    ],
    ids=["no network", "other files"],
)
def test_debians_source_package_is_taken_only_with_the_pinned_checksums(tmp_path, apt, reason):
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "apt-get").write_text(apt)
    (fake / "apt-get").chmod(0o755)
    result = configure(
        "zub_libraw_from_debian()", tmp_path, f"{fake}{os.pathsep}{os.environ['PATH']}"
    )
    assert result.returncode != 0
    [line] = [line for line in result.stderr.splitlines() if line.startswith("libraw: D")]
    assert line.startswith(
        "libraw: Debian's source package libraw 0.21.4-2+deb13u1 cannot be had here: " + reason
    )
    # Nothing of it was kept: the next build asks apt again.
    assert not list((tmp_path / "zub_libraw" / "debian").glob("libraw_*/*"))
    assert said(result)[0].startswith("ZUB_LIBRAW_SOURCE=debian: the source package could not")


def test_a_patch_of_the_series_that_does_not_apply_stops_the_build(tmp_path):
    series = tmp_path / "packaging" / "debian" / "patches"
    series.mkdir(parents=True)
    (series / "series").write_text("# Debian's fixes\nfirst.patch\n\nmissing-file.patch -p1\n")
    (series / "first.patch").write_text("--- a/README\n+++ b/README\n@@ -1 +1 @@\n-old\n+new\n")
    (series / "missing-file.patch").write_text(
        "--- a/nothere.c\n+++ b/nothere.c\n@@ -1 +1 @@\n-x\n+y\n"
    )
    packaging = tmp_path / "libraw.debian.tar.xz"
    subprocess.run(["tar", "-cJf", packaging, "-C", tmp_path / "packaging", "debian"], check=True)
    release = tmp_path / "release" / "LibRaw-0.0.0"
    release.mkdir(parents=True)
    (release / "README").write_text("old\n")
    tarball = tmp_path / "LibRaw-0.0.0.tar.gz"
    subprocess.run(["tar", "-czf", tarball, "-C", release.parent, release.name], check=True)
    prefix = tmp_path / "cache" / "libraw-entry"
    result = subprocess.run(
        ["bash", ROOT / "cmake" / "build_libraw.sh", tarball, prefix, packaging],
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode != 0
    # Both patches were tried in the series' order, and the build stopped at the second.
    applying = [line for line in result.stderr.splitlines() if line.startswith("applying ")]
    assert applying == [
        "applying debian/patches/first.patch",
        "applying debian/patches/missing-file.patch",
    ]
    assert "autoreconf" not in result.stderr
    assert (
        result.stderr.splitlines()[-1]
        == "libraw: the build of LibRaw-0.0.0.tar.gz failed (its log's end above)"
    )
    assert not prefix.exists()
