#!/usr/bin/env bash
# Builds the fuzz preset (clang 14, libFuzzer, ASan, UBSan; 32-bit) and runs
# each fuzz target for SECONDS (default 60) on its seed corpus.
#   scripts/fuzz.sh [SECONDS]
# The seeds in tests/fuzz/corpus/<target>/ are only read; inputs the fuzzer
# finds new coverage with go to build/fuzz/corpus/<target>/, and a crash,
# leak, timeout or sanitizer report to build/fuzz/findings/<target>/ (add it
# to the seed corpus once fixed: every test run replays the seeds).
# Exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
case "$seconds" in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;;
esac

say() { echo "== $*"; }

say "checking the packages the build needs (scripts/setup.sh)"
bash scripts/setup.sh
say "configuring the fuzz preset in build/fuzz"
cmake --preset fuzz --log-level=WARNING
say "building the fuzz targets"
cmake --build --preset fuzz -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}"

status=0
for target in fuzz_scene fuzz_resources fuzz_image fuzz_command_line fuzz_module_image; do
  work="build/fuzz/corpus/$target"
  findings="build/fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  log="build/fuzz/$target.log"
  say "running $target for $seconds s on tests/fuzz/corpus/$target (log: $log)"
  if build/fuzz/tests/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$work" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
    result="no finding"
  else
    result="FOUND SOMETHING: see $log and $findings/"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 || true)
  echo "   $target: ${runs:-?} executions, ${cov:-cov: ?}, $(ls "$work" | wc -l) inputs in $work; $result"
done
exit $status
