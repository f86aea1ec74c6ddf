#!/usr/bin/env bash
# Builds the documentation site into build/docs (HTML, offline), with every warning and
# every broken link an error; --open then shows it in a browser. Needs the docs extra
# in the project's venv (scripts/test.sh installs it). Extra arguments go to sphinx-build.
set -euo pipefail
cd "$(dirname "$0")/.."
open=false
if [ "${1:-}" = "--open" ]; then
    open=true
    shift
fi
python=${ZUB_DOCS_PYTHON:-.venv/bin/python}
# -E reads every page each time: a page read before would not show its warnings again.
"$python" -m sphinx -E -W --keep-going -n -q -b html -c docs "$@" . build/docs
echo "docs: build/docs/docs/index.html"
if $open; then
    "$python" -m webbrowser -t "file://$PWD/build/docs/docs/index.html"
fi
