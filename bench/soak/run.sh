#!/usr/bin/env bash
# Soak: raziviz-cli against raziviz-server on loopback for SOAK_MINUTES
# (default 30), with channel churn of about 50 a second across a TCP and a
# UDP route (small echoes), an 8 MB transfer each way every 2 minutes, the
# route list changed every minute, both tunnel connections dropped by the
# server every 3 minutes, the control connection every 7 minutes and the
# server restarted once. The client's RSS, threads and descriptors are
# sampled every 10 s; start figures are taken after 2 minutes of warm-up,
# end figures at the end of the load (both with channels in flight); lines
# before the last compare the idle client before and after the load, with
# the route list the load ended with and again with the first one.
#
# Usage: bench/soak/run.sh
#   SOAK_MINUTES=30 SOAK_RATE=50 BUILD_DIR=build-bench KEEP=1 (keep the logs)
# Ends with one line:
#   soak minutes=<n> channels=<n> failed=<n> rss_start_mb=<x> rss_end_mb=<x>
#   rss_max_mb=<x> threads_start=<n> threads_end=<n> fds_start=<n> fds_end=<n>
# Channels cut by the planned drops are not in failed; they are counted on
# the line before ("planned cuts"). Goal: failed=0, rss_end within 10 % of
# rss_start, threads and descriptors back to their start.
set -euo pipefail
cd "$(dirname "$0")/../.."

# configure_build, BENCH_BUILD_DIR, BENCH_BUILD_OPTIONS
source scripts/lib.sh
# The benchmarks' own build directory (shared with bench/e2e and bench/wan).
BUILD=${BUILD_DIR:-$BENCH_BUILD_DIR}
MINUTES=${SOAK_MINUTES:-30}
RATE=${SOAK_RATE:-50}

TMP=$(mktemp -d /tmp/soak.XXXXXX)
cleanup() {
  if [ "${KEEP:-0}" = 1 ]; then echo "soak: kept $TMP" >&2; else rm -rf "$TMP"; fi
}
trap cleanup EXIT

if ! { configure_build "$BUILD" "${BENCH_BUILD_OPTIONS[@]}" &&
  cmake --build "$BUILD" --target raziviz-server raziviz-cli -j2; } >"$TMP/build.log" 2>&1; then
  tail -30 "$TMP/build.log" >&2
  exit 1
fi

# One certificate for both server runs: the client reads SSL_CERT_FILE once.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$TMP/key.pem" -out "$TMP/cert.pem" -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1

echo "soak: $MINUTES minutes, $RATE channels/s; load before: loadavg $(cut -d' ' -f1-3 /proc/loadavg), cores $(nproc)"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
# The programs run from copies: a rebuild of the build directory during the
# run must not change (or, mid-link, break) the server started again later.
cp "$BUILD/src/server/raziviz-server" "$BUILD/src/cli/raziviz-cli" "$TMP"/
python3 bench/soak/soak.py --server "$TMP/raziviz-server" --cli "$TMP/raziviz-cli" \
  --dir "$TMP" --minutes "$MINUTES" --rate "$RATE"
