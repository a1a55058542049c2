#!/bin/sh
# Runs a Windows program under Wine, quiet and headless, in the build tree's
# own Wine prefix. The test run keeps one wineserver alive around all of it.
: "${WINEPREFIX:=${TOLVANE_WINEPREFIX:-$HOME/.wine-tolvane}}"
export WINEPREFIX
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# A fault inside the Windows program ends it with an exception code (and
# Wine's crash report), never with a Unix signal. Wine's own process has been
# seen, rarely, to die of SIGSEGV while a program that had passed was
# exiting; that alone is retried, once, and said so.
wine "$@"
status=$?
if [ "$status" -eq 139 ]; then
  echo "wine-run: wine itself ended by SIGSEGV; running $1 once more" >&2
  wine "$@"
  status=$?
fi
exit "$status"
