#!/usr/bin/env python3
"""Screenshot of an HTML report at a frame, with a window as tall as the whole page.

    screenshot_report.py REPORT.html FRAME OUT.png PROFILE_DIR
"""
import base64
import os
import sys

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

WIDTH = 1240

report, frame, out, profile = sys.argv[1:5]
options = webdriver.ChromeOptions()
for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--hide-scrollbars", f"--window-size={WIDTH},900", f"--user-data-dir={profile}"]:
    options.add_argument(flag)
if os.geteuid() == 0:
    options.add_argument("--no-sandbox")
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    driver.get("file://" + os.path.abspath(report) + "#frame=" + frame)
    height = driver.execute_script(
        "return Math.max(document.body.scrollHeight, document.documentElement.scrollHeight)")
    # The whole page, however tall, in one picture.
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": WIDTH, "height": height + 16, "scale": 1}})
    with open(out, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
finally:
    driver.quit()
