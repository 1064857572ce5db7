#!/usr/bin/env bash
# Runs a Windows program under Wine's 64-bit loader: wine-run.sh PROGRAM.exe [ARG...].
# CMake's cross-compiling emulator for the Windows build, and the launcher
# of the Windows programs in the tests that drive them from Linux.
# Environment: WINEPREFIX (default: a prefix under the user's cache; the
# Windows build script passes a throwaway one), WINE_LOADER (default
# /usr/lib/wine/wine64). Wine's own diagnostics are off unless WINEDEBUG is set.
# The loader replaces this shell (exec), so signals sent to this process
# reach the program: SIGINT arrives as the console's Ctrl-C event.
set -eu
export WINEPREFIX=${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/raziviz/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
# Tests that Wine cannot hold read this and say so (tests/support/ProgramUnderTest.h).
export RAZIVIZ_TEST_UNDER_WINE=1
# No Mono or Gecko installer prompts when the prefix is created.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
exec "${WINE_LOADER:-/usr/lib/wine/wine64}" "$@"
