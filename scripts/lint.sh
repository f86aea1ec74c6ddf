#!/usr/bin/env bash
# Formatting, lint and types of the Python code (settings in pyproject.toml), in the
# project's venv as scripts/setup.sh makes it.
set -euo pipefail
cd "$(dirname "$0")/.."
.venv/bin/ruff format --check .
.venv/bin/ruff check .
.venv/bin/python -m mypy
