# shellcheck shell=bash
# Sourced by the scripts that build the module: which LibRaw the build takes.
# ZUB_LIBRAW_SOURCE names a LibRaw release source tarball (relative to the current
# folder) or `system`, pkg-config's libraw_r; by default the release tarball in the
# ../shared folder beside the clone where there is one, else the system's.

# Prints the choice for the clone at $1: the tarball's absolute path, or system.
libraw_source() {
    local source="${ZUB_LIBRAW_SOURCE:-}"
    if [ -z "$source" ]; then
        source="$1/../shared/libraw/LibRaw-0.22.2.tar.gz"
        [ -f "$source" ] || source=system
    fi
    if [ "$source" = system ]; then
        echo system
    elif [ -f "$source" ]; then
        realpath "$source"
    else
        echo "ZUB_LIBRAW_SOURCE: no file $source (give a LibRaw release tarball, or system)" >&2
        return 1
    fi
}

# Prints which LibRaw the build with the choice $1 takes and from where.
libraw_source_said() {
    if [ "$1" = system ]; then
        echo "the system's LibRaw $(pkg-config --modversion libraw_r 2>/dev/null || echo '(not installed)'), pkg-config's libraw_r"
    else
        echo "LibRaw from the release tarball $1"
    fi
}
