#!/bin/sh
# Runs a Windows program under Wine, quiet and headless, in the build tree's
# own Wine prefix. The test run keeps one wineserver alive around all of it.
: "${WINEPREFIX:=${TOLVANE_WINEPREFIX:-$HOME/.wine-tolvane}}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
