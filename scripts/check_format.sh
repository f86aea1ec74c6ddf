#!/usr/bin/env bash
# Fails when a C++ source of the project is not formatted as .clang-format says
# (Debian's clang-format, installed by scripts/setup.sh). `clang-format -i FILE` fixes it.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' | xargs -0 clang-format --dry-run --Werror
