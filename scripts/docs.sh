#!/usr/bin/env bash
# Builds the documentation site into build/docs (or $ZUB_DOCS_OUT): HTML, offline, with
# every warning and every broken link an error; --open then shows it in a browser (or says
# where it is, without a display). Needs the docs extra in the project's venv
# (ZUB_EXTRAS=docs bash scripts/setup.sh; scripts/test.sh installs it), or in the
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
if ! command -v "$python" >/dev/null; then
    echo "docs: no $python: bash scripts/setup.sh makes the venv (ZUB_EXTRAS=docs for the site)" >&2
    exit 1
fi
if ! "$python" -c "import sphinx, myst_parser, sphinxarg" 2>/dev/null; then
    echo "docs: the site needs the docs extra in $python: ZUB_EXTRAS=docs bash scripts/setup.sh" >&2
    exit 1
fi
# -E reads every page each time: a page read before would not show its warnings again.
"$python" -m sphinx -E -W --keep-going -n -q -b html -c docs "$@" . "$out"
front="$(cd "$out" && pwd)/docs/index.html"
echo "docs: $front"
if $open; then
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
        echo "docs: no display to open it on (DISPLAY is not set): open the file above in a browser" >&2
    elif ! "$python" -c "import sys, webbrowser; sys.exit(not webbrowser.open_new_tab(sys.argv[1]))" \
        "file://$front"; then
        echo "docs: found no browser to open it: open the file above in one" >&2
    fi
fi
