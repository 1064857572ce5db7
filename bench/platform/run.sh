#!/usr/bin/env bash
# Builds and runs the lock benchmark; prints platform::Mutex / std::mutex ratios.
# Usage: bash bench/platform/run.sh [build-dir]   (default: build-bench, the benchmarks' own)
set -euo pipefail
cd "$(dirname "$0")/../.."
# configure_build, BENCH_BUILD_DIR, BENCH_BUILD_OPTIONS
source scripts/lib.sh
BUILD=${1:-$BENCH_BUILD_DIR}
if [ -z "${1:-}" ] || [ ! -f "$BUILD/CMakeCache.txt" ]; then
  configure_build "$BUILD" "${BENCH_BUILD_OPTIONS[@]}"
fi
cmake --build "$BUILD" --target bench_mutex -j2
"$BUILD/bench/platform/bench_mutex" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_color=false
