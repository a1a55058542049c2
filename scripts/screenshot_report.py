#!/usr/bin/env python3
"""Screenshot of an HTML report at a frame with headless Chromium.

    screenshot_report.py REPORT.html FRAME OUT.png PROFILE_DIR [WIDTH[xHEIGHT]]

With a width alone (default 1240) the window is as tall as the whole page and
the picture holds all of it; with WIDTHxHEIGHT it holds what a window of that
size shows, from the top.
"""
import base64
import os
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

report, frame, out, profile = sys.argv[1:5]
size = sys.argv[5] if len(sys.argv) > 5 else "1240"
width, _, window_height = size.partition("x")
width = int(width)
options = webdriver.ChromeOptions()
for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--hide-scrollbars", f"--window-size={width},{window_height or 900}",
             f"--user-data-dir={profile}"]:
    options.add_argument(flag)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    # The page's own width, whatever the smallest window the browser allows.
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": int(window_height or 900), "deviceScaleFactor": 1,
        "mobile": False})
    driver.get("file://" + os.path.abspath(report) + "#frame=" + frame)
    if window_height:
        height = int(window_height)
    else:
        height = driver.execute_script(
            "return Math.max(document.body.scrollHeight, document.documentElement.scrollHeight)") + 16
    # The whole page, however tall, in one picture; or the window alone.
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": not window_height,
        "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
    with open(out, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
finally:
    driver.quit()
