#!/usr/bin/env python3
"""What --report costs over a plain run: `tolvane-bench run SCENE` and
`tolvane-bench run SCENE --report FILE` on generated wide scenes of 1k, 10k
and 100k objects over 10 frames (an animated carrier and boxes whose tags
take it as their target at the first frame, so every box has a change of
parent), each run three times. Prints per size the range of the elapsed
times of both, the ratio of their medians and the size of the page.

    bench_report.py BENCH [SIZES...]     (default sizes: 1000 10000 100000)

Meant for the linux-i386-release build:
    cmake --preset linux-i386-release && cmake --build --preset linux-i386-release -j 4
    benchmarks/report/bench_report.py build/linux-i386-release/tools/tolvane-bench
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

RUNS = 3


def wide_scene(n):
    parts = ['{"fps": 30, "frames": [0, 9], "objects": [\n'
             '{"name": "carrier", "keys": [{"frame": 0, "position": [0, 0, 0]},'
             ' {"frame": 9, "position": [90, 10, 0], "rotation": [90, 0, 0]}]}']
    for i in range(1, n):
        parts.append(',\n{"name": "box %d", "position": [%d, 0, %d]}' % (i, i % 1000, i // 1000))
    parts.append('],\n"tags": [')
    parts.append(",".join('\n{"object": "box %d", "parameters": {"PARAM_TARGET": "carrier"}}' % i
                          for i in range(1, n)))
    parts.append("]}\n")
    return "".join(parts)


def timed(command):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"bench_report: {' '.join(command)} ended with {done.returncode}: "
                 f"{done.stderr.decode(errors='replace')[:300]}")
    return elapsed


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    sizes = [int(s) for s in sys.argv[2:]] or [1000, 10000, 100000]
    print(f"{'objects':>8} {'run s (range)':>18} {'run --report s (range)':>24} "
          f"{'ratio':>6} {'page MB':>8}")
    with tempfile.TemporaryDirectory() as work:
        for n in sizes:
            scene = os.path.join(work, f"wide{n}.json")
            with open(scene, "w") as f:
                f.write(wide_scene(n))
            page = os.path.join(work, "report.html")
            plain, report = [], []
            for _ in range(RUNS):
                plain.append(timed([bench, "run", scene]))
                report.append(timed([bench, "run", scene, "--report", page]))
            mb = os.path.getsize(page) / 1e6
            ratio = statistics.median(report) / statistics.median(plain)
            print(f"{n:>8} {min(plain):>8.2f} to {max(plain):<7.2f} "
                  f"{min(report):>12.2f} to {max(report):<9.2f} {ratio:>6.2f} {mb:>8.1f}",
                  flush=True)


if __name__ == "__main__":
    main()
