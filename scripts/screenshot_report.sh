#!/usr/bin/env bash
# Plays the default scene with the bench, writes its report and takes the
# screenshot docs/report.png with headless Chromium.
#   scripts/screenshot_report.sh [BUILD_DIR]   (default: build/linux-i386)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/linux-i386}"

# Chromium is needed for this picture only, not by the builds or the tests.
if ! command -v chromium >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    echo "screenshot_report: installing chromium (apt-get install chromium)"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends chromium
  else
    echo "screenshot_report: chromium is missing (apt-get install chromium)" >&2
    exit 1
  fi
fi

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

flags=(--headless --disable-gpu --disable-background-networking --disable-component-update
       --disable-sync --no-first-run --hide-scrollbars --user-data-dir="$work/profile"
       --window-size=1200,900)
[ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
mkdir -p "$root/docs"
echo "screenshot_report: taking the screenshot with headless chromium"
chromium "${flags[@]}" --screenshot="$work/report.png" "file://$work/report.html" 2>/dev/null
mv "$work/report.png" "$root/docs/report.png"
echo "docs/report.png"
