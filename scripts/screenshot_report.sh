#!/usr/bin/env bash
# Plays the default scene with the bench, writes its report and takes the
# screenshot docs/report.png at frame 30 with headless Chromium.
#   scripts/screenshot_report.sh [BUILD_DIR]   (default: build/linux-i386)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/linux-i386}"

# Chromium, its driver and python3-selenium come with the project's set-up.
bash "$root/scripts/setup.sh"

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "screenshot_report: configuring the linux-i386 preset in $build"
  cmake --preset linux-i386 -S "$root" -B "$build" --log-level=WARNING
fi
echo "screenshot_report: building the module and tolvane-bench"
cmake --build "$build" --target tolvane_module tolvane-bench \
  -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "screenshot_report: playing the default scene with --report"
"$build/tools/tolvane-bench" run --report "$work/report.html" >/dev/null

mkdir -p "$root/docs"
echo "screenshot_report: taking the screenshot with headless chromium, a window as tall as the page"
/usr/bin/python3 "$root/scripts/screenshot_report.py" "$work/report.html" 30 "$work/report.png" \
  "$work/profile"
mv "$work/report.png" "$root/docs/report.png"
echo "docs/report.png"
