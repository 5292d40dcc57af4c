#!/usr/bin/python3
"""The operator's page in a real browser against the simulated station: a clean
load that contacts nothing but the station, a refused setting that changes
nothing, and a scan followed live by two browsers while a third live client
stalls."""

import json
import os
import struct
import signal
import socket
import subprocess
import sys
import shutil
import tempfile
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(HERE, "support"))
import browser  # noqa: E402

BUILD = os.environ.get("QOR_BUILD_DIR", os.path.join(ROOT, "build"))
PAGE = "http://127.0.0.1:4000/ui/"
ALLOWED = ("http://127.0.0.1:4000/", "ws://127.0.0.1:4000/")
STARTUP_S = 180


def api(path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:4000" + path, data=data,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=5) as r:
        return json.loads(r.read())


def fetch(path):
    with urllib.request.urlopen("http://127.0.0.1:4000" + path, timeout=30) as r:
        return r.read()


def check_ply(data):
    """The vertex count of a binary PLY whose body is exactly as long as its
    header says; fails the caller's test through AssertionError."""
    end = data.index(b"end_header\n") + len(b"end_header\n")
    head = data[:end].decode("latin1").split("\n")
    assert head[0] == "ply" and head[1] == "format binary_little_endian 1.0", head[:2]
    sizes = {"float": 4, "uchar": 1, "uint": 4, "int": 4, "double": 8, "ushort": 2}
    count = stride = 0
    names = []
    for line in head:
        w = line.split()
        if w[:2] == ["element", "vertex"]:
            count = int(w[2])
        elif w[:1] == ["property"]:
            stride += sizes[w[1]]
            names.append(w[2])
    assert names[:3] == ["x", "y", "z"], names
    assert len(data) - end == count * stride, (len(data) - end, count, stride)
    assert count > 0
    x, y, z = struct.unpack_from("<fff", data, end)
    assert all(abs(v) < 100 for v in (x, y, z)), (x, y, z)  # metres in a room
    return count


class StateWatch:
    """The API's state, polled on a thread of its own every 100 ms, with the
    monotonic time each state was first seen."""

    def __init__(self):
        self.seen = []  # (time, state)
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop:
            try:
                st = api("/api/device_status")["scan"]["state"]
                if not self.seen or self.seen[-1][1] != st:
                    self.seen.append((time.monotonic(), st))
            except OSError:
                pass
            time.sleep(0.1)

    def first(self, state, after=0.0):
        return next((t for t, s in self.seen if s == state and t >= after), None)

    def close(self):
        self.stop = True
        self.thread.join()


def stalled_live_client():
    """A live client that completes the handshake and then never reads."""
    s = socket.create_connection(("127.0.0.1", 4000), timeout=5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.sendall(b"GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = browser.missing_tools()
        if missing:
            raise RuntimeError("missing %s: run 'make deps'" % " ".join(missing))
        cls.out = tempfile.mkdtemp(prefix="qor-page-test-")
        env = dict(os.environ, DEMO_OUT=os.path.join(cls.out, "station"), QOR_BUILD_DIR=BUILD)
        cls.log = open(os.path.join(cls.out, "station.log"), "w+")
        cls.station = subprocess.Popen([os.path.join(ROOT, "sim", "demo.sh"), "--station"], env=env,
                                       stdout=cls.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + STARTUP_S
        while time.monotonic() < deadline:
            cls.log.seek(0)
            if "the station runs" in cls.log.read():
                break
            if cls.station.poll() is not None:
                break
            time.sleep(0.5)
        else:
            cls.tearDownClass()
            raise RuntimeError("the station did not come up in %d s" % STARTUP_S)
        if cls.station.poll() is not None:
            cls.log.seek(0)
            raise RuntimeError("the station ended:\n" + cls.log.read()[-3000:])
        cls.browsers = []

    @classmethod
    def tearDownClass(cls):
        for b in getattr(cls, "browsers", []):
            b.close()
        if cls.station.poll() is None:
            cls.station.send_signal(signal.SIGTERM)
            try:
                cls.station.wait(30)
            except subprocess.TimeoutExpired:
                cls.station.kill()
                cls.station.wait()
        cls.log.seek(0)
        tail = cls.log.read()[-1500:]
        cls.log.close()
        print("station output (end):\n" + tail, file=sys.stderr)
        if not os.environ.get("QOR_KEEP_TEST_DIR"):
            shutil.rmtree(cls.out, ignore_errors=True)

    def new_browser(self):
        b = browser.Browser()
        self.browsers.append(b)
        b.open(PAGE)
        return b

    def assertClean(self, b):
        self.assertEqual(b.errors(), [])
        self.assertEqual(b.foreign_urls(ALLOWED), [])

    def test_1_page_loads_clean_and_shows_the_station(self):
        b = self.new_browser()
        b.wait(lambda: b.text("state") == "READY", 30, "READY on the page")
        b.wait(lambda: b.driver.find_element("id", "sensor-lidar").get_attribute("data-online") == "true",
               10, "the lidar online")
        b.wait(lambda: "QOR-" in b.text("device-info"), 15, "the device information")
        self.assertNotEqual(b.text("head-angle"), "—")
        self.assertEqual(b.text("live-status"), "open")
        # Buttons follow what the state machine accepts in READY.
        enabled = {c: b.driver.find_element("id", "cmd-" + c).is_enabled()
                   for c in ("SCAN_START", "SCAN_STOP", "SCAN_WATCH", "ALIGN_ZERO")}
        self.assertEqual(enabled, {"SCAN_START": True, "SCAN_STOP": True, "SCAN_WATCH": True, "ALIGN_ZERO": True})
        self.assertClean(b)
        # The 3-D library came from the station.
        self.assertTrue(any(u.endswith("/ui/three/build/three.module.js") for u in b.urls))

    def test_2_refused_setting_shows_its_message_and_changes_nothing(self):
        b = self.browsers[0] if self.browsers else self.new_browser()
        before_cfg = api("/api/get_config")
        before_state = api("/api/device_status")["scan"]
        form = b.driver.find_element("id", "control-form")
        speed = form.find_element("name", "scan_speed")
        start = form.find_element("name", "scan_start_angle")
        speed.clear()
        speed.send_keys("25")
        start.clear()
        start.send_keys("0")  # valid on its own; must not be applied either
        form.find_element("css selector", "button[type=submit]").click()
        err = lambda: speed.find_element("xpath", "..").find_element("class name", "field-error").text
        b.wait(lambda: err() != "", 5, "the field's error")
        self.assertEqual(err(), "Filed 'control.scan_speed' out of limits")
        self.assertEqual(api("/api/get_config"), before_cfg)
        after_state = api("/api/device_status")["scan"]
        self.assertEqual((after_state["state"], after_state["msg"]), (before_state["state"], before_state["msg"]))
        # A calibration array with a word in it is refused by the page itself.
        cal = b.driver.find_element("id", "calib-form")
        zone = cal.find_element("name", "lidar.valid_zone")
        zone.clear()
        zone.send_keys("0.1, x")
        cal.find_element("css selector", "button[type=submit]").click()
        b.wait(lambda: "needs 2 numbers" in cal.text, 5, "the calibration field's error")
        self.assertEqual(api("/api/get_config"), before_cfg)
        b.driver.refresh()
        b.wait(lambda: b.text("state") == "READY", 15, "READY after reload")
        self.assertClean(b)

    def test_3_scan_followed_live_while_a_live_client_stalls(self):
        a = self.browsers[0] if self.browsers else self.new_browser()
        a.wait(lambda: a.text("state") == "READY", 30, "READY")
        self.scans_before = len(api("/api/scans")["scans"])
        stalled = stalled_live_client()
        watch = StateWatch()
        try:
            before = a.number("points-received")
            t_scan = time.monotonic()
            a.driver.find_element("id", "cmd-SCAN_START").click()
            a.wait(lambda: a.text("state") == "SCAN", 5, "SCAN on the page")
            self.assertFalse(a.driver.find_element("id", "cmd-SCAN_START").is_enabled())
            a.wait(lambda: a.number("points-received") > before + 1000, 15, "points arriving")
            p1 = int(a.driver.find_element("id", "scan-progress").get_attribute("value"))
            a.wait(lambda: int(a.driver.find_element("id", "scan-progress").get_attribute("value")) > p1 + 50,
                   10, "the progress bar moving")
            self.assertRegex(a.text("time-left"), r"^\d+\.\d s$")
            # A second browser opened mid-scan catches up with what was sent so far.
            mid = a.number("points-received") - before
            b = self.new_browser()
            b.wait(lambda: b.number("points-received") >= mid, 15, "the late browser catching up")
            self.assertEqual(b.text("live-scan"), a.text("live-scan"))
            a.wait(lambda: a.text("state") == "READY", 90, "READY after the scan")
            # The sweep at the set speed, then the park: the stalled client slowed
            # neither the state machine nor the head.
            # The page hears of READY from the live socket, before the poller may.
            a.wait(lambda: watch.first("READY", t_scan) is not None, 5, "READY seen through the API")
            t_in, t_out = watch.first("SCAN", t_scan), watch.first("READY", t_scan)
            self.assertIsNotNone(t_in, watch.seen)
            self.assertIsNotNone(t_out, watch.seen)
            c = api("/api/get_config")["control"]
            sweep = (c["scan_stop_angle"] - c["scan_start_angle"]) / c["scan_speed"]
            park = (c["scan_stop_angle"] - c["scan_start_angle"]) / c["zero_speed"]
            self.assertLess(t_out - t_in, sweep + park + 10, watch.seen)
            b.wait(lambda: b.number("points-received") == a.number("points-received") - before, 10,
                   "both browsers holding the same points")
            self.assertEqual(a.number("frames-lost"), 0)
            self.assertEqual(b.number("frames-lost"), 0)
            self.assertGreater(a.number("points-shown"), 0)
            # The new scan is listed with a preview, and its download is a whole PLY.
            a.wait(lambda: len(a.driver.find_elements("css selector", "#scans tbody tr")) > self.scans_before, 90,
                   "the new scan in the list")
            row = a.driver.find_elements("css selector", "#scans tbody tr")[0]
            href = row.find_element("css selector", "a.download").get_attribute("href")
            self.assertTrue(href.startswith("http://127.0.0.1:4000/api/scans/"), href)
            n = check_ply(fetch(href[len("http://127.0.0.1:4000"):]))
            self.assertEqual(row.find_elements("css selector", "td")[1].text, str(n))
            a.wait(lambda: a.driver.execute_script(
                "const i = arguments[0].querySelector('img'); return i.complete && i.naturalWidth > 0;", row),
                10, "the preview image")
            # Opened in the 3-D view from the store.
            row.find_element("xpath", ".//button[text()='open']").click()
            a.wait(lambda: a.text("view-title").startswith("scan "), 30, "the stored scan in the view")
            self.assertEqual(a.number("points-shown"), min(n, 1000000))
            for x in (a, b):
                self.assertClean(x)
        finally:
            watch.close()
            stalled.close()

    def test_4_delete_asks_first(self):
        a = self.browsers[0] if self.browsers else self.new_browser()
        a.wait(lambda: len(a.driver.find_elements("css selector", "#scans tbody tr")) > 0, 30, "a scan listed")
        row = a.driver.find_elements("css selector", "#scans tbody tr")[0]
        sid = row.get_attribute("data-id")
        delete = row.find_element("xpath", ".//button[text()='delete']")
        delete.click()
        a.driver.switch_to.alert.dismiss()
        time.sleep(1)
        self.assertIn(sid, [s["id"] for s in api("/api/scans")["scans"]])
        delete.click()
        a.driver.switch_to.alert.accept()
        a.wait(lambda: sid not in [s["id"] for s in api("/api/scans")["scans"]], 10, "the scan deleted")
        a.wait(lambda: not a.driver.find_elements("css selector", '#scans tbody tr[data-id="%s"]' % sid), 10,
               "the row gone")
        self.assertClean(a)


if __name__ == "__main__":
    unittest.main(verbosity=2)
