#!/usr/bin/env bash
# Builds and runs the codec benchmark; prints the encode+decode / memcpy ratio.
# Usage: bash bench/Protol/run.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
if [ ! -f "$BUILD/build.ninja" ] && [ ! -f "$BUILD/Makefile" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" --target bench_codec -j2
"$BUILD/bench/Protol/bench_codec" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_color=false
