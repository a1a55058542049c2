#!/usr/bin/env bash
# Prints the peak memory of reading the scenes that cost the most per byte:
# 60 MB files of one array of numbers, of empty texts, of empty arrays and
# of empty objects, and one object of 4.5 million members. Each is run with
# the release build's `tolvane-bench run` (the scene is a bad scene once
# read: its extra key), and the peak resident memory of its child (which
# reads the scene) is set beside the file's size.
#   scripts/scene_memory.sh [BENCH]   (default: build/linux-i386-release/tools/tolvane-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
bench="${1:-build/linux-i386-release/tools/tolvane-bench}"
[ -x "$bench" ] || { echo "no $bench: cmake --preset linux-i386-release && cmake --build --preset linux-i386-release" >&2; exit 2; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" <<'PY'
import sys
d = sys.argv[1]
def write(name, items, close):
    with open(f"{d}/{name}.json", "w") as f:
        f.write('{"objects": [], "x": ' + close[0] + ",".join(items) + close[1] + "}")
write("numbers", ["1"] * 30_000_000, "[]")
write("empty_texts", ['""'] * 20_000_000, "[]")
write("empty_arrays", ["[]"] * 20_000_000, "[]")
write("empty_objects", ["{}"] * 20_000_000, "[]")
write("wide_object", ('"k%07d":0' % i for i in range(4_500_000)), "{}")
PY
printf '%-14s %10s %12s %8s %8s\n' scene "file MB" "peak MB" "times" seconds
for name in numbers empty_texts empty_arrays empty_objects wide_object; do
  file="$dir/$name.json"
  /usr/bin/time -o "$dir/time" -f '%M %e' "$bench" run "$file" >/dev/null 2>&1 || true
  out=$(tail -n 1 "$dir/time")
  kb=${out% *}
  seconds=${out#* }
  bytes=$(stat -c %s "$file")
  awk -v n="$name" -v b="$bytes" -v k="$kb" -v s="$seconds" \
    'BEGIN { printf "%-14s %10.1f %12.1f %8.1f %8s\n", n, b / 1e6, k * 1024 / 1e6, k * 1024 / b, s }'
done
