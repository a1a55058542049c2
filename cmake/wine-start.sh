#!/bin/sh
# Starts the one wineserver of a test run in the given prefix (persistent, so
# each test program starts in about 0.15 s) and makes sure the prefix is
# initialised before the first test program starts.
set -e
export WINEPREFIX="$1"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
wineserver -p >/dev/null 2>&1 </dev/null
wine wineboot --init >/dev/null 2>&1 </dev/null
