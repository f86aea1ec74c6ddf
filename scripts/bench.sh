#!/usr/bin/env bash
# Sets up and builds when needed, installs the benchmark-only dependencies, builds
# the direct LibRaw program, then runs every benchmark family listed below: each
# bench/NAME.py prints its table and writes docs/benchmarks-NAME.md and
# docs/benchmarks-NAME.json; bench/plot.py then draws the rows of all families
# into docs/benchmarks.png and links their pages from docs/benchmarks.md.
# Options (--rounds N) go to every family; ZUB_BENCH="NAME ..." runs only those
# (the plot keeps the others' committed rows). The machine may be shared: run it
# under `nice` there; the ratios are taken in one run, side by side, and the
# decode overhead in instructions.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

# One benchmark family per line, in the order of the plot: bench/NAME.py over
# bench/common.py.
benchmarks=(
    decode
    peers
    develop
    catalogue
    isolation
    thumbnails
    gallery
)

ZUB_EXTRAS=test,bench,cluster bash "$here/scripts/setup.sh"
cd "$here"
bash scripts/install_debian.sh dcraw libimage-exiftool-perl valgrind

# The direct program links the LibRaw the module links: a build from source (Debian's
# source package or a release tarball) lies beside the sample programs set-up recorded (its bin/), the system's has its
# programs in /usr/bin and is pkg-config's.
libraw_build="$(dirname "$(cat .venv/libraw-tools 2>/dev/null || echo /usr/bin)")"
if [ -f "$libraw_build/lib/pkgconfig/libraw_r.pc" ]; then
    libraw_flags="$(PKG_CONFIG_PATH="$libraw_build/lib/pkgconfig" pkg-config --cflags --libs libraw_r) -Wl,-rpath,$libraw_build/lib"
else
    libraw_flags="$(pkg-config --cflags --libs libraw_r)"
fi
direct=build/bench/direct
if [ ! -x "$direct" ] || [ bench/direct.cpp -nt "$direct" ] || [ "$(cat "$direct.flags" 2>/dev/null)" != "$libraw_flags" ]; then
    mkdir -p build/bench
    # shellcheck disable=SC2086  # pkg-config prints several flags
    "${CXX:-g++}" -std=c++20 -O2 -Wall -Wextra bench/direct.cpp $libraw_flags -o "$direct"
    echo "$libraw_flags" >"$direct.flags"
fi
# shellcheck disable=SC2206  # a list of names
chosen=(${ZUB_BENCH:-${benchmarks[@]}})
for name in "${chosen[@]}"; do
    .venv/bin/python "bench/$name.py" "$@"
done
.venv/bin/python bench/plot.py "${benchmarks[@]}"
