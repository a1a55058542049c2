#!/bin/sh
# Compares the bits of the module's geometry conversions between the Linux
# build and the Windows build under Wine: the same inputs, computed by each
# build's module code with its own maths functions (glibc; the compiler's
# runtime and Wine's msvcrt.dll). Build both presets first.
#
#   scripts/compare_geometry_bits.sh [COUNT]     (rounds, default 70000: 23 words each)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-70000}
linux="$root/build/linux-i386/tests/geometry/geometry_bits"
windows="$root/build/win32/tests/geometry/geometry_bits.exe"
for program in "$linux" "$windows"; do
  if [ ! -x "$program" ]; then
    echo "compare_geometry_bits: $program is missing; build both presets first" >&2
    exit 2
  fi
done
if [ -d "$root/build/win32/wineprefix" ]; then
  export WINEPREFIX="$root/build/win32/wineprefix"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$linux" "$work/linux.bin" "$count" >/dev/null
"$root/cmake/wine-run.sh" "$windows" "$work/windows.bin" "$count" >/dev/null
python3 - "$work/linux.bin" "$work/windows.bin" <<'PY'
import sys
a, b = (open(p, "rb").read() for p in sys.argv[1:3])
words = len(a) // 4
differ = sum(a[i:i + 4] != b[i:i + 4] for i in range(0, min(len(a), len(b)), 4))
print(f"{words} words, {differ} differ" + ("" if len(a) == len(b) else ", and the lengths differ"))
sys.exit(0 if differ == 0 and len(a) == len(b) else 1)
PY
