#!/usr/bin/env bash
# Installs what is missing, builds what the demo runs (the bench tolvane-bench
# and the module, with the 32-bit Linux preset) and plays a scene on the real
# module file: the bench's default scene, or the one given. Arguments go to
# `tolvane-bench run`; paths in them are taken from the folder the script is
# called from. Parallel jobs: CMAKE_BUILD_PARALLEL_LEVEL, else one per
# processor.
set -euo pipefail
caller="$PWD"
root="$(cd "$(dirname "$0")/.." && pwd)"
bench="$root/build/linux-i386/tools/tolvane-bench"

say() { echo "== $*"; }

# The scene and the report among the arguments, as `run` reads them: the
# first word that is neither an option nor an option's value.
scene="" report=""
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    --report=*) report="${args[i]#--report=}" ;;
    --report) report="${args[i + 1]:-}"; i=$((i + 1)) ;;
    --module | --frames | --json | --timeout) i=$((i + 1)) ;;
    -*) ;;
    *) if [ -z "$scene" ]; then scene="${args[i]}"; fi ;;
  esac
done

cd "$root"
say "checking the packages the build needs (scripts/setup.sh)"
bash scripts/setup.sh

say "configuring the linux-i386 preset in build/linux-i386"
cmake --preset linux-i386 --log-level=WARNING

say "building the module and tolvane-bench (a minute or two the first time)"
cmake --build --preset linux-i386 --target tolvane_module tolvane-bench \
  -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

cd "$caller"
say "playing ${scene:-the default scene (examples/default.json)}: tolvane-bench run $*"
status=0
"$bench" run "$@" || status=$?

if [ -z "$report" ]; then
  say "for a report: $0 ${scene:+$scene }--report run.html, then open run.html in a web browser"
elif [ "$report" != "-" ] && [ -f "$report" ]; then
  say "the report: open $report in a web browser (xdg-open $report)"
fi
exit "$status"
