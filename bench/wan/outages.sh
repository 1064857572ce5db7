#!/usr/bin/env bash
# The whole road through an emulated link that fails: raziviz-server in one
# network namespace, raziviz-cli and the local service in another, wan_link
# between them (100 Mbit/s, 20 ms round trip). Needs root. ctest runs each
# case under the label "wan"; bench/wan/run.sh --outages runs them all.
#
# Usage: bench/wan/outages.sh down8|down30|loss50|freeze45|restart|down60|all   (BUILD_DIR=build-bench, KEEP=1)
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
#   freeze45  the client process stopped for 45 s (SIGSTOP, then SIGCONT: a
#           laptop's sleep) while a channel carries data; the server forgets
#           the tunnel meanwhile: after SIGCONT the tunnel is reported down,
#           registers again and relays a new channel within 35 s, the cut
#           channel ends, the log holds only the usual lines
#   restart the server killed (no close reaches the client) and started again
#           (a new process) while a channel carries data: a new channel
#           relays within 35 s of the new server's start
#   down60  down for 60 s while a channel carries data, and the server
#           restarted meanwhile (so it has dropped the control connection and
#           the tunnel): a new channel relays within 12 s of the link's
#           return, the client is registered with the control server again
#           within 35 s, the cut channel ends, descriptors and threads go
#           back to where they were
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
  for c in down8 down30 loss50 freeze45 restart down60; do bash "$0" "$c" || rc=1; done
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

# since T0: seconds from the date +%s.%N T0 to now, one decimal.
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
at_most() { awk -v t="$1" -v m="$2" 'BEGIN { exit !(t <= m) }'; }
# carry_start LABEL: a channel that carries data (4 MB/s, bounded by its
# byte count and deadline) until it is cut.
carry_start() {
  drive carry --port "$PUB" --bytes 2000000000 --rate-bps 4000000 --label "$1" --deadline-s 240 \
    >"$TMP/carry.out" 2>&1 &
  CARRY=$!
  WAN_PIDS+=("$CARRY")
}
# carry_ended SECONDS: the cut channel has ended (with its failure) within
# that time.
carry_ended() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    if ! kill -0 "$CARRY" 2>/dev/null; then
      wait "$CARRY" 2>/dev/null || true
      cat "$TMP/carry.out"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# server_restart: the server is killed (nothing it would send on a close
# leaves) and a new process starts on the same addresses, with new keys and
# secrets; SERVER_UP is when its listeners are open.
server_restart() {
  kill_own "$SERVER" KILL
  wan_stop "$SERVER"
  rm -f "$TMP/server.state"
  wan_spawn "$TMP/server2.out" ip netns exec "$REMOTE_NS" "$BUILD/src/server/raziviz-server" \
    --config "$TMP/server.json" --state-file "$TMP/server.state"
  SERVER=$WAN_LAST_PID
  wait_for 30 grep -q '^control ' "$TMP/server.state"
  SERVER_UP=$(date +%s.%N)
}
# registered_again SECONDS: the new server's control side has the device.
registered_again() { wait_for "$1" grep -q "device 'wan' connected" "$TMP/server2.out"; }
# unusual_lines FROM: the client's log lines after line FROM that are not
# those a tunnel's loss and return bring (the idle text, reconnecting,
# registered, a remote user's end, the status table), dates stripped.
unusual_lines() {
  tail -n +"$(($1 + 1))" "$CLI_LOG" | sed -E 's#\r$##; s#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ?##' |
    grep -v -E "^($|[+|]|$IDLE_TEXT|$RECONNECT|注册成功：|远端用户已断开：)" || true
}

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
  freeze45)
    fd0=$(fds)
    th0=$(threads)
    idle0=$(count_lines "$IDLE_TEXT")
    carry_start freeze
    sleep 5  # the channel runs before the freeze (its timing, not a wait for a condition)
    kill_own "$CLI" STOP
    sleep 45
    lines0=$(wc -l <"$CLI_LOG")
    kill_own "$CLI" CONT
    resumed=$(date +%s.%N)
    reported_down() { [ "$(count_lines "$IDLE_TEXT")" -gt "$idle0" ]; }
    wait_for 40 reported_down || fail_now "the tunnel was never reported down"
    noticed=$(since "$resumed")
    drive probe --port "$PUB" --label after --deadline-s 60 >/dev/null || fail_now "no channel after the freeze"
    back=$(since "$resumed")
    echo "freeze45: tunnel reported down ${noticed}s and relaying again ${back}s after SIGCONT"
    check "the tunnel was reported down within the idle timeout of SIGCONT (${noticed}s)" at_most "$noticed" 20
    check "a new channel relays within 35 s of SIGCONT (${back}s)" at_most "$back" 35
    check "the cut channel ended" carry_ended 60
    unusual=$(unusual_lines "$lines0")
    check "nothing but the usual lines in the log${unusual:+: $unusual}" [ -z "$unusual" ]
    settled() { [ "$(fds)" -le "$fd0" ] && [ "$(threads)" -le "$th0" ]; }
    wait_for 30 settled || true
    echo "descriptors $fd0 -> $(fds), threads $th0 -> $(threads)"
    check "descriptors back to $fd0" [ "$(fds)" -le "$fd0" ]
    check "threads back to $th0" [ "$(threads)" -le "$th0" ]
    ;;
  restart)
    carry_start restart
    sleep 5  # the channel runs before the restart (its timing, not a wait for a condition)
    server_restart
    wait_for 60 has_public wan || fail_now "the tunnel never registered with the new server"
    PUB=$(public_port wan)
    drive probe --port "$PUB" --label after --deadline-s 60 >/dev/null || fail_now "no channel after the restart"
    back=$(since "$SERVER_UP")
    registered_again 60 || fail_now "the device never registered with the new control server"
    echo "restart: a new channel relays ${back}s after the new server is up"
    check "a new channel relays within 35 s of the new server's start (${back}s)" at_most "$back" 35
    check "the cut channel ended" carry_ended 60
    ;;
  down60)
    fd0=$(fds)
    th0=$(threads)
    carry_start down60
    sleep 5  # the channel runs before the outage (its timing, not a wait for a condition)
    wan_set down
    down_at=$(date +%s.%N)
    sleep 30
    server_restart
    while at_most "$(since "$down_at")" 59.9; do sleep 0.2; done
    wan_set up
    up_at=$(date +%s.%N)
    wait_for 60 has_public wan || fail_now "the tunnel never registered with the new server"
    PUB=$(public_port wan)
    drive probe --port "$PUB" --label after --deadline-s 60 >/dev/null || fail_now "no channel after the outage"
    back=$(since "$up_at")
    registered_again 60 || fail_now "the device never registered with the new control server"
    control=$(since "$up_at")
    echo "down60: a new channel relays ${back}s, the control server has the device again ${control}s after the link came back"
    check "a new channel relays within 12 s of the link's return (${back}s)" at_most "$back" 12
    check "registered with the control server within 35 s of the link's return (${control}s)" at_most "$control" 35
    check "the cut channel ended" carry_ended 60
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
