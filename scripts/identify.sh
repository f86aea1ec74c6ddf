#!/usr/bin/env bash
# Sets up and builds when needed, then identifies a raw file (the built-in sample when none is given).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/setup.sh"
exec "$here/.venv/bin/zub-raw" identify "$@"
