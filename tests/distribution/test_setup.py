"""scripts/setup.sh installs into the venv only when what the build comes from changed."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
from collections.abc import Callable

import pytest
from conftest import ROOT

pytestmark = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    reason="runs set-up in a copy of the tree: the run without the sanitizer covers it",
)

# Stands in for the venv's interpreter: records pip's installs instead of building,
# and installs the console script as the real install would.
FAKE_PYTHON = """#!/bin/sh
bin="$(dirname "$0")"
if [ "$1" = "-m" ] && [ "$2" = "pip" ]; then
    echo "$*" >>"$bin/../pip-calls"
    printf '#!/bin/sh\\n' >"$bin/zub-raw" && chmod +x "$bin/zub-raw"
    exit 0
fi
exec {python} "$@"
"""


@pytest.fixture
def tree(tmp_path) -> pathlib.Path:
    """A copy of what set-up reads, with a venv whose pip only records, set up once."""
    tree = tmp_path / "tree"
    no_caches = shutil.ignore_patterns("__pycache__")
    for folder in ("src", "stubs", "scripts"):
        shutil.copytree(ROOT / folder, tree / folder, ignore=no_caches)
    for name in ("pyproject.toml", "CMakeLists.txt"):
        shutil.copy2(ROOT / name, tree / name)
    python = tree / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(FAKE_PYTHON.format(python=getattr(sys, "_base_executable", sys.executable)))
    python.chmod(0o755)
    assert setup(tree) == (1, "setup: building the module into .venv (a minute or two)")
    return tree


def setup(tree: pathlib.Path, **env: str) -> tuple[int, str]:
    """Runs set-up: the number of installs it made and what it said."""
    calls = tree / ".venv" / "pip-calls"
    calls.unlink(missing_ok=True)
    settings = ("ZUB_BUILD_OPTIONS", "ZUB_EXTRAS")
    environment = {k: v for k, v in os.environ.items() if k not in settings} | env
    result = subprocess.run(
        ["bash", str(tree / "scripts" / "setup.sh")],
        env=environment,
        capture_output=True,
        text=True,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    installs = calls.read_text().splitlines() if calls.exists() else []
    return len(installs), result.stderr.strip()


def append(name: str, text: str) -> Callable[[pathlib.Path], None]:
    return lambda tree: (tree / name).write_text((tree / name).read_text() + text)


@pytest.mark.parametrize(
    "change",
    [
        append("src/module/module.cpp", "// changed\n"),
        append("src/zub_libraw_tools/cli.py", "# changed\n"),  # installed as a copy, not linked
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
    [last] = (tree / ".venv" / "pip-calls").read_text().splitlines()
    assert last.endswith(".[bench,docs,test]")


def test_nothing_the_build_ignores_installs_again(tree):
    assert setup(tree, PIP_NO_INDEX="1") == (0, "")
    os.utime(tree / "src" / "module" / "module.cpp")
    cache = tree / "src" / "zub_libraw_tools" / "__pycache__"
    cache.mkdir()
    (cache / "cli.cpython-311.pyc").write_bytes(b"compiled")
    assert setup(tree, PIP_NO_INDEX="1") == (0, "")
