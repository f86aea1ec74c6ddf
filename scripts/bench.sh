#!/usr/bin/env bash
# Sets up and builds when needed, builds the direct LibRaw program, then runs the
# benchmarks: prints one table and writes it to docs/benchmarks.md.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
cd "$here"
direct=build/bench/direct
if [ ! -x "$direct" ] || [ bench/direct.cpp -nt "$direct" ]; then
    mkdir -p build/bench
    # shellcheck disable=SC2046  # pkg-config prints several flags
    "${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra bench/direct.cpp $(pkg-config --cflags --libs libraw_r) -o "$direct"
fi
exec .venv/bin/python bench/run.py --direct "$direct" "$@"
