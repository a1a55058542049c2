#!/usr/bin/env bash
# Plays the default scene with the bench, writes its report and takes the
# screenshot docs/report.png at frame 30 with headless Chromium, the page's
# whole height at 1280 px wide. With OUT_DIR, also the windows 390x844,
# 800x900 and 1280x800 as they show the top of the page, into OUT_DIR.
#   scripts/screenshot_report.sh [BUILD_DIR [OUT_DIR]]   (default: build/linux-i386)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/linux-i386}"
sizes_dir="${2:-}"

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
  "$work/profile" 1280
mv "$work/report.png" "$root/docs/report.png"
echo "docs/report.png"
if [ -n "$sizes_dir" ]; then
  mkdir -p "$sizes_dir"
  for size in 390x844 800x900 1280x800; do
    /usr/bin/python3 "$root/scripts/screenshot_report.py" "$work/report.html" 30 \
      "$sizes_dir/report-$size.png" "$work/profile" "$size"
    echo "$sizes_dir/report-$size.png"
  done
fi
