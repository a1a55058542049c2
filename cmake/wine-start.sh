#!/bin/sh
# Starts the one wineserver of a test run in the given prefix and makes sure
# the prefix is initialised before the first test program starts.
set -e
export WINEPREFIX="$1"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null
wine wineboot --init >/dev/null 2>&1 </dev/null
wineserver -w 2>/dev/null || true
wineserver -p >/dev/null 2>&1 </dev/null
