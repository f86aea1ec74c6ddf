#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into its
# own venv (.venv-asan), with the test, cluster and docs extras (the Parquet and Dask
# tests run here too, Dask's dataframes on the docs extra's pandas), and runs the whole
# test suite against it. Any sanitizer report fails the run. Extra arguments go to
# pytest (-n N: N workers, as pytest-xdist's).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/libraw_source.sh
source "$here/scripts/libraw_source.sh"
libraw="$(libraw_source "$here")"
cd "$here"

# The normal set-up (Debian packages, .venv) comes first; scripts/test.sh has run it.
[ -x .venv/bin/python ] || bash scripts/setup.sh

# The same LibRaw as set-up's, from the same cache: LibRaw itself is not instrumented.
[ -x .venv-asan/bin/python ] || "$(.venv/bin/python -c 'import sys; print(sys._base_executable)')" -m venv .venv-asan
.venv-asan/bin/python -m pip install -q \
    -C cmake.define.ZUB_SANITIZE=ON -C cmake.define.ZUB_WERROR=ON -C install.strip=false \
    -C "cmake.define.ZUB_LIBRAW_SOURCE=$libraw" -C "cmake.define.ZUB_LIBRAW_TOOLS_RECORD=$here/.venv-asan/libraw-tools" \
    -C build-dir=build/asan-{wheel_tag} ".[test,cluster,docs]"

# The interpreter is not instrumented, so the runtimes must be loaded first; with
# libstdc++ preloaded too, ASan's __cxa_throw interceptor works when LibRaw throws.
runtimes=()
for library in libasan.so libubsan.so libstdc++.so; do
    runtimes+=("$(realpath "$(g++ -print-file-name="$library")")")
done

# Reports go to files, since a process that aborts takes pytest's captured output
# with it. The mutation tests collect (and remove) the reports of the children they
# watch die inside LibRaw; every report left afterwards fails the run.
reports="$PWD/build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Leak detection is off because the interpreter keeps its own allocations until
# exit; the leak tests measure live heap bytes through the sanitizer instead.
# allocator_may_return_null: an absurd allocation fails as malloc would, so
# LibRaw's own out-of-memory handling is what gets tested.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1:abort_on_error=1"
# Python objects are then allocated by ASan too, so a use after free of one is seen.
export PYTHONMALLOC=malloc
status=0
LD_PRELOAD="${runtimes[*]}" .venv-asan/bin/python -m pytest -p no:cacheprovider "$@" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
    echo "sanitizer reports:" >&2
    cat "$reports"/* >&2
    status=1
fi
exit "$status"
