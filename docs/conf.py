"""Sphinx settings of the documentation site: `bash scripts/docs.sh` builds it.

The source root is the repository, so the site's pages are the files themselves:
README.md is the front page (docs/index.md includes it), CONTRIBUTING.md a page of
its own, docs/ the rest. Only those are read.
"""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The toolkit is documented from the source tree, as the tests run it.
sys.path[:0] = [str(ROOT / "src"), str(ROOT / "docs" / "_ext")]

project = "zub_libraw"
author = "the zub_libraw developers"
release = version = "0.1.0"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinxarg.ext",
    "module_reference",
    "bench_figures",
]
root_doc = "docs/index"
include_patterns = ["docs/**", "CONTRIBUTING.md"]
exclude_patterns = ["docs/_ext/**"]
source_suffix = {".md": "markdown"}

# Headings up to the third level are link targets, as GitHub makes them.
myst_heading_anchors = 3

# Every reference must resolve: a link to a page, a heading or one of the project's
# names that does not exist fails the build. Names from other projects are shown
# without a link, since the build reaches no network for their inventories.
nitpicky = True
nitpick_ignore_regex = [(r"py:.*", r"(?!zub_libraw).*")]

# The side bar lists pages and headings; the reference's names are on its pages.
toc_object_entries = False
add_module_names = False

autodoc_default_options = {"members": True, "undoc-members": True, "member-order": "bysource"}
autodoc_typehints_format = "short"
autodoc_preserve_defaults = True

# Texts are shown as they are (LibRaw's docstrings quote with straight quotes).
smartquotes = False

html_theme = "alabaster"
html_static_path = ["_static"]  # beside this file
html_css_files = ["site.css"]
html_theme_options = {
    "description": "LibRaw for Python",
    "show_relbars": True,
    "page_width": "1240px",
}
html_show_sourcelink = False
html_show_copyright = False  # the licence is not decided yet
html_copy_source = False
