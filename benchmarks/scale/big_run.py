#!/usr/bin/env python3
"""`tolvane-bench run SCENE --json FILE` on the largest scene a run records:
an animated carrier and N - 1 boxes over 10 frames (N times 10 object-frames,
the most a run keeps at N = 1M), every other box with a tag that takes the
carrier as its target at the first frame. The scene is written compactly so
that 1M objects stay under the 64 MiB limit of a scene file. Prints the
elapsed and processor time, the peak resident memory of the run's child
(GNU time's figure covers the children it waits for) and the sizes of the
outputs.

    big_run.py BENCH [N] [--memory MB]     (default N: 1000000, --memory 4095)

Meant for the linux-i386-release build:
    cmake --preset linux-i386-release && cmake --build --preset linux-i386-release -j 3
    benchmarks/scale/big_run.py build/linux-i386-release/tools/tolvane-bench
"""
import os
import subprocess
import sys
import tempfile


def compact_scene(n):
    parts = ['{"fps":30,"frames":[0,9],"objects":[{"name":"c","keys":['
             '{"frame":0,"position":[0,0,0]},{"frame":9,"position":[90,10,0],"rotation":[90,0,0]}]}']
    for i in range(1, n):
        parts.append(',{"name":"b%d","position":[%d,0,0]}' % (i, i % 1000) if i % 2
                     else ',{"name":"b%d"}' % i)
    parts.append('],"tags":[')
    parts.append(",".join('{"object":"b%d","parameters":{"PARAM_TARGET":"c"}}' % i
                          for i in range(1, n, 2)))
    parts.append("]}\n")
    return "".join(parts)


def main():
    args = sys.argv[1:]
    memory = "4095"
    if "--memory" in args:
        at = args.index("--memory")
        memory = args[at + 1]
        del args[at:at + 2]
    if not args:
        sys.exit(__doc__)
    bench = args[0]
    n = int(args[1]) if len(args) > 1 else 1000000
    with tempfile.TemporaryDirectory() as work:
        scene = os.path.join(work, "big.json")
        with open(scene, "w") as f:
            f.write(compact_scene(n))
        json = os.path.join(work, "big.out.json")
        text = os.path.join(work, "big.out.txt")
        timing = os.path.join(work, "time.txt")
        with open(text, "w") as out:
            done = subprocess.run(["/usr/bin/time", "-o", timing, "-f", "%e %U %S %M", bench, "run",
                                   scene, "--json", json, "--memory", memory, "--timeout", "3600"],
                                  stdout=out, stderr=subprocess.PIPE)
        elapsed, user, system, peak_kb = open(timing).read().split()[-4:]
        err = done.stderr.decode(errors="replace").strip().splitlines()
        print(f"objects {n}, scene {os.path.getsize(scene) / 1e6:.1f} MB: exit {done.returncode}, "
              f"{float(elapsed):.1f} s elapsed, {float(user) + float(system):.1f} s processor, "
              f"peak {int(peak_kb) / 1024:.0f} MB")
        if os.path.exists(json):
            print(f"text {os.path.getsize(text) / 1e6:.0f} MB, JSON {os.path.getsize(json) / 1e6:.0f} MB")
        for line in err[:3]:
            print("stderr:", line)


if __name__ == "__main__":
    main()
