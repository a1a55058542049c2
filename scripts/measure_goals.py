#!/usr/bin/env python3
"""Measures each goal of the bench's speed in one run, beside its reference,
and prints per goal the measure, the reference, their ratio and the goal.

    scripts/measure_goals.py [--quick] [--build DIR] [--only NAME,...]

DIR is the linux-i386-release build (default build/linux-i386-release), with
tolvane-bench, the module, bench_scale and bench_geometry built:

    cmake --preset linux-i386-release
    cmake --build --preset linux-i386-release -j 3 --target tolvane-bench \\
        tolvane_module bench_scale bench_geometry

The whole run takes some minutes (most of it the run of a million objects
and callgrind's runs); --quick measures smaller sizes, once each, in about a
minute; its figures are for a look, not for the record. --only runs some of
the goals (names: report, run_calls, million, host_calls, steady_growth,
rotation, soak). Instruction counts come from callgrind (valgrind), times
are the range of three runs (one with --quick); the rotation row takes the
least of three runs of bench_geometry, each the least of its interleaved
repetitions. The last lines repeat the
table in Markdown. Exit status 0 when every goal measured was met, 1 when
one was not, 2 when a measurement could not be made.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOAK_BEFORE = 240000  # soak steps per second on the release build before this work


class Failed(Exception):
    pass


def run(command, **kw):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
    if done.returncode != 0:
        raise Failed(f"{os.path.basename(command[0])} {' '.join(command[1:3])}... ended with "
                     f"{done.returncode}: {done.stderr.decode(errors='replace').strip()[-300:]}")
    return done.stdout.decode(errors="replace")


def wide_scene(n, compact=False):
    """An animated carrier and n - 1 boxes whose tags follow it, 10 frames:
    the scale benchmark's wide scene. `compact` spells it in as few bytes
    as it can (short names, every second box tagged), so that a million
    objects stay inside the scene size limit."""
    if not compact:
        objects = ",\n".join('{"name": "box %d", "position": [%d, 0, %d]}' % (i, i % 1000, i // 1000)
                             for i in range(1, n))
        tags = ",\n".join('{"object": "box %d", "parameters": {"PARAM_TARGET": "carrier"}}' % i
                          for i in range(1, n))
    else:
        def name(i):
            digits = "0123456789abcdefghijklmnopqrstuvwxyz"
            s = ""
            while True:
                s = digits[i % 36] + s
                i //= 36
                if not i:
                    return s
        objects = ",".join('{"name":"%s"}' % name(i) for i in range(1, n))
        tags = ",".join('{"object":"%s","parameters":{"PARAM_TARGET":"carrier"}}' % name(i)
                        for i in range(1, n, 2))
    return ('{"fps": 30, "frames": [0, 9], "objects": [\n'
            '{"name": "carrier", "keys": [{"frame": 0, "position": [0, 0, 0]},'
            ' {"frame": 9, "position": [90, 10, 0], "rotation": [90, 0, 0]}]},\n'
            + objects + '],\n"tags": [\n' + tags + "]}\n")


def callgrind(command, out_dir, children=False):
    """Runs `command` under callgrind and gives the instructions by object
    file: {name: count}, 'total' among them."""
    if not shutil.which("valgrind"):
        raise Failed("valgrind is not installed (scripts/setup.sh installs it)")
    pattern = os.path.join(out_dir, "callgrind.%p")
    args = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={pattern}"]
    if children:
        args.append("--trace-children=yes")
    if "--passes" in " ".join(command):
        args.append("--collect-atstart=no")
    run(args + command)
    files = [os.path.join(out_dir, f) for f in os.listdir(out_dir) if f.startswith("callgrind.")]
    return files


def objects_of(files, apart=None):
    command = [sys.executable, os.path.join(ROOT, "scripts", "callgrind_objects.py")]
    if apart:
        command += ["--apart", apart]
    counts = {}
    for line in run(command + files).splitlines():
        count, _, name = line.strip().partition(" ")
        counts[name] = int(count)
    return counts


def span(values, digits=2):
    low, high = min(values), max(values)
    if round(low, digits) == round(high, digits):
        return f"{low:.{digits}f}"
    return f"{low:.{digits}f}–{high:.{digits}f}"


# --- the goals ----------------------------------------------------------------
# Each gives (measure, reference, ratio text, goal text, met).


def goal_report(o):
    n = 10000 if o.quick else 100000
    out = run([sys.executable, os.path.join(ROOT, "benchmarks", "report", "bench_report.py"),
               o.bench, str(n)])
    line = out.strip().splitlines()[-1].split()
    # objects, run min "to" max, report min "to" max, ratio, page MB
    plain = f"{line[1]}–{line[3]} s"
    report = f"{line[4]}–{line[6]} s"
    ratio = float(line[7])
    return (f"`run --report`, {n // 1000}k objects: {report} (page {line[8]} MB)",
            f"`run`: {plain}", f"{ratio:.2f}", "≤ 3", ratio <= 3)


def goal_run_calls(o):
    n = 500 if o.quick else 2000
    frames = 10
    with tempfile.TemporaryDirectory() as work:
        scene = os.path.join(work, "wide.json")
        with open(scene, "w") as f:
            f.write(wide_scene(n))
        files = callgrind([o.bench, "run", scene, "--timeout", "3000", "--memory", "3000"], work,
                          children=True)
        counts = objects_of(files)
    module = sum(v for k, v in counts.items() if k == "tolvane.cdl")
    if not module:
        raise Failed("callgrind saw no instruction of tolvane.cdl")
    per = n * frames
    total = counts["total"] / per
    own = module / per
    ratio = total / own
    return (f"`run` instructions per object-frame, {n} objects: {total:,.0f}",
            f"the module's own: {own:,.0f}", f"{ratio:.1f}", "≤ 20", ratio <= 20)


def goal_million(o):
    n = 100000 if o.quick else 1000000
    with tempfile.TemporaryDirectory() as work:
        scene = os.path.join(work, "million.json")
        with open(scene, "w") as f:
            f.write(wide_scene(n, compact=True))
        out = os.path.join(work, "run.json")
        command = [o.bench, "run", scene, "--json", out, "--timeout", "3000", "--memory", "3500"]
        # The peak of this run's processes alone (the bench and its child),
        # as the wait for it reports it.
        err_path = os.path.join(work, "stderr")
        start = time.perf_counter()
        with open(err_path, "wb") as err, open(os.devnull, "wb") as null:
            pid = os.posix_spawn(command[0], command, os.environ,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1),
                                               (os.POSIX_SPAWN_DUP2, err.fileno(), 2)])
            _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
        returncode = os.waitstatus_to_exitcode(status)
        peak_mb = usage.ru_maxrss / 1024
        size = os.path.getsize(out) / 1e6 if os.path.exists(out) else 0
        with open(err_path, encoding="utf-8", errors="replace") as f:
            said = f.read().strip().splitlines()
    finished = returncode == 0
    what = "finished" if finished else f"exit status {returncode}: {said[-1][:120] if said else ''}"
    return (f"`run --json`, {n // 1000}k objects × 10 frames, all recorded: {what}",
            f"{elapsed:.1f} s, peak resident {peak_mb:,.0f} MB (its largest process), JSON {size:.0f} MB",
            "", "finishes in the 32-bit bench", finished)


def goal_host_calls(o):
    tags, passes = 1000, 10 if o.quick else 20
    counts = {}
    for case in ("steady", "floor"):
        with tempfile.TemporaryDirectory() as work:
            files = callgrind([o.bench_scale, f"--benchmark_filter=passes/{case}/{tags}/",
                               f"--passes={passes}"], work)
            counts[case] = objects_of(
                files, apart="steady_floor::(anonymous namespace)::evaluate" if case == "floor" else None)
    evaluations = tags * passes
    steady, floor = counts["steady"], counts["floor"]
    host = (steady["total"] - steady.get("tolvane.cdl", 0)) / evaluations
    module = steady.get("tolvane.cdl", 0) / evaluations
    least = (floor["total"] - floor.get("steady_floor::(anonymous namespace)::evaluate", 0)) / evaluations
    ratio = host / least
    return (f"host instructions per tag, steady pass: {host:,.0f} (the module's: {module:,.0f})",
            f"the floor, 22 bounds-checked calls: {least:,.0f}", f"{ratio:.1f}", "≤ 5", ratio <= 5)


def goal_steady_growth(o):
    ratios, small, large = [], [], []
    for _ in range(1 if o.quick else 3):
        out = run([o.bench_scale, "--benchmark_filter=passes/steady/(1000|1000000)/"])
        m = re.search(r"passes/steady\s+cpu time per item at 1000000 over 1000: ([0-9.]+)", out)
        rows = dict(re.findall(r"^(passes/steady/\d+)\s+([0-9.]+)", out, re.M))
        if not m or len(rows) != 2:
            raise Failed("bench_scale printed no steady figures")
        ratios.append(float(m.group(1)))
        small.append(float(rows["passes/steady/1000"]))
        large.append(float(rows["passes/steady/1000000"]))
    return (f"steady pass, processor time per tag at 1M: {span(large, 0)} ns",
            f"at 1k: {span(small, 0)} ns", span(ratios), "≤ 1.3", max(ratios) <= 1.3)


def goal_rotation(o):
    # bench_geometry gives each column's least processor time over its
    # interleaved repetitions (30 of 0.05 s; 5 with --quick): the machine's
    # load only ever adds time, and medians of 9 moved from 0.87 to 1.06
    # with it. Over 3 runs (1 with --quick) each column keeps its least; the
    # ratio is ours over the faster peer's, with the span of the runs' own
    # ratios beside it.
    reps, runs = (5, 1) if o.quick else (30, 3)
    best, per_run = {}, {}
    for _ in range(runs):
        out = run([o.bench_geometry, "--benchmark_filter=hpb_to_matrix",
                   f"--benchmark_repetitions={reps}", "--benchmark_color=false"])
        rows = re.findall(r"^hpb_to_matrix\s+(\S+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)\s+([0-9.]+)",
                          out, re.M)
        if not rows:
            raise Failed("bench_geometry printed no summary")
        for s, *ns in rows:
            ours, calls, eigen, glm = map(float, ns)
            per_run.setdefault(s, []).append(ours / min(eigen, glm))
            old = best.get(s, (ours, calls, eigen, glm))
            best[s] = tuple(min(a, b) for a, b in zip(old, (ours, calls, eigen, glm)))
    sets = list(best)
    ours = ", ".join(f"{s} {best[s][0]:.0f}" for s in sets)
    calls = ", ".join(f"{s} {best[s][1]:.0f}" for s in sets)
    peers = ", ".join(f"{s} {min(best[s][2], best[s][3]):.0f}" for s in sets)
    ratios = [best[s][0] / min(best[s][2], best[s][3]) for s in sets]
    text = "; ".join(f"{r:.2f} (runs {span(per_run[s])})" for s, r in zip(sets, ratios))
    return (f"`hpb_to_matrix` ns per call (least of {runs} runs × {reps} interleaved repetitions): "
            f"{ours}; its library calls alone: {calls}",
            f"the faster peer: {peers}", text, "≤ 1.05", max(ratios) <= 1.05)


def soak_rates(o, steps, jobs=None):
    """Steps per second and seconds of `soak --steps N` (with -j JOBS when
    given), over the runs."""
    rates, times = [], []
    for _ in range(1 if o.quick else 3):
        command = [o.bench, "soak", "--steps", str(steps)] + (["-j", str(jobs)] if jobs else [])
        with tempfile.TemporaryDirectory() as work:  # where a soak writes what it found
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  cwd=work)
        out = done.stdout.decode(errors="replace")
        if done.returncode != 0:
            # A finding ends the soak early: its rate is not the steps' rate.
            found = [l for l in out.splitlines() if l.startswith("finding")]
            raise Failed(f"soak ended with {done.returncode}: "
                         f"{found[0] if found else out.strip()[-200:]}")
        m = re.search(r"^time: ([0-9.]+) s, ([0-9]+) steps per second", out, re.M)
        if not m:
            raise Failed("soak printed no time")
        times.append(float(m.group(1)))
        rates.append(int(m.group(2)))
    return rates, times


def goal_soak(o):
    # The goal is the default command's (one child per processor); one
    # child at a time (-j 1) is printed beside it, so that the speed of a
    # child's own steps stays visible.
    steps = 100000 if o.quick else 1000000
    rates, times = soak_rates(o, steps)
    one_rates, one_times = soak_rates(o, steps, jobs=1)
    low, high = min(rates), max(rates)
    return (f"`soak --steps {steps}` steps per second ({os.cpu_count()} processors): "
            f"{low:,}–{high:,} ({span(times)} s); with `-j 1`: "
            f"{min(one_rates):,}–{max(one_rates):,} ({span(one_times)} s)",
            f"before: {SOAK_BEFORE:,}", f"{low / SOAK_BEFORE:.2f}–{high / SOAK_BEFORE:.2f}", "≥ 2",
            low >= 2 * SOAK_BEFORE)


GOALS = [("report", goal_report), ("run_calls", goal_run_calls), ("million", goal_million),
         ("host_calls", goal_host_calls), ("steady_growth", goal_steady_growth),
         ("rotation", goal_rotation), ("soak", goal_soak)]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "linux-i386-release"))
    parser.add_argument("--only", default="")
    o = parser.parse_args()
    o.bench = os.path.join(o.build, "tools", "tolvane-bench")
    o.bench_scale = os.path.join(o.build, "benchmarks", "scale", "bench_scale")
    o.bench_geometry = os.path.join(o.build, "benchmarks", "geometry", "bench_geometry")
    for program in (o.bench, o.bench_scale, o.bench_geometry):
        if not os.access(program, os.X_OK):
            print(f"measure_goals: {program} is missing; build the release preset first",
                  file=sys.stderr)
            return 2
    chosen = [n for n in o.only.split(",") if n]
    unknown = [n for n in chosen if n not in dict(GOALS)]
    if unknown:
        print(f"measure_goals: no goal {unknown[0]}; goals: {', '.join(n for n, _ in GOALS)}",
              file=sys.stderr)
        return 2
    rows, status = [], 0
    for name, goal in GOALS:
        if chosen and name not in chosen:
            continue
        print(f"measuring {name} ...", file=sys.stderr, flush=True)
        try:
            measure, reference, ratio, target, met = goal(o)
        except Failed as e:
            rows.append((name, f"not measured: {e}", "", "", "", "?"))
            status = 2
            continue
        rows.append((name, measure, reference, ratio, target, "met" if met else "NOT met"))
        if not met and status == 0:
            status = 1
        print(f"  {measure}\n  beside {reference}\n  ratio {ratio or '-'}, goal {target}: "
              f"{rows[-1][5]}", flush=True)
    print("\n| goal | measure | reference | ratio | goal | |\n|---|---|---|---|---|---|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    return status


if __name__ == "__main__":
    sys.exit(main())
