#!/usr/bin/env bash
# Builds the documentation site into build/docs (or $ZUB_DOCS_OUT): HTML, offline, with
# every warning and every broken link an error; --open then shows it in a browser. Needs
# the docs extra in the project's venv (scripts/test.sh installs it), or in the
# interpreter $ZUB_DOCS_PYTHON. Extra arguments go to sphinx-build.
set -euo pipefail
cd "$(dirname "$0")/.."
open=false
if [ "${1:-}" = "--open" ]; then
    open=true
    shift
fi
python=${ZUB_DOCS_PYTHON:-.venv/bin/python}
out=${ZUB_DOCS_OUT:-build/docs}
# -E reads every page each time: a page read before would not show its warnings again.
"$python" -m sphinx -E -W --keep-going -n -q -b html -c docs "$@" . "$out"
front="$(cd "$out" && pwd)/docs/index.html"
echo "docs: $front"
if $open; then
    "$python" -m webbrowser -t "file://$front"
fi
