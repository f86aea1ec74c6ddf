#!/usr/bin/env bash
# Sets up and builds when needed, installs the benchmark-only dependencies, builds
# the direct LibRaw program, then runs the benchmarks: bench/run.py prints its
# table and writes docs/benchmarks.md; the toolkit's benchmark scripts, where
# they exist, write theirs; bench/plot.py draws all their rows into docs/benchmarks.png.
# The machine may be shared: run it under `nice` there; the ratios are taken in
# one run, side by side, and the decode overhead in instructions.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ZUB_EXTRAS=test,bench bash "$here/scripts/setup.sh"
cd "$here"
bash scripts/install_debian.sh dcraw libimage-exiftool-perl valgrind

direct=build/bench/direct
if [ ! -x "$direct" ] || [ bench/direct.cpp -nt "$direct" ]; then
    mkdir -p build/bench
    # shellcheck disable=SC2046  # pkg-config prints several flags
    "${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra bench/direct.cpp $(pkg-config --cflags --libs libraw_r) -o "$direct"
fi
.venv/bin/python bench/run.py --direct "$direct" --json build/bench/run.json "$@"
for toolkit in develop catalogue thumbnails; do
    if [ -f "bench/$toolkit.py" ]; then
        .venv/bin/python "bench/$toolkit.py"
    fi
done
.venv/bin/python bench/plot.py docs/benchmarks.png build/bench/run.json build/bench/develop.json \
    build/bench/catalogue.json
