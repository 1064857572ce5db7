#!/usr/bin/env bash
# Builds the programs and the tests with clang, whose thread-safety analysis
# checks every lock the code names (GUARDED_BY, REQUIRES, EXCLUDES on
# platform::Mutex, see src/platform/Mutex.h): a finding fails the build.
# Other warnings are the GCC build's (-Wall -Wextra) and kept at zero too.
# Nothing is run; the GCC build stays the one that is tested. First it
# proves the analysis is live: clang must find exactly the faults marked in
# tests/platform/clang/MutexMisuse.cpp.
#
# Usage: bash scripts/clang-check.sh
# Environment: CLANG_BUILD_DIR (default build-clang), CLANG_CXX (clang++).
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${CLANG_CXX:-clang++}
DIR=${CLANG_BUILD_DIR:-build-clang}
FIXTURE=tests/platform/clang/MutexMisuse.cpp

if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "clang-check: $CXX not found (scripts/install-deps.sh installs clang)" >&2
  exit 2
fi

# The lines clang finds must be the lines marked "expected:", no more, no fewer.
found=$("$CXX" -std=c++20 -fsyntax-only -Wthread-safety -Isrc "$FIXTURE" 2>&1 |
  sed -n "s|^$FIXTURE:\([0-9]*\):[0-9]*: warning: .*\[-Wthread-safety[a-z-]*\]$|\1|p" | sort -n | tr '\n' ' ')
wanted=$(grep -n 'expected:' "$FIXTURE" | cut -d: -f1 | sort -n | tr '\n' ' ')
if [ "$found" != "$wanted" ]; then
  echo "clang-check: the analysis found faults on lines [${found% }] of $FIXTURE, expected [${wanted% }]" >&2
  exit 1
fi

# configure_build
source scripts/lib.sh
configure_build "$DIR" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Debug \
  -DRAZIVIZ_BUILD_UI=ON -DRAZIVIZ_BUILD_TESTS=ON -DRAZIVIZ_BUILD_BENCH=OFF -DRAZIVIZ_SANITIZE= \
  "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --build "$DIR" 2>&1 | tee "$log"; then
  echo "clang-check: the clang build failed" >&2
  exit 1
fi
if grep -q 'warning:' "$log"; then
  echo "clang-check: the clang build has warnings:" >&2
  grep 'warning:' "$log" | sort -u >&2
  exit 1
fi
echo "clang-check: the clang build is clean"
