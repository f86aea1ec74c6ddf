#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (when missing), builds the module
# into the project's venv and installs it there with the extras in $ZUB_EXTRAS
# (default: test). Safe to run again: it is also the way to add an extra. ZUB_LIBRAW_SOURCE
# chooses the LibRaw (scripts/libraw_source.sh); ZUB_VENV names another venv folder of
# the clone (default .venv), built in its own build folder, e.g. .venv-system against the
# system's LibRaw.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=scripts/libraw_source.sh
source "$here/scripts/libraw_source.sh"
libraw="$(libraw_source "$here")"
cd "$here"

# chromium and its driver: the gallery's browser tests run the page in headless Chromium;
# autotools and the libraries' headers build LibRaw from its release source; bubblewrap
# is the reader's sandbox, libseccomp its allow-list, msgpack-cxx (header-only) the packer
# of its replies; the documentation's examples query with sqlite3's shell;
# exiftool is an oracle of the native part's metadata and of the cameras' previews.
bash scripts/install_debian.sh libraw-dev libraw-bin pkg-config g++ valgrind clang-format chromium chromium-driver \
    autoconf automake libtool liblcms2-dev libjpeg-dev zlib1g-dev bubblewrap libseccomp2 libseccomp-dev sqlite3 \
    libmsgpack-cxx-dev libimage-exiftool-perl

venv="${ZUB_VENV:-.venv}"
python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv "$venv"
fi
"$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' || {
    echo "the project's venv must run CPython 3.11 (set PYTHON to a 3.11 interpreter)" >&2
    exit 1
}

# The install is skipped while the venv holds a build of exactly these inputs: every
# file the build or the installed packages come from (src/ holds the toolkit too, which
# is installed as a copy), the dependency pins (pyproject.toml, this script), the build
# options, the LibRaw chosen (the tarball's content, Debian's source package pinned in
# cmake/, or the system's LibRaw headers' package), and while the installed module still
# runs the LibRaw it was built with (a pip install of the clone by hand may have rebuilt
# it against another). Nothing else needs the index then. Warnings are errors: the
# project's own code builds without any on this system.
build_options="-C cmake.define.ZUB_WERROR=ON ${ZUB_BUILD_OPTIONS:-}"
[ "$venv" = .venv ] || build_options="$build_options -C build-dir=build/${venv#.}-{wheel_tag}"
stamp_file="$venv/zub-setup-stamp"
stamp="$(
    {
        find pyproject.toml CMakeLists.txt cmake src stubs scripts/setup.sh scripts/libraw_source.sh \
            -type f ! -path '*/__pycache__/*' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
        echo "options: $build_options"
        echo "libraw: $libraw"
        if [ "$libraw" = system ]; then
            echo "libraw-dev: $(dpkg-query -W -f='${Version}' libraw-dev)"
        elif [ "$libraw" != debian ]; then
            sha256sum <"$libraw"
        fi
    } | sha256sum | cut -d' ' -f1
)"
# The stamp's first line is that hash, the second the extras installed with it, the third
# the LibRaw the module said it runs once installed (`zub-raw --version`). An
# extra stays installed, so a set-up that asks for fewer (identify after the tests)
# has nothing to do, and one that asks for more installs them all again.
extras_list() { tr ', ' '\n\n' | sed '/^$/d' | LC_ALL=C sort -u | paste -sd, -; }
wanted="$(extras_list <<<"${ZUB_EXTRAS:-test}")"
built="$(sed -n 1p "$stamp_file" 2>/dev/null || true)"
installed="$(sed -n 2p "$stamp_file" 2>/dev/null || true)"
linked="$(sed -n 3p "$stamp_file" 2>/dev/null || true)"
all="$(extras_list <<<"$installed,$wanted")"
runs() { "$venv/bin/zub-raw" --version 2>/dev/null | grep '^LibRaw ' || true; }
# The console script goes with the package: without it the build is gone too.
if [ "$built" = "$stamp" ] && [ "$all" = "$installed" ] && [ -x "$venv/bin/zub-raw" ]; then
    now="$(runs)"
    [ "$now" != "$linked" ] || exit 0
    echo "setup: the module in $venv runs ${now:-no LibRaw}, not the ${linked:-(unknown)} it was set up with: rebuilding the module" >&2
elif [ -e "$stamp_file" ]; then
    echo "setup: $venv holds no build of the current sources, options, pins and extras: rebuilding the module" >&2
else
    echo "setup: building the module into $venv (a minute or two)" >&2
fi
echo "setup: building against $(libraw_source_said "$libraw")" >&2
rm -f "$stamp_file"
# The build records the folder of LibRaw's sample programs there: the tests' oracles.
# shellcheck disable=SC2086  # the options are several words
"$venv/bin/python" -m pip install -q $build_options -C "cmake.define.ZUB_LIBRAW_SOURCE=$libraw" \
    -C "cmake.define.ZUB_LIBRAW_TOOLS_RECORD=$here/$venv/libraw-tools" ".[$all]"
now="$(runs)"
[ -n "$now" ] || {
    echo "setup: the module installed into $venv does not run (zub-raw --version names no LibRaw)" >&2
    exit 1
}
# The fast loop (scripts/dev_build.sh) builds with the same choice.
echo "$libraw" >"$venv/libraw-source"
printf '%s\n%s\n%s\n' "$stamp" "$all" "$now" >"$stamp_file"
