#!/usr/bin/env bash
# Fetches the Debian source package of LibRaw that libraw_source.cmake pins (its release
# tarball, the .orig.tar.gz, and its packaging, the .debian.tar.xz) by name and version
# through apt, with an apt configuration of the project's own under CACHE/apt: a deb-src
# entry for the package's suite on the archive the machine's own apt sources name, and
# its own lists, cache and state. The machine's /etc/apt sources are never read by apt
# nor changed. Prints the folder holding the two files, checked against the pinned
# SHA-256 values (the guarantee: the archive serves no .dsc for this version, so apt's
# own verdict is not relied on). Says why in one line and fails where they cannot be had.
#     debian_libraw.sh CACHE
set -euo pipefail
cache="$1"
here="$(cd "$(dirname "$0")" && pwd)"

# The pins, from their one home.
pin() { sed -n "s/^set(ZUB_LIBRAW_$1 \([^ )]*\))\$/\1/p" "$here/libraw_source.cmake"; }
suite="$(pin DEBIAN_SUITE)"
package="$(pin DEBIAN_PACKAGE)"
version="$(pin DEBIAN_VERSION)"
release="${version%-*}"
orig="${package}_$release.orig.tar.gz"
packaging="${package}_$version.debian.tar.xz"
orig_sha256="$(pin "${release}_SHA256")"
packaging_sha256="$(pin DEBIAN_SHA256)"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

folder="$cache/debian/${package}_$version"
checked() {
    [ -f "$1/$orig" ] && [ -f "$1/$packaging" ] &&
        sha256sum --check --status <<<"$orig_sha256  $1/$orig
$packaging_sha256  $1/$packaging"
}
if checked "$folder"; then
    echo "$folder"
    exit 0
fi
fail() {
    echo "libraw: Debian's source package $package $version cannot be had here: $1" >&2
    exit 1
}
command -v apt-get >/dev/null || fail "no apt-get"
[ -r "$keyring" ] || fail "no Debian archive keyring ($keyring)"

# The archive: the first one the machine's own apt sources name for Debian's main suites
# (deb822 .sources files, then one-line sources.list entries).
archive="$(
    {
        for file in /etc/apt/sources.list.d/*.sources; do
            [ -r "$file" ] || continue
            awk 'BEGIN { RS = ""; FS = "\n" }
                 /(^|\n)Signed-By: *\/usr\/share\/keyrings\/debian-archive-keyring\.gpg/ {
                     for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, uris, " "); print uris[2] }
                 }' "$file"
        done
        for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
            [ -r "$file" ] || continue
            awk '$1 == "deb" { sub(/\[[^]]*\] */, ""); print $2 }' "$file"
        done
    } | { grep -v -- '-security/*$' || true; } | head -n 1
)"
[ -n "$archive" ] || fail "the machine's apt sources name no Debian archive"

mkdir -p "$cache/debian"
exec 9>"$folder.lock"
flock 9
if checked "$folder"; then
    echo "$folder"
    exit 0
fi
apt="$cache/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/state"
echo "deb-src [signed-by=$keyring] $archive $suite main" >"$apt/sources.list"
options=(
    -o "Dir::Etc::sourcelist=$apt/sources.list" -o Dir::Etc::sourceparts=-
    -o "Dir::State=$apt/state" -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
    -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)"
)
work="$(mktemp -d "$folder.fetching.XXXXXX")"
trap 'rm -rf "$work"' EXIT
echo "libraw: fetching Debian's source package $package $version ($suite) through apt" >&2
apt-get -qq "${options[@]}" update >"$work/apt.log" 2>&1 || fail "apt could not read $suite's source index ($(tail -n 1 "$work/apt.log"))"
# The archive answers 404 for this version's .dsc after serving both tarballs, so apt's
# exit status says nothing: the checksums below do.
(cd "$work" && apt-get -qq "${options[@]}" source --download-only "$package=$version" >>apt.log 2>&1) || true
checked "$work" || fail "apt did not fetch $orig and $packaging with the pinned checksums ($(tail -n 1 "$work/apt.log"))"
mkdir "$work/checked"
mv "$work/$orig" "$work/$packaging" "$work/checked/"
rm -rf "$folder"
mv "$work/checked" "$folder"
echo "$folder"
