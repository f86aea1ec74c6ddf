#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (when missing), builds the module
# into the project's venv and installs it there with the extras in $ZUB_EXTRAS
# (default: test). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install_debian.sh libraw-dev libraw-bin pkg-config g++ valgrind

python=${PYTHON:-python3.11}
command -v "$python" >/dev/null || python=python3
if [ ! -x .venv/bin/python ]; then
    "$python" -m venv .venv
fi
.venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' || {
    echo "the project's venv must run CPython 3.11 (set PYTHON to a 3.11 interpreter)" >&2
    exit 1
}
.venv/bin/python -m pip install -q ${ZUB_BUILD_OPTIONS:-} ".[${ZUB_EXTRAS:-test}]"
