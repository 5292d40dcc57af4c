#!/usr/bin/python3
"""Screenshots of the operator's page for make demo: opens the page on the
running station, saves page-scan.png once the scan is half done and
page-end.png when the scan is listed and opened in the 3-D view.

Usage: pageshot.py OUT_DIR [TIMEOUT_S]. Prints "pageshot: page open" when the
page shows the station (the demo then starts the scan), one line per file, and
exits 0; on any failure it prints why and exits 1."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import browser  # noqa: E402

PAGE = "http://127.0.0.1:4000/ui/"


def main():
    out = sys.argv[1]
    timeout = float(sys.argv[2]) if len(sys.argv) > 2 else 120
    missing = browser.missing_tools()
    if missing:
        print("pageshot: missing %s (make deps installs them)" % " ".join(missing))
        return 1
    b = browser.Browser()
    try:
        b.open(PAGE)
        b.wait(lambda: b.text("state") == "READY" and b.text("live-status") == "open", 30, "the page ready")
        rows_before = len(b.driver.find_elements("css selector", "#scans tbody tr"))
        print("pageshot: page open", flush=True)
        b.wait(lambda: b.text("state") == "SCAN", timeout, "SCAN")
        progress = lambda: int(b.driver.find_element("id", "scan-progress").get_attribute("value"))
        b.wait(lambda: progress() >= 500, timeout, "the scan half done")
        b.screenshot(os.path.join(out, "page-scan.png"))
        print("pageshot: page-scan.png (%s points received)" % b.text("points-received"), flush=True)
        b.wait(lambda: len(b.driver.find_elements("css selector", "#scans tbody tr")) > rows_before, timeout,
               "the scan listed")
        row = b.driver.find_elements("css selector", "#scans tbody tr")[0]
        row.find_element("xpath", ".//button[text()='open']").click()
        b.wait(lambda: b.text("view-title").startswith("scan "), 30, "the scan in the view")
        time.sleep(1)  # a frame drawn, the preview image loaded
        b.screenshot(os.path.join(out, "page-end.png"))
        print("pageshot: page-end.png (%s)" % b.text("view-title"), flush=True)
        errors = b.errors()
        if errors:
            print("pageshot: the page logged errors: %s" % errors)
            return 1
        return 0
    except AssertionError as e:
        print("pageshot: %s" % e)
        return 1
    finally:
        b.close()


if __name__ == "__main__":
    sys.exit(main())
