#!/usr/bin/env bash
# The whole road through an emulated link that fails: raziviz-server in one
# network namespace, raziviz-cli and the local service in another, wan_link
# between them (100 Mbit/s, 20 ms round trip). Needs root. ctest runs each
# case under the label "wan"; bench/wan/run.sh --outages runs them all.
#
# Usage: bench/wan/outages.sh down8|down30|loss50|all   (BUILD_DIR=build-bench, KEEP=1)
#   down8   the link goes down for 8 s while a channel carries data: the
#           channel carries on, its bytes arrive whole (SHA-256 of what was
#           sent and what came back match), no reconnection is logged
#   down30  down for 30 s, longer than the 20 s idle timeout: the tunnel is
#           reported down, registers again within 12 s of the link's return,
#           a new channel relays; the client's descriptors and threads go
#           back to where they were
#   loss50  50 % loss each way for 20 s: the client uses under 5 % of a core
#           meanwhile, a channel opened during the loss is answered, and after
#           the loss round trips are back to the link's
set -euo pipefail
cd "$(dirname "$0")/../.."

CASE=${1:-all}
[ "$(id -u)" = 0 ] || { echo "outages.sh: needs root (network namespaces, TUN devices)" >&2; exit 1; }
# Run by ctest or bench/wan/run.sh, BUILD_DIR names a build that has the
# programs; run alone, the benchmarks' own build directory is made ready.
if [ -z "${BUILD_DIR:-}" ]; then
  source scripts/lib.sh
  export BUILD_DIR=$BENCH_BUILD_DIR
  configure_build "$BUILD_DIR" "${BENCH_BUILD_OPTIONS[@]}"
  cmake --build "$BUILD_DIR" --target raziviz-server raziviz-cli e2e_service wan_driver wan_link -j2 >/dev/null
fi
BUILD=$BUILD_DIR
for program in src/server/raziviz-server src/cli/raziviz-cli bench/e2e/e2e_service bench/wan/wan_driver bench/wan/wan_link; do
  [ -x "$BUILD/$program" ] || {
    echo "outages.sh: $BUILD/$program is missing: $BUILD needs -DRAZIVIZ_BUILD_BENCH=ON and a build (or leave BUILD_DIR unset)" >&2
    exit 1
  }
done
if [ "$CASE" = all ]; then
  rc=0
  for c in down8 down30 loss50; do bash "$0" "$c" || rc=1; done
  exit $rc
fi

source bench/wan/wanlib.sh
wan_begin outage

FAILED=0
check() {  # WHAT CONDITION...: one line per check
  local what=$1
  shift
  if "$@"; then echo "ok   $CASE: $what"; else echo "FAIL $CASE: $what"; FAILED=1; fi
}
fail_now() {
  echo "FAIL $CASE: $*"
  echo "-- client log:"
  tail -30 "$CLI_LOG" || true
  exit 1
}

DRIVER=$BUILD/bench/wan/wan_driver
drive() { ip netns exec "$REMOTE_NS" "$DRIVER" "$@"; }
fds() { ls "/proc/$CLI/fd" | wc -l; }
threads() { ls "/proc/$CLI/task" | wc -l; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$CLI/stat"; }
# The client reports a reconnection attempt with this line, and a tunnel
# that timed out with the QUIC layer's idle text.
RECONNECT="正在重新连接"
IDLE_TEXT="timeout: no recent network activity"
count_lines() { grep -c -F -- "$1" "$CLI_LOG" || true; }

wan_link_up "$TMP/link.out" --rate-mbit 100 --delay-ms 10 --seed 11
wan_servers || fail_now "the tunnel did not come up"
drive probe --port "$PUB" --label ours --deadline-s 60 >/dev/null || fail_now "no channel through the tunnel"

case $CASE in
  down8)
    reconnects0=$(count_lines "$RECONNECT")
    # 40 KB/s for 25 s: the channel is busy before, during and after.
    drive carry --port "$PUB" --bytes 1000000 --rate-bps 40000 --label down8 --deadline-s 120 >"$TMP/carry.out" &
    CARRY=$!
    WAN_PIDS+=("$CARRY")
    sleep 6  # let the channel run before the outage (its timing, not a wait for a condition)
    wan_set down
    sleep 8
    wan_set up
    carried=0
    wait "$CARRY" && carried=1
    cat "$TMP/carry.out"
    check "the channel carried every byte once (SHA-256 match)" grep -q 'match=1' "$TMP/carry.out"
    check "the channel did not end" [ "$carried" = 1 ]
    check "no reconnection logged" [ "$(count_lines "$RECONNECT")" = "$reconnects0" ]
    check "no idle timeout logged" [ "$(count_lines "$IDLE_TEXT")" = 0 ]
    ;;
  down30)
    fd0=$(fds)
    th0=$(threads)
    idle0=$(count_lines "$IDLE_TEXT")
    wan_set down
    sleep 30
    reported=$(count_lines "$IDLE_TEXT")
    wan_set up
    up_at=$(date +%s.%N)
    drive probe --port "$PUB" --label after --deadline-s 60 >/dev/null || fail_now "no channel after the link came back"
    back=$(awk -v a="$up_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    echo "registered again and relayed a new channel ${back}s after the link came back"
    check "the tunnel was reported down during the outage" [ "$reported" -gt "$idle0" ]
    check "a new channel relays within 12 s of the link's return (${back}s)" awk -v t="$back" 'BEGIN { exit !(t <= 12) }'
    drive rtt --port "$PUB" --count 20 --label after >/dev/null || fail_now "round trips after the outage"
    # The old connection's threads end and its descriptors close on their
    # own; wait (bounded) for the counts to come back.
    settled() { [ "$(fds)" -le "$fd0" ] && [ "$(threads)" -le "$th0" ]; }
    wait_for 30 settled || true
    echo "descriptors $fd0 -> $(fds), threads $th0 -> $(threads)"
    check "descriptors back to $fd0" [ "$(fds)" -le "$fd0" ]
    check "threads back to $th0" [ "$(threads)" -le "$th0" ]
    ;;
  loss50)
    drive rtt --port "$PUB" --count 20 --label before >"$TMP/rtt-before.out"
    cat "$TMP/rtt-before.out"
    c0=$(cpu_ticks)
    t0=$(date +%s.%N)
    wan_set loss=50
    # A channel opened during the loss: slow, but answered.
    opened=0
    drive probe --port "$PUB" --label lossy --deadline-s 18 >/dev/null && opened=1
    # The client waits with an idle tunnel for the rest of the 20 s.
    while awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { exit !(b - a < 20) }'; do sleep 0.5; done
    wan_set loss=default
    c1=$(cpu_ticks)
    hz=$(getconf CLK_TCK)
    share=$(awk -v t="$((c1 - c0))" -v hz="$hz" -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", 100 * t / hz / (b - a) }')
    echo "client CPU during the loss: ${share}% of a core"
    recovered=0
    drive probe --port "$PUB" --label after --deadline-s 60 >/dev/null && recovered=1
    drive rtt --port "$PUB" --count 20 --label after >"$TMP/rtt-after.out" || true
    cat "$TMP/rtt-after.out"
    check "a channel opened during the loss was answered" [ "$opened" = 1 ]
    check "under 5% of a core during the loss (${share}%)" awk -v s="$share" 'BEGIN { exit !(s < 5) }'
    check "channels relay after the loss" [ "$recovered" = 1 ]
    before=$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' "$TMP/rtt-before.out")
    after=$(sed -n 's/.*median_ms=\([0-9.]*\).*/\1/p' "$TMP/rtt-after.out")
    check "round trips back to the link's after the loss (${after:-none} ms vs ${before} ms)" \
      awk -v a="${after:-1e9}" -v b="$before" 'BEGIN { exit !(a <= b + 5) }'
    ;;
  *)
    echo "outages.sh: unknown case $CASE" >&2
    exit 2
    ;;
esac
wan_stop "$WAN_LINK"
grep '^dir=' "$TMP/link.out" || true
if [ "$FAILED" = 1 ]; then
  echo "-- client log (last lines):"
  tail -30 "$CLI_LOG"
  exit 1
fi
echo "PASS $CASE"
