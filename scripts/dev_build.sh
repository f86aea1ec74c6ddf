#!/usr/bin/env bash
# The fast loop: rebuilds the module and the toolkit's native part into the venv set-up
# made (ZUB_VENV, default .venv), against the LibRaw set-up chose for it. The first run
# builds without pip's isolation into a build folder of its own (build/dev for .venv),
# whose compiler flags keep pointing at pybind11 in the venv; each later run recompiles
# only the units that changed and installs them over the venv's.
#     bash scripts/dev_build.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
venv="${ZUB_VENV:-.venv}"
[ -f "$venv/libraw-source" ] || {
    echo "dev_build: $venv was not made by scripts/setup.sh: run it first" >&2
    exit 1
}
libraw="$(cat "$venv/libraw-source")"
build="build/dev${venv#.venv}"
site="$venv/lib/python3.11/site-packages"
if grep -qxF "ZUB_LIBRAW_SOURCE:STRING=$libraw" "$build/CMakeCache.txt" 2>/dev/null; then
    cmake --build "$build"
    cmake --install "$build" --prefix "$site"
else
    # The build's own requirements, as pyproject.toml pins them, into the venv.
    mapfile -t requires < <("$venv/bin/python" -c \
        'import tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"], sep="\n")')
    "$venv/bin/python" -m pip install -q "${requires[@]}"
    "$venv/bin/python" -m pip install -q --no-deps --no-build-isolation -C "build-dir=$build" \
        -C cmake.define.ZUB_WERROR=ON -C "cmake.define.ZUB_LIBRAW_SOURCE=$libraw" \
        -C "cmake.define.ZUB_LIBRAW_TOOLS_RECORD=$here/$venv/libraw-tools" .
fi
