"""The gallery's page in a real browser: Debian's Chromium, headless, driven by selenium.

Outside CI these tests skip when the browser is absent; in CI they must run
(scripts/setup.sh installs it).
"""

from __future__ import annotations

import sys

import pytest
from gallery_support import (
    BREAKOUT_MODEL,
    BREAKOUT_NAME,
    FILES,
    HOSTILE_ARTIST,
    HOSTILE_NAME,
    shot,
    write_sqlite,
)
from support import ROOT, start_browser

from zub_libraw_tools import cli

sys.path.insert(0, str(ROOT / "scripts"))
import chromium  # noqa: E402

pytestmark = pytest.mark.browser

NAMES = sorted(row["name"] for row in FILES)
# Anything that would show a script ran: alert() and friends are recorded, not shown.
TRAP = """
window.__calls = [];
for (const name of ["alert", "confirm", "prompt"]) {
  window[name] = (...args) => { window.__calls.push([name, ...args]); };
}
"""


@pytest.fixture(scope="module")
def browser():
    driver = start_browser(1280, 900)
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": TRAP})
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    folder = tmp_path_factory.mktemp("gallery")
    database = write_sqlite(folder / "cat.sqlite")
    assert cli.main(["gallery", "--db", str(database), "-o", str(folder / "site")]) == 0
    return folder / "site" / "index.html"


@pytest.fixture
def loaded(browser, page):
    """The page freshly loaded; after the test, the console must have stayed clean."""
    chromium.console_errors(browser)  # what earlier pages said
    chromium.requests(browser)
    chromium.load(browser, page)
    yield browser
    assert chromium.console_errors(browser) == []
    assert browser.execute_script("return window.__calls") == []


def tile_names(driver) -> list[str]:
    """The full names of the tiles drawn, in the grid's order."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#grid .tile')]"
        ".sort((a, b) => a.dataset.position - b.dataset.position).map(t => t.title)"
    )


def tile(driver, name: str):
    return driver.execute_script(
        "return [...document.querySelectorAll('#grid .tile')].find(t => t.title === arguments[0])",
        name,
    )


def text(driver, selector: str) -> str:
    return driver.execute_script(
        "return document.querySelector(arguments[0]).textContent", selector
    )


SET_FIELD = """
const [id, value] = arguments;
const input = document.getElementById(id);
input.value = value;
input.dispatchEvent(new Event("input", { bubbles: true }));
"""
CHOOSE = """
const [field, value] = arguments;
const index = window.GALLERY.choices[field].findIndex(([v]) => v === value);
if (index < 0) throw new Error(`no choice ${value} for ${field}`);
const select = document.getElementById(field);
select.value = String(index);
select.dispatchEvent(new Event("input", { bubbles: true }));
"""


def test_the_page_draws_every_file_from_its_own_folder(loaded, page):
    assert sorted(tile_names(loaded)) == NAMES
    assert text(loaded, "#count") == "9 files"
    # data: URLs are the browser's own (its date picker's icon), not the network.
    asked = {url for url in chromium.requests(loaded) if not url.startswith(("data:", "about:"))}
    assert {page.as_uri(), page.with_name("data.js").as_uri()} < asked
    assert [url for url in asked if not url.startswith(page.parent.as_uri() + "/")] == []
    tile = "#grid .tile[title='/archive/2021/IMG_0001.CR2']"
    assert loaded.execute_script(f'return document.querySelector("{tile} img").naturalWidth') == 96
    assert text(loaded, tile) == "IMG_0001.CR2Canon EOS 550D2021-06-07 08:09:10"
    crashed = "#grid .tile[title='/archive/crash.dng'] .picture"
    assert text(loaded, crashed) == "crashedkilled by SIGSEGV"


@pytest.mark.parametrize(
    "settings, shown",
    [
        ({"camera": "Canon EOS 550D"}, ["IMG_0001.CR2", "IMG_0002.CR2", "caf\\xe9.dng"]),
        ({"lens": "EF-S18-55mm f/3.5-5.6 IS"}, ["IMG_0001.CR2", "IMG_0002.CR2"]),
        ({"status": "crashed"}, ["crash.dng"]),
        ({"camera": None}, ["crash.dng", "notes.txt"]),  # the unknown camera is a choice too
        ({"date-from": "2021-06-08"}, ["IMG_0002.CR2"]),
        ({"date-from": "2019-01-01", "date-to": "2021-06-07"}, ["DSC_0100.NEF", "IMG_0001.CR2"]),
        ({"iso-min": "1000"}, ["IMG_0002.CR2", "caf\\xe9.dng"]),
        ({"iso-min": "150", "iso-max": "400"}, ["DSC_0100.NEF", "no-thumbnail.ARW"]),
        ({"search": "img"}, ["IMG_0001.CR2", "IMG_0002.CR2", "<img src=x onerror=alert(1)>.dng"]),
        ({"search": "IMG", "camera": "Canon EOS 550D"}, ["IMG_0001.CR2", "IMG_0002.CR2"]),
        ({"search": "2019/"}, ["DSC_0100.NEF", "no-thumbnail.ARW"]),  # names are whole paths
        ({"search": "nothing like it"}, []),
    ],
)
def test_filters_and_search_narrow_the_grid_and_the_count(loaded, settings, shown):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    for field, value in settings.items():
        if field in ("camera", "lens", "status"):
            loaded.execute_script(CHOOSE, field, value)
        elif field == "search":
            loaded.find_element(By.ID, "search").send_keys(value)  # typed, as people do
        else:
            loaded.execute_script(SET_FIELD, field, value)
    drawn = sorted(name.rsplit("/", 1)[-1] for name in tile_names(loaded))
    assert drawn == sorted(shown)
    assert text(loaded, "#count") == f"{len(shown)} of 9 files"
    loaded.find_element(By.CSS_SELECTOR, "button[type=reset]").click()
    WebDriverWait(loaded, 5).until(lambda driver: text(driver, "#count") == "9 files")
    assert len(tile_names(loaded)) == 9


def test_the_sort_orders_by_capture_time_or_by_name(loaded):
    dated = [
        "/archive/2019/DSC_0100.NEF",
        "/archive/2021/IMG_0001.CR2",
        "/archive/2021/IMG_0002.CR2",
    ]
    assert tile_names(loaded)[:3] == dated
    loaded.execute_script(SET_FIELD, "sort", "newest")
    assert tile_names(loaded)[:3] == dated[::-1]
    loaded.execute_script(SET_FIELD, "sort", "name")
    assert tile_names(loaded) == sorted(NAMES, key=str.casefold)


def viewer_state(driver) -> dict:
    return driver.execute_script(
        """
        const image = document.getElementById("viewer-image");
        const rows = [...document.querySelectorAll("#viewer-table tr")];
        return {
          open: !document.getElementById("viewer").hidden,
          name: document.getElementById("viewer-name").textContent,
          position: document.getElementById("viewer-position").textContent,
          picture: image.hidden ? null : image.getAttribute("src"),
          missing: document.getElementById("viewer-missing").hidden
            ? null : document.getElementById("viewer-missing").textContent,
          table: Object.fromEntries(rows.map(r => [...r.cells].map(cell => cell.textContent))),
        };
        """
    )


def test_the_large_view_opens_steps_with_the_arrows_and_closes(loaded):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    keys = ActionChains(loaded)
    loaded.find_element(By.CSS_SELECTOR, "#grid .tile[data-position='1']").click()
    first = viewer_state(loaded)
    assert (first["open"], first["name"], first["position"]) == (
        True,
        "/archive/2021/IMG_0001.CR2",
        "2 of 9",
    )
    assert first["picture"].startswith("large/")  # the large view the catalogue stored
    assert first["table"]["Shutter"] == "1/50 s" and first["table"]["Artist"] == "Ann Example"
    keys.send_keys(Keys.ARROW_RIGHT).perform()
    second = viewer_state(loaded)
    assert (second["name"], second["position"]) == ("/archive/2021/IMG_0002.CR2", "3 of 9")
    assert second["picture"].startswith("thumbnails/")  # no large one: the thumbnail, enlarged
    keys.send_keys(
        Keys.ARROW_LEFT, Keys.ARROW_LEFT, Keys.ARROW_LEFT
    ).perform()  # stops at the first
    assert viewer_state(loaded)["position"] == "1 of 9"
    keys.send_keys(Keys.ESCAPE).perform()
    assert viewer_state(loaded)["open"] is False
    assert loaded.execute_script("return document.activeElement.dataset.position") == "0"
    # Narrowed to the failures, the arrows move among those only; they have no picture.
    loaded.execute_script(CHOOSE, "camera", None)
    loaded.find_element(By.CSS_SELECTOR, "#grid .tile[data-position='0']").click()
    keys.send_keys(Keys.ARROW_RIGHT, Keys.ARROW_RIGHT).perform()
    last = viewer_state(loaded)
    assert (last["position"], last["picture"]) == ("2 of 2", None)
    assert last["missing"] == "unsupportedopen_file: Unsupported file format or not RAW file"
    loaded.find_element(By.ID, "viewer-close").click()
    assert viewer_state(loaded)["open"] is False


def test_hostile_names_and_texts_stay_text(loaded):
    from selenium.webdriver.common.by import By

    injected = loaded.execute_script(
        "return [window.pwned, document.title,"
        " document.querySelectorAll('script').length,"
        " document.querySelectorAll('#grid img:not([src^=thumbnails]), b').length]"
    )
    assert injected == [None, "cat.sqlite · 9 files", 2, 0]
    hostile = tile(loaded, HOSTILE_NAME)
    assert hostile.text.splitlines()[:2] == ["<img src=x onerror=alert(1)>.dng", "<b>Acme</b> One"]
    breakout = tile(loaded, BREAKOUT_NAME)
    assert breakout.text.splitlines()[:2] == [
        BREAKOUT_NAME.removeprefix("/archive/"),
        "Canon " + BREAKOUT_MODEL,
    ]
    breakout.click()
    shown = viewer_state(loaded)
    assert (shown["name"], shown["table"]["Model"]) == (BREAKOUT_NAME, BREAKOUT_MODEL)
    loaded.find_element(By.ID, "viewer-next").click()  # undated files go by name: the next one
    shown = viewer_state(loaded)
    assert (shown["name"], shown["table"]["Artist"]) == (HOSTILE_NAME, HOSTILE_ARTIST)
    assert shown["table"]["Make"] == "<b>Acme</b>"
    assert loaded.execute_script("return [window.pwned, document.scripts.length]") == [None, 2]


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    """A gallery of 2,000 files, many screens long."""
    folder = tmp_path_factory.mktemp("many")
    files = [
        shot(f"/archive/many/{i:05d}.dng", colour=(i % 256, 80, 160), large=False)
        for i in range(2000)
    ]
    database = write_sqlite(folder / "cat.sqlite", files)
    assert cli.main(["gallery", "--db", str(database), "-o", str(folder / "site")]) == 0
    return folder / "site" / "index.html"


NEXT_FRAME = "requestAnimationFrame(() => requestAnimationFrame(arguments[arguments.length - 1]))"


def test_only_the_tiles_in_sight_are_drawn_and_load_their_pictures(browser, many):
    chromium.requests(browser)
    chromium.load(browser, many)
    pictures = [url for url in chromium.requests(browser) if "/thumbnails/" in url]
    drawn = tile_names(browser)
    assert text(browser, "#count") == "2,000 files"
    assert 0 < len(pictures) <= len(drawn) < 100
    browser.execute_script("scrollTo(0, document.body.scrollHeight)")
    browser.execute_async_script(NEXT_FRAME)
    drawn = tile_names(browser)
    assert "/archive/many/01999.dng" in drawn and "/archive/many/00000.dng" not in drawn
    assert len(drawn) < 100
    # From the last file the arrows go far back; closing brings that file's tile into sight.
    tile(browser, "/archive/many/01999.dng").click()
    browser.execute_script(
        "for (let i = 0; i < 500; i++) document.dispatchEvent("
        "new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true }))"
    )
    assert viewer_state(browser)["name"] == "/archive/many/01499.dng"
    browser.execute_script(
        "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))"
    )
    focused = browser.execute_script(
        "const tile = document.activeElement, box = tile.getBoundingClientRect();"
        "return [tile.title, box.top >= 0 && box.bottom <= innerHeight]"
    )
    assert focused == ["/archive/many/01499.dng", True]
    assert chromium.console_errors(browser) == []


def test_the_screenshot_tool_waits_for_the_pictures(browser, page, tmp_path):
    """scripts/chromium.py starts a browser of its own; `browser` only brings the skip."""
    import numpy as np
    from PIL import Image

    def red_pixels(tile: int | None) -> int:
        out = tmp_path / f"{tile}.png"
        chromium.screenshot(page, out, 800, 600, tile)
        picture = np.asarray(Image.open(out).convert("RGB"), dtype=int)
        assert picture.shape == (600, 800, 3)
        return int((np.abs(picture - (200, 40, 40)).max(axis=-1) < 16).sum())

    in_grid, large = red_pixels(None), red_pixels(2)  # the red IMG_0001, second in time order
    assert 10_000 < in_grid < large
