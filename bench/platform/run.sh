#!/usr/bin/env bash
# Builds and runs the lock benchmark; prints platform::Mutex / std::mutex ratios.
# Usage: bash bench/platform/run.sh [build-dir]   (default: build-bench, the benchmarks' own)
set -euo pipefail
cd "$(dirname "$0")/../.."
# run_google_bench
source scripts/lib.sh
run_google_bench bench_mutex bench/platform/bench_mutex "$@"
