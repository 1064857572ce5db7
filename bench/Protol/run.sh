#!/usr/bin/env bash
# Builds and runs the codec benchmark; prints the encode+decode / memcpy ratio.
# Usage: bash bench/Protol/run.sh [build-dir]   (default: build-bench, the benchmarks' own)
set -euo pipefail
cd "$(dirname "$0")/../.."
# run_google_bench
source scripts/lib.sh
run_google_bench bench_codec bench/Protol/bench_codec "$@"
