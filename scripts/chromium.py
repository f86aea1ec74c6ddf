"""Headless Chromium of the system (Debian's chromium and chromium-driver) driven by
selenium: the browser of the gallery's tests, of its benchmark and of its screenshots.

    python scripts/chromium.py GALLERY/index.html OUT.png [--size 1280x900] [--open N]

saves a screenshot of a gallery once its first screen is ready; --open N shows the
large view of the Nth tile (from 1) instead. No browser build is ever downloaded:
the driver is pointed at the system's programs, and at nothing when they are absent.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import pathlib
import shutil
import sys
from typing import Any

CHROMIUM = "chromium"
DRIVER = "chromedriver"
READY_MARK = "gallery-ready"  # set by the page once its first screen is drawn and decoded


def missing() -> str | None:
    """What is missing to drive the browser, or None."""
    for program, package in ((CHROMIUM, "chromium"), (DRIVER, "chromium-driver")):
        if shutil.which(program) is None:
            return f"no {program} (Debian's {package}; scripts/setup.sh installs it)"
    if importlib.util.find_spec("selenium") is None:
        return "no selenium: pip install 'zub_libraw[browser]'"
    return None


def start(width: int = 1280, height: int = 900) -> Any:
    """A headless browser that keeps the page's console messages and network requests."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which(CHROMIUM) or CHROMIUM
    options.add_argument("--headless=new")
    options.add_argument(f"--window-size={width},{height}")
    options.add_argument("--disable-gpu")
    options.add_argument("--disable-dev-shm-usage")
    if os.geteuid() == 0:  # Chromium's sandbox refuses to run as root
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # The sanitizer run preloads its runtimes into the tests; the browser must not get them.
    environment = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    service = Service(shutil.which(DRIVER) or DRIVER, env=environment)
    driver = webdriver.Chrome(options=options, service=service)
    # The window's size holds the browser's frame too: the page gets exactly this.
    metrics = {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False}
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", metrics)
    return driver


def load(driver: Any, page: pathlib.Path, timeout: float = 30.0) -> float:
    """Opens `page` and waits for its ready mark: milliseconds from navigation to the mark."""
    from selenium.webdriver.support.ui import WebDriverWait

    driver.get("about:blank")
    driver.get(page.resolve().as_uri())
    mark = f"return performance.getEntriesByName({READY_MARK!r})"
    WebDriverWait(driver, timeout).until(lambda d: d.execute_script(mark))
    return float(driver.execute_script(mark + "[0].startTime"))


def console_errors(driver: Any) -> list[str]:
    """The page's console errors since the last call."""
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def requests(driver: Any) -> list[str]:
    """The URLs the browser asked for since the last call (from its network events)."""
    import json

    events = (json.loads(entry["message"])["message"] for entry in driver.get_log("performance"))
    return [
        event["params"]["request"]["url"]
        for event in events
        if event["method"] == "Network.requestWillBeSent"
    ]


def screenshot(
    page: pathlib.Path, out: pathlib.Path, width: int, height: int, tile: int | None
) -> None:
    from selenium.webdriver.common.by import By

    driver = start(width, height)
    try:
        load(driver, page)
        if tile is not None:
            driver.find_elements(By.CSS_SELECTOR, ".tile")[tile - 1].click()
            driver.execute_script(
                "const image = document.getElementById('viewer-image');"
                "return image.hidden || image.decode().catch(() => null)"
            )
        driver.save_screenshot(str(out))
        errors = console_errors(driver)
    finally:
        driver.quit()
    for error in errors:
        print(f"console: {error}", file=sys.stderr)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("page", type=pathlib.Path, help="the gallery's index.html")
    parser.add_argument("out", type=pathlib.Path, help="the PNG to write")
    parser.add_argument("--size", default="1280x900", help="window size (default %(default)s)")
    parser.add_argument("--open", type=int, metavar="N", help="show the large view of tile N")
    args = parser.parse_args()
    try:
        width, height = map(int, args.size.split("x"))
    except ValueError:
        parser.error(f"--size takes WIDTHxHEIGHT, not {args.size}")
    why = missing()
    if why is not None:
        print(f"chromium.py: {why}", file=sys.stderr)
        return 1
    if not args.page.is_file():
        print(f"chromium.py: no such page: {args.page}", file=sys.stderr)
        return 1
    screenshot(args.page, args.out, width, height, args.open)
    print(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
