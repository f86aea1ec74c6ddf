#!/usr/bin/env bash
# Installs the module as a user would: builds a wheel from a clean clone of the
# repository (its committed state only), installs it into a fresh venv, and runs
# `zub-raw identify` (on its built-in sample) and an import check from a folder
# outside any source tree. It builds against the LibRaw this repository's set-up
# chooses (scripts/libraw_source.sh), and says which.
#     bash scripts/check_install.sh [REPOSITORY]    # default: this repository
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/libraw_source.sh
source "$here/scripts/libraw_source.sh"
libraw="$(libraw_source "$here")"
repository="${1:-$here}"
python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
git clone --quiet --no-hardlinks "$repository" "$work/clone"
"$python" -m venv "$work/venv"
venv_python="$work/venv/bin/python"
"$venv_python" -m pip wheel -q --no-deps --wheel-dir "$work/dist" \
    -C "cmake.define.ZUB_LIBRAW_SOURCE=$libraw" "$work/clone"
"$venv_python" -m pip install -q "$work"/dist/zub_libraw-*.whl

mkdir "$work/elsewhere"
cd "$work/elsewhere"
"$work/venv/bin/zub-raw" identify >identify.txt || { cat identify.txt; exit 1; }
grep -q "^camera: *Zub Synthetic Chart$" identify.txt || {
    echo "check_install: unexpected identify output:" >&2
    cat identify.txt >&2
    exit 1
}
# The toolkit's native part ships in the same wheel: the sample's embedded preview.
"$work/venv/bin/zub-raw" thumbnail -o thumbnail.png >thumbnail.txt || { cat thumbnail.txt; exit 1; }
"$venv_python" - "$work/venv" <<'EOF'
import importlib.metadata
import pathlib
import sys

import numpy as np

import zub_libraw

module = pathlib.Path(zub_libraw.__file__)
venv = pathlib.Path(sys.argv[1]).resolve()
assert venv in module.resolve().parents, f"imported {module}, not the installed wheel"
for typing_file in ("zub_libraw.pyi", "py.typed", "zub_libraw-stubs/__init__.pyi"):
    assert (module.parent / typing_file).is_file(), f"{typing_file} is not installed beside {module.name}"
processor = zub_libraw.LibRaw()
assert processor.open_file("no such file.raw") != zub_libraw.LibRaw_errors.LIBRAW_SUCCESS
assert np.asarray(processor.imgdata.rawdata).size == 0
built_against = importlib.metadata.distribution("zub_libraw").read_text("libraw-version.txt").strip()
print(f"check_install: {module.name} and its stub installed from a wheel; zub-raw identify and import ran outside the source tree")
print(f"check_install: the wheel was built against {built_against}")
EOF
