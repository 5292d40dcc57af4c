"""Headless Chromium driven through chromedriver, for the operator page's tests
and the demo's screenshots: a fresh profile each time, nothing contacted but the
station, and the browser's own log and network log kept for checks."""

import json
import os
import shutil
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

# Root needs --no-sandbox; the rest keeps Chromium from calling home.
FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-default-apps",
    "--disable-extensions", "--disable-domain-reliability", "--metrics-recording-only",
    "--no-default-browser-check", "--disable-features=Translate,MediaRouter,OptimizationHints",
    # WebGL in software, since there is no GPU.
    "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
    "--window-size=1400,1000",
]


def missing_tools():
    """Names of the Debian packages whose programs are absent."""
    out = []
    if not os.path.exists(CHROMIUM):
        out.append("chromium")
    if not os.path.exists(CHROMEDRIVER):
        out.append("chromium-driver")
    return out


class Browser:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="qor-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for f in FLAGS:
            opts.add_argument(f)
        opts.add_argument("--user-data-dir=" + self.profile)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
        self.driver.set_page_load_timeout(30)
        self.urls = []      # every URL the page asked for, in order
        self.console = []   # the browser log's entries

    def open(self, url):
        self.driver.get(url)

    def collect_logs(self):
        """Moves the logs gathered since the last call into urls and console."""
        for entry in self.driver.get_log("performance"):
            msg = json.loads(entry["message"])["message"]
            params = msg.get("params", {})
            if msg["method"] == "Network.requestWillBeSent":
                self.urls.append(params["request"]["url"])
            elif msg["method"] == "Network.webSocketCreated":
                self.urls.append(params["url"])
        self.console.extend(self.driver.get_log("browser"))

    def errors(self):
        self.collect_logs()
        return [e for e in self.console if e["level"] == "SEVERE"]

    def foreign_urls(self, allowed_prefixes):
        self.collect_logs()
        return [u for u in self.urls
                if not any(u.startswith(p) for p in allowed_prefixes)
                # The browser's own pages (its start tab) are no network requests.
                and not u.startswith(("data:", "blob:", "about:", "chrome:", "chrome-untrusted:", "devtools:"))]

    def text(self, element_id):
        return self.driver.find_element("id", element_id).text

    def number(self, element_id):
        t = self.text(element_id)
        try:
            return int(t)
        except ValueError:
            return 0

    def wait(self, cond, timeout, what):
        """Polls cond() until it is true; raises AssertionError naming `what`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return
            time.sleep(0.1)
        raise AssertionError("timed out after %s s waiting for %s" % (timeout, what))

    def screenshot(self, path):
        self.driver.save_screenshot(path)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
