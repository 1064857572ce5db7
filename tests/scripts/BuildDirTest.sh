#!/usr/bin/env bash
# A build directory first configured as a benchmark configures its own (no
# window, no tests), then configured by the test command's configure step:
# the window's test and the console program's tests must be targets of it.
# And the other way round: the benchmarks' configuration takes the tests out
# of a directory the test command had set up.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

DIR=$(mktemp -d /tmp/build-dir-test.XXXXXX)
trap 'rm -rf "$DIR"' EXIT

targets() { ninja -C "$DIR" -t targets all | sed -n 's/^\([A-Za-z0-9_]*\): phony$/\1/p' | sort -u; }
fail() { echo "FAIL: $*" >&2; exit 1; }

configure_build "$DIR" "${BENCH_BUILD_OPTIONS[@]}"
listing=$(targets)
[[ $'\n'"$listing"$'\n' != *$'\n'test_ui_window$'\n'* ]] || fail "the benchmarks' configuration has the window test"

BUILD_DIR=$DIR bash scripts/test.sh configure
listing=$(targets)
for t in test_ui_window test_cli raziviz; do
  [[ $'\n'"$listing"$'\n' == *$'\n'"$t"$'\n'* ]] || fail "after the test command's configure step, $t is not a target of $DIR"
done

configure_build "$DIR" "${BENCH_BUILD_OPTIONS[@]}"
listing=$(targets)
[[ $'\n'"$listing"$'\n' != *$'\n'test_cli$'\n'* ]] || fail "the benchmarks' configuration kept the tests"
echo "ok: the test command's configure step set back a directory configured for the benchmarks"
