#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (when missing), builds the module
# into the project's venv and installs it there. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(libraw-dev libraw-bin pkg-config g++ valgrind clang-format)
missing=()
for package in "${debian_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3
if [ ! -x .venv/bin/python ]; then
    "$python" -m venv .venv
fi
.venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' || {
    echo "the project's venv must run CPython 3.11 (set PYTHON to a 3.11 interpreter)" >&2
    exit 1
}
.venv/bin/python -m pip install -q ${ZUB_BUILD_OPTIONS:-} ".[test]"
