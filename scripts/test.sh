#!/usr/bin/env bash
# Installs what is missing, builds both presets (32-bit Linux and 32-bit
# Windows) and runs every test: natively for linux-i386, under Wine for win32.
# Then the optimised bench (linux-i386-release, no sanitizers) runs the tests
# that prove each check fails on its fixture and the commands' own tests (the
# lines that blame the right party among them), since
# a module's stack or register fault can hide behind one build's frame layout
# and show in the other.
# Parallel jobs: CMAKE_BUILD_PARALLEL_LEVEL, else one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "== $*"; }

say "checking the packages the builds need (scripts/setup.sh)"
bash scripts/setup.sh

jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
for preset in linux-i386 win32; do
  say "configuring the $preset preset in build/$preset"
  cmake --preset "$preset" --log-level=WARNING
  say "building every target of $preset, tests included (several minutes the first time)"
  cmake --build --preset "$preset" -j "$jobs"
done

# The Wine test run starts and ends its own wineserver; end it here too when
# the run is interrupted, so nothing outlives the run.
trap 'WINEPREFIX="$PWD/build/win32/wineprefix" wineserver -k 2>/dev/null || true' EXIT

release_tests=(validation_test command_line_test command_line_blame_test)
say "configuring the linux-i386-release preset in build/linux-i386-release"
cmake --preset linux-i386-release --log-level=WARNING
say "building ${release_tests[*]} for linux-i386-release"
cmake --build --preset linux-i386-release -j "$jobs" --target "${release_tests[@]}"

status=0
for preset in linux-i386 win32; do
  say "running the $preset tests"
  ctest --preset "$preset" || status=1
done
say "running ${release_tests[*]} on the release bench"
regex="^($(IFS='|'; echo "${release_tests[*]}"))\$"
ctest --preset linux-i386-release -R "$regex" || status=1
exit $status
