"""The gallery's page in a real browser: Debian's Chromium, headless, driven by selenium.

Outside CI these tests skip when the browser is absent; in CI they must run
(scripts/setup.sh installs it).
"""

from __future__ import annotations

import re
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
from support import RAWSAMPLES, ROOT, start_browser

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


# Each text of the large view (the name, the table's values, the message where there is
# no picture) with the two characters around each of its line breaks, as laid out.
LINE_BREAKS = """
const shown = [document.getElementById("viewer-name"),
               ...document.querySelectorAll("#viewer-table td, #viewer-missing span")];
const range = document.createRange();
return shown.map((element) => {
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  let text = "", top = null;
  const breaks = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let at = 0; at < node.length; at++) {
      range.setStart(node, at);
      range.setEnd(node, at + 1);
      const box = range.getClientRects()[0];
      if (box && top !== null && box.top > top + 1) breaks.push(text.slice(-1) + node.data[at]);
      if (box) top = box.top;
      text += node.data[at];
    }
  }
  return [text, breaks];
});
"""
# Where a name may break: after a separator, or at a space.
BREAKS_AFTER = " /_-."


def broken_mid_word(driver) -> list[tuple[str, str]]:
    """The texts of the large view broken where no separator is, and where."""
    return [
        (text, pair)
        for text, breaks in driver.execute_script(LINE_BREAKS)
        for pair in breaks
        if pair[0] not in BREAKS_AFTER and pair[1] != " "
    ]


LONG_NAME = "/archive/2021-06-07_holiday_in_the_mountains/day-one/IMG_20210607_080910_panorama.CR2"


@pytest.fixture
def long_names(browser, tmp_path):
    files = [
        shot(
            LONG_NAME,
            colour=(200, 40, 40),
            lens="XF100-400mmF4.5-5.6_R_LM_OIS_WR_with_a_name_as_long_as_the_column",
            message="/archive/2021-06-07_holiday_in_the_mountains/day-one/IMG_0001.CR2: data",
        )
    ]
    database = write_sqlite(tmp_path / "cat.sqlite", files)
    assert cli.main(["gallery", "--db", str(database), "-o", str(tmp_path / "site")]) == 0
    chromium.load(browser, tmp_path / "site" / "index.html")
    return browser


def test_the_large_view_breaks_names_only_after_separators(long_names):
    from selenium.webdriver.common.by import By

    long_names.find_element(By.CSS_SELECTOR, "#grid .tile").click()
    laid_out = dict(long_names.execute_script(LINE_BREAKS))
    assert laid_out[LONG_NAME], "the name fits one line: the test shows nothing"
    assert broken_mid_word(long_names) == []
    assert viewer_state(long_names)["name"] == LONG_NAME  # the breaks are no characters
    # No markup made of the name: its pieces are text, with <wbr> between them.
    tags = long_names.execute_script(
        "return [...document.querySelectorAll('#viewer-name *')].map(e => e.tagName)"
    )
    assert set(tags) == {"WBR"} and len(tags) == sum(map(LONG_NAME.count, BREAKS_AFTER[1:]))


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    """The gallery of the real samples, catalogued with the command's picture sizes."""
    from zub_libraw_tools import Catalogue, write_gallery
    from zub_libraw_tools.catalogue import PictureSizes

    if not RAWSAMPLES.is_dir():
        pytest.skip(f"no real samples at {RAWSAMPLES} (set ZUB_RAWSAMPLES)")
    folder = tmp_path_factory.mktemp("samples")
    with Catalogue.open(folder / "cat.sqlite") as catalogue:
        catalogue.update([RAWSAMPLES], pictures=PictureSizes(256, 1280))
    with Catalogue.open(folder / "cat.sqlite", read_only=True) as catalogue:
        write_gallery(catalogue, folder / "site")
    return folder / "site" / "index.html"


APERTURE = re.compile(r"f/\d+(\.\d)?")
# The large view's picture as its file is, once decoded; null without one.
PICTURE_SIZE = """
const done = arguments[arguments.length - 1];
const image = document.getElementById("viewer-image");
if (image.hidden) done(null);
else image.decode().then(() => done([image.naturalWidth, image.naturalHeight]), () => done(null));
"""


def test_the_large_view_of_the_real_samples_reads_as_a_photographer_reads(browser, samples):
    """Every sample's large view at 1280 px: no label said again in its value, every
    aperture a stop, no name broken mid-word, and the Kodaks' tiny previews (80 x 60,
    96 x 64) replaced by their half-size raw pictures."""
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    from zub_libraw_tools import develop

    chromium.load(browser, samples)
    browser.find_element(By.CSS_SELECTOR, "#grid .tile[data-position='0']").click()
    seen: dict[str, dict] = {}
    while True:
        state = viewer_state(browser)
        name = state["name"].rsplit("/", 1)[-1]
        seen[name] = state
        for label, value in state["table"].items():
            assert not value.startswith(label), (name, label, value)
        if "Aperture" in state["table"]:
            assert APERTURE.fullmatch(state["table"]["Aperture"]), name
        assert broken_mid_word(browser) == [], name
        state["size"] = browser.execute_async_script(PICTURE_SIZE)
        position, total = state["position"].split(" of ")
        if position == total:
            break
        ActionChains(browser).send_keys(Keys.ARROW_RIGHT).perform()
    assert len(seen) == len(list(RAWSAMPLES.iterdir()))
    for kodak in ("kodak_dc50.kdc", "kodak_dc120_8bit.kdc"):
        half = develop(RAWSAMPLES / kodak, half_size=True).shape
        width, height = seen[kodak]["size"]
        assert max(width, height) >= max(half[:2]), kodak
