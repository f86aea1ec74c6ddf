#!/usr/bin/env bash
# Sets up and builds when needed, checks formatting and lint, builds the documentation,
# then runs the whole test suite, the sanitizer run included, against the LibRaw set-up
# chooses (by default LibRaw 0.21.4 from Debian 13's source package), and the suite once
# more against the system's LibRaw (Debian's 0.20.2) in .venv-system. Every run goes
# ahead when one before it fails; the script fails when any did. Each step's time is
# printed as it ends, and all of them at the end.
# The suites run in parallel, one pytest-xdist worker per CPU this process may use
# (ZUB_TEST_WORKERS=N for another number); extra arguments go to every pytest run.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
extras=test,cluster,docs,bench
workers=(-n "${ZUB_TEST_WORKERS:-$(nproc)}")

times=()
# step NAME COMMAND...: runs COMMAND, and says how long it took and whether it failed.
step() {
    local name="$1" start=$SECONDS status=0
    shift
    "$@" || status=$?
    local said
    said="$(printf '%5d s  %s' $((SECONDS - start)) "$name")"
    [ "$status" = 0 ] || said="$said (failed, exit status $status)"
    times+=("$said")
    echo "test.sh: $said" >&2
    return "$status"
}
summary() {
    echo "test.sh: the steps' times (wall clock, $(nproc) CPUs):" >&2
    printf '  %s\n' "${times[@]}" "$(printf '%5d s  all' "$SECONDS")" >&2
}
trap summary EXIT

step "set-up (.venv)" env ZUB_EXTRAS=$extras bash scripts/setup.sh
step "formatting" bash scripts/check_format.sh
step "lint and types" bash scripts/lint.sh
step "documentation" bash scripts/docs.sh
step "install check" bash scripts/check_install.sh

# Which tests run on which build: all of them on the LibRaw set-up chooses. Under the
# sanitizers, all but the pages' (tests/docs: their text, their site and their examples,
# which call the library the other folders test there) and the benchmark helper's: pure
# Python, slow under the sanitizers' allocator, and no native code of ours that the other
# folders do not run.
# On the system's LibRaw, every test whose outcome LibRaw's release can change: not the
# pages (written for the LibRaw a wheel carries), the benchmark helper, the gallery's
# page (its catalogues name files it never opens), the layering check, nor the set-up
# scripts' tests, which read no LibRaw.
pure_python=(--ignore=tests/docs --ignore=tests/bench)
independent_of_libraw=(
    "${pure_python[@]}"
    --ignore=tests/tools/gallery
    --ignore=tests/tools/test_layering.py
    --ignore=tests/distribution/test_setup.py --ignore=tests/distribution/test_libraw_source.py
)
status=0
step "suite on set-up's LibRaw" .venv/bin/python -m pytest "${workers[@]}" "$@" || status=1
step "suite under the sanitizers" bash scripts/sanitize.sh "${workers[@]}" "${pure_python[@]}" "$@" || status=1
export ZUB_LIBRAW_SOURCE=system
step "set-up (.venv-system)" env ZUB_VENV=.venv-system ZUB_EXTRAS=$extras bash scripts/setup.sh || status=1
step "suite on the system's LibRaw" .venv-system/bin/python -m pytest "${workers[@]}" \
    "${independent_of_libraw[@]}" "$@" || status=1
exit "$status"
