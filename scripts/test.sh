#!/usr/bin/env bash
# Installs what is missing, builds both presets (32-bit Linux and 32-bit
# Windows) and runs every test: natively for linux-i386, under Wine for win32.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
for preset in linux-i386 win32; do
  echo "== configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

# The Wine test run starts and ends its own wineserver; end it here too when
# the run is interrupted, so nothing outlives the run.
trap 'WINEPREFIX="$PWD/build/win32/wineprefix" wineserver -k 2>/dev/null || true' EXIT

status=0
for preset in linux-i386 win32; do
  echo "== test: $preset"
  ctest --preset "$preset" || status=1
done
exit $status
