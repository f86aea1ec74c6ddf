"""scripts/setup.sh installs into the venv only when what the build comes from changed."""

from __future__ import annotations

import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
from collections.abc import Callable

import pytest
from support import ROOT

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="runs set-up in a copy of the tree: the run without the sanitizer covers it",
)

# Stands in for the venv's interpreter: records pip's installs instead of building,
# and installs the console script as the real install would, saying it runs the LibRaw
# the install was asked for.
FAKE_PYTHON = """#!/bin/sh
bin="$(dirname "$0")"
if [ "$1" = "-m" ] && [ "$2" = "pip" ]; then
    echo "$*" >>"$bin/../pip-calls"
    libraw="$(echo "$*" | sed -n 's/.*ZUB_LIBRAW_SOURCE=\\([^ ]*\\).*/\\1/p')"
    printf '#!/bin/sh\\necho "LibRaw %s"\\n' "$libraw" >"$bin/zub-raw" && chmod +x "$bin/zub-raw"
    exit 0
fi
exec {python} "$@"
"""
# Stands in for apt-get where Debian's source package is not to be had.
FAILING_APT = "#!/bin/sh\necho 'E: no network' >&2\nexit 100\n"


@pytest.fixture
def tree(tmp_path) -> pathlib.Path:
    """A copy of what set-up reads, with a venv whose pip only records, set up once."""
    tree = tmp_path / "tree"
    no_caches = shutil.ignore_patterns("__pycache__")
    for folder in ("src", "stubs", "scripts", "cmake"):
        shutil.copytree(ROOT / folder, tree / folder, ignore=no_caches)
    for name in ("pyproject.toml", "CMakeLists.txt"):
        shutil.copy2(ROOT / name, tree / name)
    python = tree / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(FAKE_PYTHON.format(python=getattr(sys, "_base_executable", sys.executable)))
    python.chmod(0o755)
    installs, said = setup(tree)
    assert installs == 1 and said.startswith("setup: building the module into .venv (a minute")
    return tree


def run_setup(
    tree: pathlib.Path, script: str = "setup.sh", **env: str
) -> subprocess.CompletedProcess[str]:
    """Runs a script of the tree with the tree's own LibRaw cache, where apt fails, on
    the system's LibRaw unless `env` chooses another (ZUB_LIBRAW_SOURCE="": the default)."""
    settings = ("ZUB_BUILD_OPTIONS", "ZUB_EXTRAS", "ZUB_LIBRAW_SOURCE", "ZUB_VENV")
    fake_bin = tree / "fake-bin"
    fake_bin.mkdir(exist_ok=True)
    (fake_bin / "apt-get").write_text(FAILING_APT)
    (fake_bin / "apt-get").chmod(0o755)
    environment = {k: v for k, v in os.environ.items() if k not in settings} | {
        "XDG_CACHE_HOME": str(tree / "cache"),
        "ZUB_LIBRAW_SOURCE": "system",
        "PATH": f"{fake_bin}{os.pathsep}{os.environ['PATH']}",
    }
    return subprocess.run(
        ["bash", str(tree / "scripts" / script)],
        env=environment | env,
        capture_output=True,
        text=True,
        check=False,
    )


def setup(tree: pathlib.Path, **env: str) -> tuple[int, str]:
    """Runs set-up: the number of installs it made and what it said."""
    calls = tree / ".venv" / "pip-calls"
    calls.unlink(missing_ok=True)
    result = run_setup(tree, **env)
    assert result.returncode == 0, result.stderr
    installs = calls.read_text().splitlines() if calls.exists() else []
    return len(installs), result.stderr.strip()


def last_install(tree: pathlib.Path) -> str:
    return (tree / ".venv" / "pip-calls").read_text().splitlines()[-1]


def append(name: str, text: str) -> Callable[[pathlib.Path], None]:
    return lambda tree: (tree / name).write_text((tree / name).read_text() + text)


@pytest.mark.parametrize(
    "change",
    [
        append("src/module/module.cpp", "// changed\n"),
        append(
            "src/zub_libraw_tools/cli/__init__.py", "# changed\n"
        ),  # installed as a copy, not linked
        append("stubs/zub_libraw.pyi", "# changed\n"),
        append("CMakeLists.txt", "# changed\n"),
        lambda tree: (tree / "pyproject.toml").write_text(
            (tree / "pyproject.toml")
            .read_text()
            .replace("dependencies = [", 'dependencies = ["a>=1", ', 1)
        ),
        lambda tree: (tree / "src" / "processor" / "errors.cpp").unlink(),
        lambda tree: (tree / ".venv" / "bin" / "zub-raw").unlink(),  # the package was uninstalled
    ],
    ids=[
        "module source",
        "toolkit source",
        "stub",
        "build file",
        "dependency pin",
        "removed source",
        "uninstalled",
    ],
)
def test_a_change_to_what_the_build_comes_from_installs_once(tree, change):
    change(tree)
    installs, said = setup(tree)
    assert installs == 1 and "rebuilding" in said
    assert setup(tree, PIP_NO_INDEX="1") == (0, "")


def test_other_build_options_install_once(tree):
    options = "-C cmake.define.ZUB_SANITIZE=ON"
    assert setup(tree, ZUB_BUILD_OPTIONS=options)[0] == 1
    assert setup(tree, ZUB_BUILD_OPTIONS=options) == (0, "")
    assert setup(tree)[0] == 1


def test_more_extras_install_once_and_fewer_install_nothing(tree):
    assert setup(tree, ZUB_EXTRAS="test,bench")[0] == 1
    assert setup(tree, ZUB_EXTRAS="bench, test") == (0, "")
    assert setup(tree, PIP_NO_INDEX="1") == (0, "")
    assert setup(tree, ZUB_EXTRAS="docs")[0] == 1
    assert last_install(tree).endswith(".[bench,docs,test]")


def test_nothing_the_build_ignores_installs_again(tree):
    assert setup(tree, PIP_NO_INDEX="1") == (0, "")
    os.utime(tree / "src" / "module" / "module.cpp")
    cache = tree / "src" / "zub_libraw_tools" / "__pycache__"
    cache.mkdir()
    (cache / "cli.cpython-311.pyc").write_bytes(b"compiled")
    assert setup(tree, PIP_NO_INDEX="1") == (0, "")


def test_the_libraw_chosen_is_said_passed_on_and_part_of_what_the_build_comes_from(tree, tmp_path):
    # Where Debian's source package cannot be had the default is the system's, said once.
    installs, said = setup(tree, ZUB_LIBRAW_SOURCE="", ZUB_EXTRAS="bench")
    assert installs == 1
    assert said.splitlines()[0] == (
        "libraw: Debian's source package libraw 0.21.4-2+deb13u1 cannot be had here: apt could "
        "not read trixie's source index (E: no network): building against the system's LibRaw "
        "instead"
    )
    assert "-C cmake.define.ZUB_LIBRAW_SOURCE=system " in last_install(tree)
    assert f"cmake.define.ZUB_LIBRAW_TOOLS_RECORD={tree}/.venv/libraw-tools" in last_install(tree)
    assert (tree / ".venv" / "libraw-source").read_text() == "system\n"
    assert setup(tree, PIP_NO_INDEX="1") == (0, "")  # the same build as the system's
    # A release tarball of one's own: its checksum said, its content part of the stamp.
    tarball = tmp_path / "LibRaw-0.23.0.tar.gz"
    tarball.write_bytes(b"a release")
    installs, said = setup(tree, ZUB_LIBRAW_SOURCE=str(tarball))
    assert installs == 1
    digest = hashlib.sha256(b"a release").hexdigest()
    assert (
        f"setup: building against LibRaw from the release tarball {tarball} (SHA-256 {digest})"
        in said
    )
    assert f"-C cmake.define.ZUB_LIBRAW_SOURCE={tarball} " in last_install(tree)
    assert (tree / ".venv" / "libraw-source").read_text() == f"{tarball}\n"
    assert setup(tree, ZUB_LIBRAW_SOURCE=os.path.relpath(tarball), PIP_NO_INDEX="1") == (0, "")
    tarball.write_bytes(b"another release")  # its content, not only its name
    assert setup(tree, ZUB_LIBRAW_SOURCE=str(tarball))[0] == 1
    installs, said = setup(tree, ZUB_LIBRAW_SOURCE="debian")
    assert (
        installs == 1
        and "setup: building against LibRaw from Debian's source package libraw 0.21.4-2+deb13u1"
        in said
    )
    assert "-C cmake.define.ZUB_LIBRAW_SOURCE=debian " in last_install(tree)


def test_the_default_is_debians_source_package_where_it_can_be_had(tree):
    cache = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache")
    fetched = cache / "zub_libraw" / "debian" / "libraw_0.21.4-2+deb13u1"
    if not fetched.is_dir():
        pytest.skip(f"Debian's source package was not fetched into {fetched}")
    shutil.copytree(fetched, tree / "cache" / "zub_libraw" / "debian" / fetched.name)
    installs, said = setup(tree, ZUB_LIBRAW_SOURCE="")
    assert installs == 1
    assert (
        "setup: building against LibRaw from Debian's source package libraw 0.21.4-2+deb13u1"
        in said
    )
    assert "-C cmake.define.ZUB_LIBRAW_SOURCE=debian " in last_install(tree)


def test_a_module_rebuilt_against_another_libraw_is_built_again(tree):
    # A pip install by hand rebuilt the module against another LibRaw: the stamp matches.
    (tree / ".venv" / "bin" / "zub-raw").write_text("#!/bin/sh\necho 'LibRaw 0.20.2-Release'\n")
    installs, said = setup(tree)
    assert installs == 1
    assert said.startswith(
        "setup: the module in .venv runs LibRaw 0.20.2-Release, not the LibRaw system it was set "
        "up with: rebuilding the module"
    )
    assert setup(tree, PIP_NO_INDEX="1") == (0, "")


def test_the_fast_loop_builds_with_the_libraw_set_up_chose(tree, tmp_path):
    tarball = tmp_path / "LibRaw-0.23.0.tar.gz"
    tarball.write_bytes(b"a release")
    assert setup(tree, ZUB_LIBRAW_SOURCE=str(tarball))[0] == 1
    result = run_setup(tree, "dev_build.sh")
    assert result.returncode == 0, result.stderr
    requires, install = (tree / ".venv" / "pip-calls").read_text().splitlines()[-2:]
    assert requires.endswith("install -q scikit-build-core>=0.10 pybind11==2.13.6")
    assert "--no-build-isolation -C build-dir=build/dev " in install
    assert f"-C cmake.define.ZUB_LIBRAW_SOURCE={tarball} " in install


def test_a_libraw_source_that_is_no_file_is_refused_in_one_line(tree, tmp_path):
    missing = tmp_path / "LibRaw-0.21.4.tar.gz"
    (tree / ".venv" / "pip-calls").unlink()
    result = run_setup(tree, ZUB_LIBRAW_SOURCE=str(missing))
    assert result.returncode != 0
    assert result.stderr.splitlines() == [
        f"ZUB_LIBRAW_SOURCE: no file {missing} (give a LibRaw release tarball, debian or system)"
    ]
    assert not (tree / ".venv" / "pip-calls").exists()


def test_another_venv_is_built_in_its_own_build_folder(tree):
    python = tree / ".venv-system" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text((tree / ".venv" / "bin" / "python").read_text())
    python.chmod(0o755)
    result = run_setup(tree, ZUB_VENV=".venv-system")
    assert result.returncode == 0, result.stderr
    [install] = (tree / ".venv-system" / "pip-calls").read_text().splitlines()
    assert "-C build-dir=build/venv-system-{wheel_tag} " in install
    assert f"ZUB_LIBRAW_TOOLS_RECORD={tree}/.venv-system/libraw-tools" in install
    assert setup(tree, PIP_NO_INDEX="1") == (0, "")  # .venv's build is still current
