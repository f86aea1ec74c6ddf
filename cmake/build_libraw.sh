#!/usr/bin/env bash
# Builds libraw_r and LibRaw's sample programs from a release tarball into PREFIX, with
# OpenMP, libjpeg, zlib and lcms2; given a Debian source package's packaging (its
# .debian.tar.xz), with the patches of its debian/patches/series applied in order first.
# PREFIX is the cache entry: it appears complete or not at all (built beside it, then
# renamed), and builds of the same entry started together wait on one lock instead of racing.
#     build_libraw.sh TARBALL PREFIX [PACKAGING]
set -euo pipefail
tarball="$1"
prefix="$2"
packaging="${3:-}"
[ -d "$prefix" ] && exit 0
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
[ -d "$prefix" ] && exit 0

work="$(mktemp -d "$prefix.building.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log="$work/build.log"
echo "libraw: building $(basename "$tarball") into $prefix (a minute or two, once)" >&2
# LibRaw is built the same whatever flags the module's build runs with.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
jobs="$(nproc)"
[ "$jobs" -le 4 ] || jobs=4
# Run outside any condition, where bash would ignore the subshell's set -e: each step
# must stop the build when it fails, a patch that does not apply first of all.
set +e
(
    set -euo pipefail
    mkdir "$work/source"
    tar -xzf "$tarball" -C "$work/source" --strip-components=1
    cd "$work/source"
    if [ -n "$packaging" ]; then
        tar -xJf "$packaging"
        # The series: one patch a line, after optional options; comments and blank lines aside.
        for patch in $(sed -e 's/#.*//' debian/patches/series | awk 'NF { print $1 }'); do
            echo "applying debian/patches/$patch"
            patch -p1 --forward --batch <"debian/patches/$patch"
        done
    fi
    autoreconf --install
    ./configure --prefix="$prefix" --disable-static \
        --enable-openmp --enable-jpeg --enable-zlib --enable-lcms
    make -j"$jobs"
    make install DESTDIR="$work/staged"
) >"$log" 2>&1
built=$?
set -e
if [ "$built" -ne 0 ]; then
    tail -n 30 "$log" >&2
    echo "libraw: the build of $(basename "$tarball") failed (its log's end above)" >&2
    exit 1
fi
# configure leaves out a library it cannot find instead of failing: insist on all four.
needed="$(readelf -d "$work/staged$prefix"/lib/libraw_r.so | grep NEEDED)"
for library in libgomp libjpeg libz liblcms2; do
    grep -q "\[$library\.so" <<<"$needed" || {
        echo "libraw: libraw_r was built without $library (install its development package)" >&2
        exit 1
    }
done
mv "$work/staged$prefix" "$prefix"
