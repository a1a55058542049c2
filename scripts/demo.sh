#!/usr/bin/env bash
# Installs what is missing, builds the 32-bit Linux preset and runs the bench's
# main job on the real module file. Arguments go to `tolvane-bench run`.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset linux-i386 >/dev/null
# The build's progress and errors go to stderr; stdout is the run's.
cmake --build --preset linux-i386 -j "$(nproc)" >&2
exec build/linux-i386/tools/tolvane-bench run "$@"
