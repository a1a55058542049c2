#!/usr/bin/env python3
"""Compares what two builds of tolvane-bench print and write, byte for byte:
`run` (its text, --json, --report, --trace, --frames) on every scene of
examples/, the scene files under tests/, the scenes written inline in the
tests' sources (bad ones too: their errors are output as well) and a few
generated scenes with awkward names and numbers; `describe`, `validate` and
a few short `soak` walks once each.

    scripts/compare_outputs.py BEFORE AFTER [--module PATH] [--keep DIR]

BEFORE and AFTER are tolvane-bench programs; PATH is the module both run
(default: the linux-i386-release build's). Exit status 0 when every output
is the same, 1 when one differs (each difference is named, with the first
differing line), 2 when the comparison could not run. Left out: soak's line
of its time, and the addresses a trace prints (8 hexadecimal digits), which
move with the program's size; with address randomisation off (setarch -R)
they hold from run to run of one build. --keep leaves the
scenes and the outputs in DIR.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def inline_scenes():
    """The raw string literals of the tests' sources that hold a scene:
    text starting with '{' that mentions "objects"."""
    found = []
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "**", "*.cpp"), recursive=True)):
        with open(path, encoding="utf-8", errors="replace") as f:
            source = f.read()
        for m in re.finditer(r'R"([^(\s]{0,16})\((.*?)\)\1"', source, re.S):
            text = m.group(2)
            if text.lstrip().startswith("{") and '"objects"' in text:
                found.append((os.path.relpath(path, ROOT), text))
    return found


def generated_scenes():
    """Scenes made to reach the formatting's corners: names with escapes,
    wide and combining characters, invalid UTF-8; positions at negative
    zero, ties of the printed decimals, huge and tiny values; turns just
    short of a whole turn; events of every kind."""
    out = {}
    names = ["plain", "tab\there", "esc\u001b[2J", "del\u007f", "c1\u0085x", "wide\u4e2d\u6587",
             "emoji\U0001F600", "comb\u0301ined", "zero\u200bwidth", "long name " * 6,
             "quote\"back\\slash", "nul-free \u00e9t\u00e9"]
    values = [0.0, -0.0, 0.0005, -0.0005, 0.00049, -0.00049, 0.0015, 0.0025, 1.0005, 2.5e-4,
              0.125, 0.375, 1e-30, -1e-30, 3.4e38, -3.4e38, 123456.789, 1e7, 16777217.0,
              0.1, 0.7, 99999.9995, -99999.9995]
    objects, tags = [], []
    for i, name in enumerate(names):
        v = values[i % len(values)]
        w = values[(i * 7 + 3) % len(values)]
        objects.append({"name": name, "position": [v, w, -v],
                        "rotation": [359.996 if i % 3 == 0 else w % 360, -89.999 if i % 4 == 0
                                     else 0.005, 0.0049]})
    for i, v in enumerate(values):
        objects.append({"name": "n%d" % i, "position": [v, -v, v * 0.5],
                        "rotation": [(v * 1000) % 360, 0, 0]})
    objects.append({"name": "carrier", "keys": [
        {"frame": 0, "position": [0, 0, 0]},
        {"frame": 6, "position": [90, 10, -0.0005], "rotation": [90, 45, 359.999]}]})
    for i, name in enumerate(names[:6]):
        tags.append({"name": "t%d" % i, "object": name,
                     "parameters": {"PARAM_TARGET": "carrier"}})
    events = [
        {"frame": 2, "kind": "reparent", "object": names[1], "parent": "carrier"},
        {"frame": 3, "kind": "delete_object", "object": names[2]},
        {"frame": 4, "kind": "move_tag", "tag": "t0", "object": "n3"},
        {"frame": 4, "kind": "set_parameter", "tag": "t1", "parameter": "PARAM_TARGET",
         "value": "n4"},
        {"frame": 5, "kind": "press_button", "tag": "t3", "button": "PARAM_CAPTURE_POSE"},
    ]
    base = {"fps": 30, "frames": [0, 6], "objects": objects, "tags": tags}
    out["generated_corners.json"] = json.dumps(base, ensure_ascii=False)
    out["generated_events.json"] = json.dumps(dict(base, events=events), ensure_ascii=False)
    # Bytes that are not UTF-8 in a name.
    out["generated_invalid_utf8.json"] = (
        '{"frames": [0, 1], "objects": [{"name": "bad \xff\xfe name"}, '
        '{"name": "ok", "parent": "bad \xff\xfe name"}]}')
    wide = ",\n".join('{"name": "box %d", "position": [%d, 0, %d]}' % (i, i % 100, i // 100)
                      for i in range(1, 300))
    wide_tags = ",\n".join('{"object": "box %d", "parameters": {"PARAM_TARGET": "carrier"}}' % i
                           for i in range(1, 300))
    out["generated_wide.json"] = (
        '{"fps": 30, "frames": [0, 9], "objects": [\n{"name": "carrier", "keys": ['
        '{"frame": 0, "position": [0, 0, 0]}, {"frame": 9, "position": [90, 10, 0], '
        '"rotation": [90, 0, 0]}]},\n' + wide + '],\n"tags": [\n' + wide_tags + "]}\n")
    return out


def collect_scenes(work):
    scenes = []
    for path in sorted(glob.glob(os.path.join(ROOT, "examples", "*.json"))):
        scenes.append(("examples/" + os.path.basename(path), path))
    for path in sorted(glob.glob(os.path.join(ROOT, "tests", "**", "*.json"), recursive=True)):
        scenes.append((os.path.relpath(path, ROOT), path))
    folder = os.path.join(work, "scenes")
    os.makedirs(folder)
    for i, (source, text) in enumerate(inline_scenes()):
        path = os.path.join(folder, "inline_%03d.json" % i)
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)
        scenes.append(("%s (inline %d)" % (source, i), path))
    for name, text in generated_scenes().items():
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(text.encode("utf-8", errors="surrogateescape") if "\xff" not in text
                    else text.encode("latin-1"))
        scenes.append((name, path))
    return scenes


# soak's line of its time and speed, the one output that differs by design.
TIMING = re.compile(rb"time: [0-9.]+ s, [0-9]+ steps per second")
# A trace prints addresses of the bench's stack and heap, which move with
# any change of the program's size or frames.
ADDRESS = re.compile(rb"\b0x[0-9a-f]{8}\b")


def outcome(bench, args, work, files=()):
    """stdout, stderr, exit status and the written files of one command,
    run in `work` (soak writes its scenes there)."""
    for f in files:
        if os.path.exists(f):
            os.remove(f)
    # Without address randomisation, so that the addresses a trace prints
    # are the same from run to run.
    command = ([shutil.which("setarch"), "-R"] if shutil.which("setarch") else []) + [bench]
    done = subprocess.run(command + args, cwd=work, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=600)
    written = []
    for f in files:
        if os.path.exists(f):
            with open(f, "rb") as g:
                written.append(g.read())
        else:
            written.append(None)
    extra = sorted(os.listdir(work))
    return {"stdout": TIMING.sub(b"time: (timed)", done.stdout), "stderr": done.stderr, "status": done.returncode,
            "files": written, "folder": extra}


def first_difference(a, b):
    if isinstance(a, bytes) and isinstance(b, bytes):
        al, bl = a.split(b"\n"), b.split(b"\n")
        for i, (x, y) in enumerate(zip(al, bl)):
            if x != y:
                return "line %d: %r | %r" % (i + 1, x[:160], y[:160])
        return "lengths %d and %d lines" % (len(al), len(bl))
    return "%r | %r" % (a, b)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--module", default=os.path.join(
        ROOT, "build", "linux-i386-release", "plugin", "tolvane", "tolvane.cdl"))
    parser.add_argument("--keep")
    o = parser.parse_args()
    for p in (o.before, o.after, o.module):
        if not os.path.exists(p):
            print(f"compare_outputs: no such file: {p}", file=sys.stderr)
            return 2
    work = o.keep or tempfile.mkdtemp(prefix="compare_outputs.")
    os.makedirs(work, exist_ok=True)
    try:
        scenes = collect_scenes(work)
        run_dir = os.path.join(work, "run")
        os.makedirs(run_dir, exist_ok=True)
        json_out = os.path.join(run_dir, "out.json")
        html_out = os.path.join(run_dir, "out.html")
        module = ["--module", o.module]
        cases = []
        for name, path in scenes:
            cases.append((f"run {name}", ["run", path] + module, []))
            cases.append((f"run --json {name}", ["run", path, "--json", json_out] + module,
                          [json_out]))
            cases.append((f"run --report {name}", ["run", path, "--report", html_out] + module,
                          [html_out]))
            cases.append((f"run --json - {name}", ["run", path, "--json", "-"] + module, []))
            cases.append((f"run --trace {name}", ["run", path, "--trace"] + module, []))
            cases.append((f"run --frames 1:2 {name}",
                          ["run", path, "--frames", "1:2", "--json", json_out] + module,
                          [json_out]))
        cases.append(("run (default scene)", ["run"] + module, []))
        cases.append(("describe", ["describe"] + module, []))
        cases.append(("validate", ["validate"] + module, []))
        for seed in (1, 2, 3):
            soak_json = os.path.join(run_dir, "soak.json")
            cases.append((f"soak --seed {seed}",
                          ["soak", "--seed", str(seed), "--steps", "3000", "--json", soak_json]
                          + module, [soak_json]))
        differ = 0
        for label, args, files in cases:
            results = []
            for bench in (o.before, o.after):
                folder = os.path.join(work, "cwd")
                shutil.rmtree(folder, ignore_errors=True)
                os.makedirs(folder)
                results.append(outcome(os.path.abspath(bench), args, folder, files))
            if "--trace" in args:
                for r in results:
                    r["stdout"] = ADDRESS.sub(b"0x(address)", r["stdout"])
            a, b = results
            for key in ("stdout", "stderr", "status", "folder"):
                if a[key] != b[key]:
                    differ += 1
                    print(f"DIFFERS {label}: {key}: {first_difference(a[key], b[key])}")
            for f, x, y in zip(files, a["files"], b["files"]):
                if x != y:
                    differ += 1
                    print(f"DIFFERS {label}: {os.path.basename(f)}: {first_difference(x, y)}")
        print(f"{len(cases)} commands on {len(scenes)} scenes: "
              + ("all the same" if not differ else f"{differ} differences"))
        return 1 if differ else 0
    finally:
        if not o.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
