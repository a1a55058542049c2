#!/usr/bin/env bash
# Installs what is missing, builds what the demo runs (the bench tolvane-bench
# and the module, with the 32-bit Linux preset) and plays the bench's default
# scene on the real module file. Arguments go to `tolvane-bench run`.
# Parallel jobs: CMAKE_BUILD_PARALLEL_LEVEL, else one per processor.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "== $*"; }

say "checking the packages the build needs (scripts/setup.sh)"
bash scripts/setup.sh

say "configuring the linux-i386 preset in build/linux-i386"
cmake --preset linux-i386 --log-level=WARNING

say "building the module and tolvane-bench (a minute or two the first time)"
cmake --build --preset linux-i386 --target tolvane_module tolvane-bench \
  -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

say "playing the default scene: tolvane-bench run $*"
exec build/linux-i386/tools/tolvane-bench run "$@"
