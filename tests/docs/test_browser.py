"""The built site in headless Chromium at a 1280-pixel window: every code block fits the
text column, so no reader scrolls sideways to see a command or its output.

Outside CI this skips when the browser is absent; in CI it must run.
"""

from __future__ import annotations

import pathlib

import pytest
from docs_support import ROOT, WITHOUT_DOCS, blocks, built_site, page_id

pytest.importorskip("sphinx", reason=WITHOUT_DOCS)

from support import start_browser  # noqa: E402

pytestmark = pytest.mark.browser

# [scroll width, client width, text] of every <pre> wider than its box.
OVERFLOWING = """
return [...document.querySelectorAll('pre')]
  .filter(pre => pre.scrollWidth > pre.clientWidth)
  .map(pre => [pre.scrollWidth, pre.clientWidth, pre.textContent]);
"""


@pytest.fixture(scope="module")
def browser():
    driver = start_browser(1280, 900)
    yield driver
    driver.quit()


def sources(site: pathlib.Path, html: pathlib.Path) -> list[pathlib.Path]:
    """The Markdown a built page comes from (the front page includes the README)."""
    relative = html.relative_to(site).with_suffix(".md")
    found = [path for path in (ROOT / relative,) if path.is_file()]
    return found + [ROOT / "README.md"] if relative.as_posix() == "docs/index.md" else found


def where(site: pathlib.Path, html: pathlib.Path, text: str) -> str:
    """page:line of the block whose first line the <pre> starts with, else the page."""
    first = text.strip().partition("\n")[0]
    for page in sources(site, html):
        for block in blocks(page):
            if block.source.strip().partition("\n")[0] == first:
                return block.where
    return f"{html.relative_to(site).as_posix()} (a block starting {first[:40]!r})"


def too_wide(driver, site: pathlib.Path, html: pathlib.Path) -> list[str]:
    driver.get(html.resolve().as_uri())
    found = []
    for scroll, client, text in driver.execute_script(OVERFLOWING):
        longest = max(text.splitlines(), key=len)
        found.append(
            f"{where(site, html, text)}: {scroll - client}px wider than its box, "
            f"its longest line {len(longest)} columns: {longest[:50]!r}"
        )
    return found


def test_every_code_block_fits_the_text_column(browser, tmp_path_factory):
    site = built_site(tmp_path_factory)
    found = [
        line for html in sorted(site.rglob("*.html")) for line in too_wide(browser, site, html)
    ]
    assert found == [], "code blocks wider than the text column:\n" + "\n".join(found)


def test_a_block_wider_than_the_column_is_named_by_its_line(browser, tmp_path):
    site = tmp_path
    (site / "docs").mkdir()
    page = site / "docs" / "toolkit.html"
    narrow = blocks(ROOT / "docs" / "toolkit.md")[0]
    first = narrow.source.partition("\n")[0]
    page.write_text(f"<pre>{first}\n{'x ' * 200}</pre><pre>fits</pre>", encoding="utf-8")
    [found] = too_wide(browser, site, page)
    assert found.startswith(f"{page_id(narrow.page)}:{narrow.line}: ")
    assert "columns" in found
