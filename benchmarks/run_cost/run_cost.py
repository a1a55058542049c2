#!/usr/bin/env python3
"""Instructions of `tolvane-bench run` against the module's own, counted by
callgrind in the child process that runs the module: a generated wide scene
(bench_report.py's: an animated carrier and N - 1 boxes whose tags follow
it) over 10 frames. Prints the child's instructions, the module's share (the
functions of the module file), both per object-frame and their ratio, the
host calls (the lines of `run --trace`, counted in a second run outside
callgrind) and the bench's instructions per host call (everything but the
module's, over the calls).

    run_cost.py BENCH MODULE [OBJECTS]     (default: 3000 objects)

Meant for the linux-i386-release build:
    cmake --preset linux-i386-release && cmake --build --preset linux-i386-release -j 3
    benchmarks/run_cost/run_cost.py build/linux-i386-release/tools/tolvane-bench \\
        build/linux-i386-release/plugin/tolvane/tolvane.cdl
"""
import glob
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "report"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import callgrind_objects  # noqa: E402
from bench_report import wide_scene  # noqa: E402

FRAMES = 10


def child_profile(directory):
    """The profile of the child process (its command line holds --child)."""
    for path in glob.glob(os.path.join(directory, "callgrind.*")):
        with open(path, errors="replace") as f:
            head = f.read(4096)
        if "--child" in head:
            return path
    sys.exit("run_cost: callgrind left no profile of the child process")


def instructions_by_object(profile):
    """The instructions each object file ran itself, and those of the crash
    watcher's own functions (watch_value) apart."""
    by_object = {}
    if not callgrind_objects.read_profile(profile, by_object, "watch_value"):
        sys.exit(f"run_cost: {profile}: no event counts")
    return sum(by_object.values()), by_object


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    bench, module = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    objects = int(sys.argv[3]) if len(sys.argv) > 3 else 3000
    with tempfile.TemporaryDirectory() as work:
        scene = os.path.join(work, "wide.json")
        with open(scene, "w") as f:
            f.write(wide_scene(objects))
        done = subprocess.run(
            ["valgrind", "--tool=callgrind", "--trace-children=yes",
             "--callgrind-out-file=" + os.path.join(work, "callgrind.%p"),
             bench, "run", scene, "--module", module, "--timeout", "3600"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # Exit status 1 is findings: valgrind does not keep the x87 control
        # word that the call gate checks, so every call into the module is one.
        if done.returncode not in (0, 1):
            sys.exit(f"run_cost: run ended with {done.returncode}: "
                     f"{done.stderr.decode(errors='replace')[-300:]}")
        total, by_object = instructions_by_object(child_profile(work))
        traced = subprocess.run([bench, "run", scene, "--module", module, "--trace"],
                                capture_output=True, text=True)
    trace = traced.stdout.split("\ntrace:\n", 1)
    if len(trace) != 2:
        sys.exit("run_cost: run --trace printed no trace")
    calls = sum(1 for line in trace[1].splitlines() if line.startswith("  "))
    mine = sum(n for obj, n in by_object.items()
               if obj != "watch_value" and os.path.realpath(obj) == os.path.realpath(module))
    object_frames = objects * FRAMES
    print(f"objects {objects}, frames {FRAMES}, object-frames {object_frames}")
    print(f"run (child) instructions      {total:>15,}  {total / object_frames:>10,.0f} per object-frame")
    print(f"module instructions           {mine:>15,}  {mine / object_frames:>10,.0f} per object-frame")
    print(f"run over the module           {total / mine:>15.1f}x" if mine else "module: none counted")
    print(f"host calls                    {calls:>15,}  {calls / object_frames:>10.1f} per object-frame")
    print(f"bench instructions per host call {(total - mine) / calls:>12,.0f}" if calls else "")
    watcher = by_object.get("watch_value", 0)
    if calls:
        print(f"watch_value's own instructions per host call {watcher / calls:>11,.0f}")

if __name__ == "__main__":
    main()
