#!/usr/bin/env python3
"""Opens the report of every example scene in headless Chromium and checks
that the page runs without script errors and fetches nothing, that moving
the frame scrubber (slider and keys) draws each object's axes and fills the
table with that frame's values and events from the run's --json record,
that every event of the run has its marker in both views and on the
timeline, that a click and a drag on the timeline and a click on an event
choose the frame and the address follows it, and that the page fits 390 px
without sideways scrolling and shows the scrubber and the timeline at
1280x800. Then the report of a faulty module's run: each of its findings
and notes is visible on the page. Last, shows that broken reports fail
those checks.

    check_report_browser.py BENCH EXAMPLES_DIR FAULTY_MODULE

Exit status 77 (a skipped test) when no browser can be driven here.
"""
import glob
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
except ImportError:
    print("SKIP: python3-selenium is missing (scripts/setup.sh installs it with chromium)")
    sys.exit(SKIP)


class Failed(Exception):
    pass


def find_browser():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    return browser, driver


def start_browser(browser, driver, profile):
    options = webdriver.ChromeOptions()
    options.binary_location = browser
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1240,1900", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    d = webdriver.Chrome(service=Service(driver), options=options)
    # Errors thrown while the page loads, before any check can look.
    d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        window.__errors = [];
        window.addEventListener('error', (e) => window.__errors.push(String(e.message)));
        window.addEventListener('unhandledrejection', (e) => window.__errors.push(String(e.reason)));
    """})
    return d


def fixed_close(text, value, decimals):
    if value is None:
        return text == "n/a"
    return abs(float(text) - value) <= 0.5 * 10 ** -decimals + 1e-9


def degrees(radians):
    d = radians * 180 / math.pi
    return d - 360 if d >= 359.995 else d


def check_page(d, url, record):
    d.get(url)
    errors = d.execute_script("return window.__errors")
    severe = [e["message"] for e in d.get_log("browser") if e["level"] == "SEVERE"]
    if errors or severe:
        raise Failed(f"script errors: {errors + severe}")
    if d.execute_script("return document.body.dataset.ready") != "yes":
        raise Failed("the page's script did not finish")
    fetched = d.execute_script("return performance.getEntriesByType('resource').length")
    if fetched:
        raise Failed(f"the page fetched {fetched} resources")

    check_markers(d, record)
    check_remarks(d, record)
    frames = record["frames"]
    if not frames:
        return
    check_choosing(d, record)
    slider = d.find_element(By.ID, "frame")
    # The slider by value, as a drag leaves it, then one step by key.
    chosen = sorted({frames[0]["frame"], frames[len(frames) // 2]["frame"], frames[-1]["frame"]})
    drawn = {}
    for frame in chosen:
        d.execute_script("const s = arguments[0]; s.value = arguments[1];"
                         "s.dispatchEvent(new Event('input', {bubbles: true}));", slider, frame)
        drawn[frame] = check_frame(d, record, frame)
    d.execute_script("arguments[0].value = arguments[1];"
                     "arguments[0].dispatchEvent(new Event('input', {bubbles: true}));",
                     slider, frames[0]["frame"])
    slider.send_keys(Keys.ARROW_RIGHT)
    if len(frames) > 1:
        check_frame(d, record, frames[1]["frame"])
    # Where an object moved between the chosen frames, its drawing moved too.
    by_frame = {f["frame"]: f for f in frames}
    for a, b in zip(chosen, chosen[1:]):
        worlds_a = {o["name"]: o["world"] for o in by_frame[a]["objects"]}
        for o in by_frame[b]["objects"]:
            if o["name"] in worlds_a and worlds_a[o["name"]] != o["world"]:
                if drawn[a].get(o["name"]) == drawn[b].get(o["name"]):
                    raise Failed(f"{o['name']} is drawn the same at frames {a} and {b}")


def expected_axes(svg, world):
    h, v = int(svg["h"]), int(svg["v"])
    scale, mid_a, mid_b = float(svg["scale"]), float(svg["midA"]), float(svg["midB"])
    px = float(svg["axisPixels"])
    x0 = svg["width"] / 2 + (world[h] - mid_a) * scale
    y0 = svg["height"] / 2 - (world[v] - mid_b) * scale
    out = {}
    for i, name in enumerate("xyz"):
        axis = world[3 + 3 * i: 6 + 3 * i]
        out[name] = (x0, y0, x0 + axis[h] * px, y0 - axis[v] * px)
    return out


def check_frame(d, record, frame):
    shown = d.find_element(By.ID, "frame-number").text
    if shown != str(frame):
        raise Failed(f"the scrubber shows frame {shown}, not {frame}")
    state = next(f for f in record["frames"] if f["frame"] == frame)
    live = [o for o in state["objects"] if None not in o["world"]]
    views = d.execute_script("""
        return Array.from(document.querySelectorAll('svg.plot')).map((svg) => ({
          id: svg.id, data: Object.assign({width: +svg.getAttribute('width'),
                                           height: +svg.getAttribute('height')}, svg.dataset),
          poses: Array.from(svg.querySelectorAll('g.now g.pose')).map((g) => ({
            object: g.dataset.object,
            axes: Array.from(g.querySelectorAll('line')).map((l) => [l.dataset.axis,
              +l.getAttribute('x1'), +l.getAttribute('y1'), +l.getAttribute('x2'),
              +l.getAttribute('y2')])}))}));
    """)
    if len(views) != 2:
        raise Failed(f"{len(views)} views")
    drawn = {}
    for view in views:
        poses = {p["object"]: p for p in view["poses"]}
        if sorted(poses) != sorted(o["name"] for o in live):
            raise Failed(f"frame {frame}, {view['id']}: axes drawn for {sorted(poses)}, "
                         f"the record has {sorted(o['name'] for o in live)}")
        for o in live:
            want = expected_axes(view["data"], o["world"])
            got = {a[0]: tuple(a[1:]) for a in poses[o["name"]]["axes"]}
            if sorted(got) != ["x", "y", "z"]:
                raise Failed(f"frame {frame}, {view['id']}: {o['name']} has axes {sorted(got)}")
            for axis, coords in want.items():
                if any(abs(g - w) > 1e-3 for g, w in zip(got[axis], coords)):
                    raise Failed(f"frame {frame}, {view['id']}: {o['name']}'s {axis} axis is "
                                 f"drawn at {got[axis]}, the record puts it at {coords}")
            drawn.setdefault(o["name"], []).append(got)
    rows = d.execute_script("""
        return Array.from(document.querySelectorAll('#now tbody tr')).map((r) =>
          Array.from(r.cells).map((c) => c.textContent));
    """)
    by_name = {r[0]: r for r in rows}
    for o in state["objects"]:
        row = by_name.get(o["name"])
        if row is None:
            raise Failed(f"frame {frame}: no table row for {o['name']}")
        parent = "none" if o["parent"] is None else o["parent"]
        values = [(v, 3) for v in o["world"][:3]] + \
                 [(None if a is None else degrees(a), 2) for a in o["hpb"]]
        if row[1] != parent or not all(
                fixed_close(text, v, n) for text, (v, n) in zip(row[2:], values)):
            raise Failed(f"frame {frame}: the table shows {row}, the record has {o['name']} "
                         f"under {parent} at {o['world'][:3]}, angles {o['hpb']}")
        want = [e["text"].split("  ", 1)[1] for e in record["events"]
                if e["frame"] == frame and e["object"] == o["name"]]
        if any(w not in row[8] for w in want):
            raise Failed(f"frame {frame}: the table lists {row[8]!r} for {o['name']}, "
                         f"the record's events are {want}")
    return {name: json.dumps(v) for name, v in drawn.items()}


def check_markers(d, record):
    groups = d.execute_script("""
        return Array.from(document.querySelectorAll('svg.plot, svg.timeline')).map((svg) => ({
          id: svg.id, groups: Array.from(svg.querySelectorAll('g.marker')).map((g) => ({
            events: g.dataset.events.split(' ').map(Number),
            count: g.querySelector('text.count') ? g.querySelector('text.count').textContent : null,
            title: g.querySelector('title').textContent}))}));
    """)
    if len(groups) != 3:
        raise Failed(f"{len(groups)} drawings with markers, not two views and a timeline")
    for drawing in groups:
        marked = {}
        for g in drawing["groups"]:
            for i in g["events"]:
                marked[i] = g
            want_count = str(len(g["events"])) if len(g["events"]) > 1 else None
            if g["count"] != want_count:
                raise Failed(f"{drawing['id']}: a group of {len(g['events'])} events shows "
                             f"the count {g['count']}")
        for i, e in enumerate(record["events"]):
            g = marked.get(i)
            if g is None:
                raise Failed(f"{drawing['id']}: no marker for event {i}: {e['text']}")
            if e["text"] not in g["title"]:
                raise Failed(f"{drawing['id']}: the marker of event {i} says {g['title']!r}")
            if any(record["events"][j]["frame"] != e["frame"] for j in g["events"]):
                raise Failed(f"{drawing['id']}: events of different frames share a marker")


def shown_frame(d):
    return int(d.find_element(By.ID, "frame-number").text)


def expect_frame(d, frame, how):
    shown = shown_frame(d)
    if shown != frame:
        raise Failed(f"{how}: the page shows frame {shown}, not {frame}")
    hash_ = d.execute_script("return location.hash")
    if hash_ != f"#frame={frame}":
        raise Failed(f"{how}: the address ends in {hash_!r}, not #frame={frame}")


def timeline_point(d, frame):
    """The timeline's middle row at `frame`, as offsets from its centre."""
    return d.execute_script("""
        const t = document.getElementById('timeline'), box = t.getBoundingClientRect();
        const k = box.width / t.viewBox.baseVal.width;
        const x = (+t.dataset.left + (arguments[0] - +t.dataset.first + 0.5) * +t.dataset.perFrame) * k;
        return [x - box.width / 2, 2 - box.height / 2];
    """, frame)


def check_choosing(d, record):
    """A click and a drag on the timeline, a click on an event's marker and on
    a row of the events table choose the frame; the address follows."""
    frames = [f["frame"] for f in record["frames"]]
    timeline = d.find_element(By.ID, "timeline")
    d.execute_script("arguments[0].scrollIntoView({block: 'center'})", timeline)
    target = frames[len(frames) * 2 // 3]
    dx, dy = timeline_point(d, target)
    ActionChains(d).move_to_element_with_offset(timeline, int(dx), int(dy)).click().perform()
    expect_frame(d, target, "a click on the timeline")
    start, end = frames[len(frames) // 4], frames[-1]
    sx, _ = timeline_point(d, start)
    ex, _ = timeline_point(d, end)
    ActionChains(d).move_to_element_with_offset(timeline, int(sx), int(dy)).click_and_hold() \
        .move_by_offset(int((ex - sx) / 2), 0).move_by_offset(int(ex - sx) - int((ex - sx) / 2), 0) \
        .release().perform()
    expect_frame(d, end, "a drag along the timeline")
    for i, e in enumerate(record["events"]):
        if e["frame"] == shown_frame(d):
            continue
        mark = d.execute_script(
            "return Array.from(document.querySelectorAll('#timeline g.marker')).find((g) =>"
            " g.dataset.events.split(' ').map(Number).includes(arguments[0]))", i)
        d.execute_script("arguments[0].scrollIntoView({block: 'center'})", timeline)
        ActionChains(d).move_to_element(mark).click().perform()
        expect_frame(d, e["frame"], f"a click on the marker of event {i} on the timeline")
        break
    rows = d.find_elements(By.CSS_SELECTOR, "#events tbody tr")
    for row, e in zip(rows, record["events"]):
        if e["frame"] == shown_frame(d):
            continue
        d.execute_script("arguments[0].scrollIntoView({block: 'center'})", row)
        row.click()
        expect_frame(d, e["frame"], f"a click on the event {e['text']!r}")
        break
    # The legend's box hides an object's path in the views, and shows it again.
    name = record["objects"][0]
    box = d.find_element(By.CSS_SELECTOR, f'#legend input[data-show="{name}"]')
    d.execute_script("arguments[0].scrollIntoView({block: 'center'})", box)

    def path_shown():
        return d.execute_script(
            "return Array.from(document.querySelectorAll('svg.plot g.track')).filter((g) =>"
            " g.dataset.object === arguments[0]).map((g) => getComputedStyle(g).display !== 'none')",
            name)
    box.click()
    if path_shown() != [False, False]:
        raise Failed(f"the legend's box does not hide {name}: shown {path_shown()}")
    box.click()
    if path_shown() != [True, True]:
        raise Failed(f"the legend's box does not show {name} again: shown {path_shown()}")
    d.execute_script("location.hash = arguments[0]", f"#frame={frames[0]}")
    expect_frame(d, frames[0], "an address that names a frame")


def check_remarks(d, record):
    """Every finding and note is on the page in plain sight."""
    text = d.find_element(By.TAG_NAME, "body").text
    for kind in ("findings", "notes"):
        for line in record[kind]:
            if line not in text:
                raise Failed(f"the {kind[:-1]} {line!r} is not visible on the page")


def check_layout(d, url):
    """No sideways scrolling from 390 px up; the scrubber and the timeline in
    sight at 1280x800."""
    def window(width, height):
        # The viewport itself: a window may not get narrower than the browser allows.
        d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})
        d.get(url)
        inner = d.execute_script("return [window.innerWidth, window.innerHeight]")
        if inner != [width, height]:
            raise Failed(f"the window is {inner}, not {width}x{height}")

    try:
        for width, height in [(390, 844), (800, 900)]:
            window(width, height)
            wide = d.execute_script(
                "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
            if wide[0] > wide[1]:
                raise Failed(f"at {width} px the page is {wide[0]} px wide and scrolls sideways")
        window(1280, 800)
        for what in ("frame", "timeline"):
            box = d.execute_script(
                "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                "return [r.top, r.bottom, window.innerHeight];", what)
            if box[0] < 0 or box[0] > box[2] - 20:
                raise Failed(f"at 1280x800 the {what} starts at {box[0]:.0f} px, out of sight")
    finally:
        d.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


def main():
    bench, examples, faulty = sys.argv[1:4]
    browser, driver = find_browser()
    if not browser or not driver:
        print("SKIP: no chromium and chromedriver here (scripts/setup.sh installs them)")
        sys.exit(SKIP)
    scenes = sorted(glob.glob(os.path.join(examples, "*.json")))
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        d = start_browser(browser, driver, os.path.join(work, "profile"))
        try:
            pages = {}
            for scene in scenes:
                name = os.path.basename(scene)
                html, record_path = os.path.join(work, name + ".html"), os.path.join(work, name)
                done = subprocess.run([bench, "run", scene, "--report", html, "--json", record_path],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=240)
                if done.returncode not in (0, 1):
                    sys.exit(f"check_report_browser: {name}: {done.stderr.decode(errors='replace')}")
                with open(record_path, encoding="utf-8") as f:
                    record = json.load(f)
                pages[name] = (html, record)
                try:
                    check_page(d, "file://" + html, record)
                    check_layout(d, "file://" + html)
                    print(f"ok   {name}: {len(record['events'])} events marked, scrubber, "
                          "timeline, events and layout checked")
                except Failed as e:
                    print(f"FAIL {name}: {e}")
                    failures += 1

            # A module that loses the world placement when it moves an object.
            scene = os.path.join(examples, "scaled_target.json")
            html, record_path = os.path.join(work, "faulty.html"), os.path.join(work, "faulty.json")
            subprocess.run([bench, "run", scene, "--module", faulty, "--report", html,
                            "--json", record_path], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=240)
            with open(record_path, encoding="utf-8") as f:
                faulty_record = json.load(f)
            if not faulty_record["findings"]:
                print("FAIL the faulty module's run has no findings")
                failures += 1
            try:
                check_page(d, "file://" + html, faulty_record)
                print(f"ok   faulty module: {len(faulty_record['findings'])} findings shown")
            except Failed as e:
                print(f"FAIL faulty module: {e}")
                failures += 1
            with open(html, encoding="utf-8") as f:
                faulty_page = f.read()

            # Broken reports that the checks must catch.
            html, record = max(pages.values(), key=lambda p: len(p[1]["events"]))
            with open(html, encoding="utf-8") as f:
                good = f.read()
            broken = {
                "a script error": ("document.body.dataset.ready = 'yes';",
                                   "undefined_function(); document.body.dataset.ready = 'yes';"),
                "axes drawn in the wrong plane": ("'x2': at[0] + axis[h] * px",
                                                  "'x2': at[0] + axis[v] * px"),
                "the table's positions a unit off": ("fixed(o.world[i], 3)",
                                                     "fixed(o.world[i] + 1, 3)"),
                "the table's angles in radians": ("fixed(degrees(o.hpb[i]), 2)",
                                                  "fixed(o.hpb[i], 2)"),
                "a marker missing": ('data-events="0"', 'data-events="999"'),
                "the address not following the frame": ("if (location.hash !== hash)",
                                                        "if (false)"),
                "clicks on the timeline ignored": ("show(frameAt(e.clientX));\n    e.preventDefault",
                                                   "e.preventDefault"),
                "the events missing from the table": (
                    "for (const e of happened.get(name) || []) line(", "if (0) line("),
                "no layout for narrow windows": ("max-width: 100%; height: auto;", "height: auto;"),
                "hiding that hides nothing": ("e.classList.toggle('hidden', hidden.has(name));", ""),
            }
            panel = faulty_page.index('<section id="findings">')
            panel_end = faulty_page.index("</section>", panel) + len("</section>")
            broken_faulty = {
                "the findings panel removed": faulty_page[panel:panel_end],
            }
            cases = [(what, good, old, new, record) for what, (old, new) in broken.items()]
            cases += [(what, faulty_page, old, "", faulty_record)
                      for what, old in broken_faulty.items()]
            for what, page, old, new, page_record in cases:
                if old not in page:
                    print(f"FAIL cannot build the broken report with {what}")
                    failures += 1
                    continue
                path = os.path.join(work, "broken.html")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(page.replace(old, new))
                try:
                    check_page(d, "file://" + path, page_record)
                    if what == "no layout for narrow windows":
                        check_layout(d, "file://" + path)
                    print(f"FAIL a report with {what} passes the checks")
                    failures += 1
                except Failed as e:
                    print(f"ok   caught {what}: {str(e)[:100]}")
        finally:
            d.quit()
    if failures:
        sys.exit(f"check_report_browser: {failures} failures")


if __name__ == "__main__":
    main()
