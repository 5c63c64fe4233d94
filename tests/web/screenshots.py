#!/usr/bin/env python3
"""Makes the page's screenshots in docs/ (desktop and phone width, light and dark) in a
headless Chromium: a container made by kel-x a, opened, a folder open, a row chosen.

    KELX_PAGE=build-web/kel-x.html KELX_BINARY=build-test/kel-x python3 tests/web/screenshots.py docs
"""

import sys
import tempfile
from pathlib import Path

from selenium.webdriver.common.by import By

import test_page as page

SIZES = {"desktop": (1280, 900), "phone": (390, 900)}


def main() -> None:
    out = Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory() as scratch:
        root = Path(scratch)
        page.make_tree(root / "holiday", ["photos/beach.jpg", "photos/caf\u00e9.jpg", "photos/old/", "notes.txt",
                                          "maps/route.gpx", "maps/town.png", "readme.txt"])
        (root / "holiday" / "photos" / "beach.jpg").write_bytes(bytes(480_000))
        page.kel_x(root, "a", "holiday")
        driver = page.chromium(root / "downloads")
        try:
            driver.get(page.PAGE.as_uri())
            page.WebDriverWait(driver, 30).until(lambda d: d.find_element(By.ID, "version").text)
            page.open_container(driver, root / "holiday.kel")
            page.open_folder(driver, "photos/")
            driver.find_element(By.CSS_SELECTOR, "input[aria-label='Select readme.txt']").click()
            driver.find_element(By.CSS_SELECTOR, "input[aria-label='Select maps/']").click()
            for scheme in ("light", "dark"):
                driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                                       {"features": [{"name": "prefers-color-scheme", "value": scheme}]})
                for label, (width, height) in SIZES.items():
                    driver.set_window_size(width, height)
                    height = driver.execute_script("return document.documentElement.scrollHeight")
                    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                           {"width": width, "height": height, "deviceScaleFactor": 1,
                                            "mobile": label == "phone"})
                    driver.save_screenshot(str(out / f"page-{label}-{scheme}.png"))
                    driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        finally:
            driver.quit()


if __name__ == "__main__":
    main()
