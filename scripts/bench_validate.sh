#!/usr/bin/env bash
# Wall time of `tolvane-bench validate` on the shipped module (one check at a
# time, and in parallel) and on fixture modules that loop in evaluation,
# stop themselves or allocate without bound, with the default limits.
#
#   scripts/bench_validate.sh [BUILD_DIR] [RUNS]
#
# BUILD_DIR defaults to build/linux-i386 (built with its preset, fixtures
# included); RUNS (default 3) runs of each, printed as the range.
set -euo pipefail
build=${1:-build/linux-i386}
runs=${2:-3}
bench="$build/tools/tolvane-bench"
[ -x "$bench" ] || { echo "no $bench: build the preset first" >&2; exit 2; }
fixtures="$build/tests/validate"
module="$build/plugin/tolvane/tolvane.cdl"

# "LABEL ARGS...": runs the bench RUNS times and prints the fastest and
# slowest wall time and the last summary line.
measure() {
  local label=$1
  shift
  local low="" high="" summary=""
  for _ in $(seq "$runs"); do
    local start end seconds
    start=$(date +%s.%N)
    summary=$("$bench" "$@" 2>&1 | tail -1 || true)
    end=$(date +%s.%N)
    seconds=$(echo "$end - $start" | bc)
    if [ -z "$low" ] || (($(echo "$seconds < $low" | bc))); then low=$seconds; fi
    if [ -z "$high" ] || (($(echo "$seconds > $high" | bc))); then high=$seconds; fi
  done
  printf '%-34s %7.1f-%-7.1f s  %s\n' "$label" "$low" "$high" "$summary"
}

echo "processors: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), runs: $runs"
measure "module, -j 1" validate -j 1 --module "$module"
measure "module, default -j" validate --module "$module"
measure "loops in evaluation" validate --module "$fixtures/fixture_loop_evaluate.cdl"
measure "stops itself (SIGSTOP)" validate --module "$fixtures/fixture_stop_start.cdl"
measure "allocates without bound" validate --module "$fixtures/fixture_allocate_start.cdl"
