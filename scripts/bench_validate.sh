#!/usr/bin/env bash
# Wall time of `tolvane-bench validate` on the shipped module (one check at a
# time, and in parallel) and on fixture modules that loop in evaluation,
# stop themselves or allocate without bound, with the default limits.
#
#   scripts/bench_validate.sh [BUILD_DIR] [RUNS] [BEFORE_BUILD_DIR]
#
# BUILD_DIR defaults to build/linux-i386 (built with its preset, fixtures
# included); RUNS (default 3) runs of each, printed as the range.
# BEFORE_BUILD_DIR, when given, is a build of the tree this one is compared
# with (its tolvane-bench and module are enough): the shipped module's whole
# validate is timed there too, the runs of the two taking turns, and the
# ratio of the slowest runs is printed.
set -euo pipefail
build=${1:-build/linux-i386}
runs=${2:-3}
before=${3:-}
bench="$build/tools/tolvane-bench"
[ -x "$bench" ] || { echo "no $bench: build the preset first" >&2; exit 2; }
fixtures="$build/tests/validate"
module="$build/plugin/tolvane/tolvane.cdl"

# "BENCH ARGS...": one run's wall time in seconds; the last summary line
# goes to the file $last.
last=$(mktemp)
trap 'rm -f "$last"' EXIT
once() {
  local start end
  start=$(date +%s.%N)
  "$@" 2>&1 | tail -1 >"$last" || true
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}

# "LABEL BENCH ARGS...": RUNS runs, the fastest and slowest wall time and
# the last summary line.
measure() {
  local label=$1
  shift
  local low="" high=""
  for _ in $(seq "$runs"); do
    local seconds
    seconds=$(once "$@")
    if [ -z "$low" ] || (($(echo "$seconds < $low" | bc))); then low=$seconds; fi
    if [ -z "$high" ] || (($(echo "$seconds > $high" | bc))); then high=$seconds; fi
  done
  printf '%-34s %7.1f-%-7.1f s  %s\n' "$label" "$low" "$high" "$(cat "$last")"
}

echo "processors: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), runs: $runs"
if [ -n "$before" ]; then
  old_bench="$before/tools/tolvane-bench"
  old_module="$before/plugin/tolvane/tolvane.cdl"
  [ -x "$old_bench" ] || { echo "no $old_bench: build the tree compared with first" >&2; exit 2; }
  now_high=0 old_high=0
  for i in $(seq "$runs"); do
    old=$(once "$old_bench" validate --module "$old_module")
    old_summary=$(cat "$last")
    now=$(once "$bench" validate --module "$module")
    now_summary=$(cat "$last")
    printf 'run %d: before %6.1f s (%s); now %6.1f s (%s)\n' "$i" "$old" "$old_summary" "$now" \
      "$now_summary"
    if (($(echo "$old > $old_high" | bc))); then old_high=$old; fi
    if (($(echo "$now > $now_high" | bc))); then now_high=$now; fi
  done
  printf 'the shipped module, whole validate, slowest run: now / before = %.2f\n' \
    "$(echo "$now_high / $old_high" | bc -l)"
fi
measure "module, -j 1" "$bench" validate -j 1 --module "$module"
measure "module, default -j" "$bench" validate --module "$module"
measure "loops in evaluation" "$bench" validate --module "$fixtures/fixture_loop_evaluate.cdl"
measure "stops itself (SIGSTOP)" "$bench" validate --module "$fixtures/fixture_stop_start.cdl"
measure "allocates without bound" "$bench" validate --module "$fixtures/fixture_allocate_start.cdl"
