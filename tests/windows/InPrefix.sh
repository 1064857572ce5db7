#!/usr/bin/env bash
# Runs a command in a Wine prefix of its own: made afresh, with a persistent
# wineserver, so that a service started in it lives as long as the command
# (a service lives only as long as its prefix's wineserver), and ended with
# everything in it when the command ends.
# Usage: InPrefix.sh PREFIX_DIR COMMAND [ARG...]
set -euo pipefail
prefix=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# Ends this prefix's wineserver and every Wine process of the prefix.
trap 'wineserver -k 2>/dev/null || true' EXIT
wineserver -p </dev/null >/dev/null 2>&1
# A plain wineboot: with -i a new prefix got two service managers, and a
# service created through one was unknown to the other.
"$here/../../scripts/wine-run.sh" wineboot </dev/null >/dev/null 2>&1
"$@"
