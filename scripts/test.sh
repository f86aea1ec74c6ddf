#!/usr/bin/env bash
# Sets up and builds when needed, checks formatting and lint, builds the documentation,
# then runs the whole test suite.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
ZUB_EXTRAS=test,cluster,docs,bench bash "$here/scripts/setup.sh"
cd "$here"
bash scripts/install_debian.sh sqlite3  # the documentation's examples query with its shell
bash scripts/check_format.sh
bash scripts/lint.sh
bash scripts/docs.sh
bash scripts/check_install.sh
.venv/bin/python -m pytest "$@"
bash scripts/sanitize.sh "$@"
