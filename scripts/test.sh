#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test.
# Usage: bash scripts/test.sh            (as root, or a user with sudo)
#        bash scripts/test.sh configure  (only configure the build directory)
set -euo pipefail
cd "$(dirname "$0")/.."

STAGE=${1:-all}
[ "$STAGE" = configure ] || bash scripts/install-deps.sh

# configure_build, TEST_BUILD_OPTIONS
source scripts/lib.sh
BUILD=${BUILD_DIR:-build}
# The options are given every time: a build directory that something else
# configured differently (without the window or the tests, say) is set back.
configure_build "$BUILD" "${TEST_BUILD_OPTIONS[@]}"
[ "$STAGE" = configure ] && exit 0
cmake --build "$BUILD"

# The Windows sources of the platform layer and the resources compile with MinGW.
if [ -x scripts/mingw-check.sh ]; then
  bash scripts/mingw-check.sh
fi

# The clang build (build-clang/): its thread-safety analysis checks every
# annotated lock, as errors. Built, not run.
bash scripts/clang-check.sh

# The window test needs a display: start our own Xvfb unless one is given.
XVFB_PID=""
cleanup() { [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  for n in 99 98 97 96; do
    if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then
      # 1600x1600: room for the window at scale 2 (RAZIVIZ_UI_SCALE).
      # -noreset: the server stays as it is when its last client leaves
      # instead of starting over while the next test connects. Its log goes
      # to the build directory, for a test that finds no display.
      mkdir -p "$BUILD"
      Xvfb ":$n" -screen 0 1600x1600x24 -nolisten tcp -noreset >"$BUILD/xvfb.log" 2>&1 &
      XVFB_PID=$!
      export DISPLAY=":$n"
      for _ in $(seq 50); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.1; done
      break
    fi
  done
fi
export RAZIVIZ_REQUIRE_DISPLAY=1

if ! ctest --test-dir "$BUILD" --output-on-failure --timeout 600 -j2 -LE long; then
  if [ -n "$XVFB_PID" ]; then
    if kill -0 "$XVFB_PID" 2>/dev/null; then state="still runs"; else state="had ended"; fi
    echo "test.sh: our Xvfb on $DISPLAY $state; its log ($BUILD/xvfb.log):" >&2
    tail -20 "$BUILD/xvfb.log" >&2 || true
  fi
  exit 1
fi

# The Windows programs: built with MinGW, tested under Wine (with this
# build's tests driving them), the installer (docs/windows.md). A fresh
# machine first builds the libraries for Windows (cached afterwards).
# SKIP_WINDOWS=1 leaves this out.
if [ "${SKIP_WINDOWS:-0}" != 1 ]; then
  LINUX_BUILD_DIR=$BUILD bash scripts/build-windows.sh all
fi
