#!/usr/bin/env bash
# Sets up and builds when needed, checks formatting and lint, builds the documentation,
# then runs the whole test suite, the sanitizer run included, against the LibRaw set-up
# chooses (by default LibRaw 0.21.4 from Debian 13's source package), and the suite once more
# against the system's LibRaw (Debian's 0.20.2) in .venv-system. Every run goes ahead
# when one before it fails; the script fails when any did.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
extras=test,cluster,docs,bench
ZUB_EXTRAS=$extras bash "$here/scripts/setup.sh"
cd "$here"
bash scripts/check_format.sh
bash scripts/lint.sh
bash scripts/docs.sh
bash scripts/check_install.sh
status=0
.venv/bin/python -m pytest "$@" || status=1
bash scripts/sanitize.sh "$@" || status=1
export ZUB_LIBRAW_SOURCE=system
ZUB_VENV=.venv-system ZUB_EXTRAS=$extras bash scripts/setup.sh
.venv-system/bin/python -m pytest "$@" || status=1
exit "$status"
