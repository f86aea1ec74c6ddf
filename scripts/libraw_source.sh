# shellcheck shell=bash
# Sourced by the scripts that build the module: which LibRaw the build takes.
# ZUB_LIBRAW_SOURCE is `debian`, Debian 13's source package of LibRaw fetched through apt
# (cmake/debian_libraw.sh) and built with its patch series; a LibRaw release source
# tarball of the user's own (relative to the current folder), built as it is; or
# `system`, pkg-config's libraw_r. By default Debian's source package, or the system's
# where it cannot be had, said in one line.

# The cache LibRaw builds from source are kept in, as cmake/libraw_source.cmake has it.
libraw_cache() { echo "${XDG_CACHE_HOME:-$HOME/.cache}/zub_libraw"; }

# Prints the choice for the clone at $1: debian, the tarball's absolute path, or system.
libraw_source() {
    local source="${ZUB_LIBRAW_SOURCE:-}" said
    if [ -z "$source" ]; then
        if said="$(bash "$1/cmake/debian_libraw.sh" "$(libraw_cache)" 2>&1 >/dev/null)"; then
            [ -z "$said" ] || echo "$said" >&2
            source=debian
        else
            echo "$(tail -n 1 <<<"$said"): building against the system's LibRaw instead" >&2
            source=system
        fi
    fi
    if [ "$source" = system ] || [ "$source" = debian ]; then
        echo "$source"
    elif [ -f "$source" ]; then
        realpath "$source"
    else
        echo "ZUB_LIBRAW_SOURCE: no file $source (give a LibRaw release tarball, debian or system)" >&2
        return 1
    fi
}

# Prints which LibRaw the build with the choice $1 takes and from where.
libraw_source_said() {
    if [ "$1" = system ]; then
        echo "the system's LibRaw $(pkg-config --modversion libraw_r 2>/dev/null || echo '(not installed)'), pkg-config's libraw_r"
    elif [ "$1" = debian ]; then
        echo "LibRaw from Debian's source package $(sed -n 's/^set(ZUB_LIBRAW_DEBIAN_\(PACKAGE\|VERSION\) \(.*\))$/\2/p' "$(dirname "${BASH_SOURCE[0]}")/../cmake/libraw_source.cmake" | paste -sd' ')"
    else
        echo "LibRaw from the release tarball $1 (SHA-256 $(sha256sum <"$1" | cut -d' ' -f1))"
    fi
}
