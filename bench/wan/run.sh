#!/usr/bin/env bash
# The tunnel over emulated WAN paths, against an OpenSSH reverse forward and
# direct TCP over the same link. Needs root (network namespaces, TUN).
#
# Per profile: two fresh namespaces joined by wan_link (see WanLink.cpp),
#   home:   raziviz-cli, e2e_service (the local service), the ssh client
#   remote: raziviz-server, sshd, and wan_driver (the remote user)
# and three roads from the remote user to the local service:
#   ours  the route's public port -> QUIC tunnel over the link -> raziviz-cli
#   ssh   ssh -R (default cipher) over the link
#   tcp   straight across the link (the ceiling)
# Measured per road: bulk each way (DURATION seconds or MB megabytes at the
# link's rate, whichever is shorter), 64-byte round trips, connect to first
# byte, and four channels at once (one bulk, three doing round trips).
#
# Usage: bench/wan/run.sh [--outages]
#   PROFILES="lan broadband lossy mobile far"  RUNS=3  DURATION=30  MB=200
#   RTT_COUNT=50  CONNECT_COUNT=10  MIXED_SECONDS=15  MIXED_DIR=down
#   ROADS="tcp ours ssh"  TCP_CC=cubic (TCP's congestion control across the link)
#   CUSTOM="rate rtt loss jitter" for PROFILES=custom
#   SEED=7 (the link's loss and jitter draws; the runs of one call follow on
#   from each other, so a call with RUNS=3 sees three stretches of it)
#   BUILD_DIR=build-bench  KEEP=1 (keep the logs)
#   --outages: run the outage tests (bench/wan/outages.sh) instead
#
# Summary, one line per profile and direction (medians over RUNS; Mbit/s =
# 10^6 bits/s; up = remote user to local service):
#   wan profile=<name> dir=<up|down> ours_mbps=<x> ssh_mbps=<x> tcp_mbps=<x> link_mbps=<x> ours_rtt_ms=<x> ssh_rtt_ms=<x>
set -euo pipefail
cd "$(dirname "$0")/../.."

# configure_build, BENCH_BUILD_DIR, BENCH_BUILD_OPTIONS
source scripts/lib.sh
# The benchmarks' own build directory (shared with bench/e2e and bench/soak).
BUILD=${BUILD_DIR:-$BENCH_BUILD_DIR}
configure_build "$BUILD" "${BENCH_BUILD_OPTIONS[@]}"
if ! cmake --build "$BUILD" --target raziviz-server raziviz-cli e2e_service wan_driver wan_link -j2 >/dev/null 2>&1; then
  echo "run.sh: the build failed: cmake --build $BUILD" >&2
  exit 1
fi
if [ "${1:-}" = "--outages" ]; then
  BUILD_DIR=$BUILD exec bash bench/wan/outages.sh all
fi

PROFILES=${PROFILES:-lan broadband lossy mobile far}
RUNS=${RUNS:-3}
DURATION=${DURATION:-30}
MB=${MB:-200}
RTT_COUNT=${RTT_COUNT:-50}
CONNECT_COUNT=${CONNECT_COUNT:-10}
MIXED_SECONDS=${MIXED_SECONDS:-15}
MIXED_DIR=${MIXED_DIR:-down}
ROADS=${ROADS:-tcp ours ssh}

# name: rate Mbit/s, round trip ms, loss % each way, jitter ms each way
profile() {
  case $1 in
    lan) echo "1000 1 0 0" ;;
    broadband) echo "100 40 0 0" ;;
    lossy) echo "100 40 1 0" ;;
    mobile) echo "20 120 2 10" ;;
    far) echo "50 250 0.5 0" ;;
    custom) echo "${CUSTOM:?CUSTOM=\"rate rtt loss jitter\" for the custom profile}" ;;
    *) return 1 ;;
  esac
}
for p in $PROFILES; do profile "$p" >/dev/null || { echo "run.sh: unknown profile $p" >&2; exit 2; }; done
[ "$(id -u)" = 0 ] || { echo "run.sh: needs root (network namespaces, TUN devices)" >&2; exit 1; }
for tool in /usr/sbin/sshd ssh ssh-keygen openssl python3 ip; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done

source bench/wan/wanlib.sh
wan_begin bench


RESULTS=$TMP/results.txt
: >"$RESULTS"
record() { tee -a "$RESULTS"; }
DRIVER=$BUILD/bench/wan/wan_driver
drive() { ip netns exec "$REMOTE_NS" "$DRIVER" "$@"; }
road() {  # ROAD: the --host and --port of that road, seen from remote
  case $1 in
    ours) echo "--host 127.0.0.1 --port $PUB" ;;
    ssh) echo "--host 127.0.0.1 --port $FWD" ;;
    tcp) echo "--host $HOME_IP --port $SERVICE_PORT" ;;
  esac
}

echo "== wan benchmark: profiles '$PROFILES', $RUNS runs, bulk ${DURATION}s or ${MB} MB, TCP ${TCP_CC:-cubic}"
echo "tree: commit $(git rev-parse --short HEAD), $(git status --porcelain -- src bench | wc -l) paths under src/ and bench/ differ"
load_line start

for name in $PROFILES; do
  read -r rate rtt loss jitter <<<"$(profile "$name")"
  half=$(awk -v r="$rtt" 'BEGIN { print r / 2 }')
  seconds=$(awk -v d="$DURATION" -v mb="$MB" -v r="$rate" 'BEGIN { s = mb * 8 / r; if (s > d) s = d; print s }')
  echo "== profile $name: ${rate} Mbit/s, ${rtt} ms round trip, ${loss} % loss, ${jitter} ms jitter; bulk ${seconds}s"
  wan_link_up "$TMP/link-$name.out" --rate-mbit "$rate" --delay-ms "$half" --loss-pct "$loss" --jitter-ms "$jitter" \
    --seed "${SEED:-7}"
  wan_servers
  case " $ROADS " in *" ssh "*) wan_ssh ;; esac
  ok=1
  for r in $ROADS; do
    # shellcheck disable=SC2046
    drive probe $(road $r) --label "$r" --deadline-s 60 >/dev/null || { ok=0; break; }
  done
  if [ "$ok" = 0 ]; then
    echo "run.sh: profile $name: road $r did not answer; profile skipped. Client log:" | record
    tail -5 "$CLI_LOG" | sed 's/^/  /'
    wan_cleanup
    continue
  fi
  [ -f "$TMP/ssh/ssh.log" ] && echo "ssh cipher: $(sed -n 's/.*kex: client->server cipher: \([^ ]*\).*/\1/p' "$TMP/ssh/ssh.log" | head -1)"
  load_line "profile $name"
  for ((run = 1; run <= RUNS; run++)); do
    # The roads take turns within each run, so others' load falls on all alike.
    for r in $ROADS; do
      for dir in up down; do
        # shellcheck disable=SC2046
        drive bulk $(road $r) --dir "$dir" --seconds "$seconds" --label "$r" --deadline-s $((${seconds%.*} + 120)) |
          sed "s/^/profile=$name run=$run /" | record
        wait_quiet
      done
    done
    for r in $ROADS; do
      # shellcheck disable=SC2046
      drive rtt $(road $r) --count "$RTT_COUNT" --label "$r" | sed "s/^/profile=$name run=$run /" | record
      # shellcheck disable=SC2046
      drive connect $(road $r) --count "$CONNECT_COUNT" --label "$r" | sed "s/^/profile=$name run=$run /" | record
      # shellcheck disable=SC2046
      drive mixed $(road $r) --dir "$MIXED_DIR" --seconds "$MIXED_SECONDS" --label "$r" |
        sed "s/^/profile=$name run=$run /" | record
      wait_quiet
    done
  done
  load_line "after $name"
  wan_stop "$WAN_LINK"
  sed -n 's/^dir=/link profile='"$name"' dir=/p' "$TMP/link-$name.out" | record
  wan_cleanup
done

echo
echo "== summary (medians over runs; Mbit/s = 10^6 bits/s; up = remote user to local service)"
python3 - "$RESULTS" "${CUSTOM:-}" <<'PY'
import re, statistics, sys
rows = []
for line in open(sys.argv[1]):
    kv = dict(re.findall(r"(\w+)=(\S+)", line))
    words = line.split()
    kind = next((w for w in words if "=" not in w), None)
    kv["_kind"] = kind
    rows.append(kv)

def med(values):
    values = [float(v) for v in values]
    return statistics.median(values) if values else float("nan")

def ratio(a, b):
    return a / b if b > 0 else float("nan")

def pick(kind, **m):
    return [r for r in rows if r["_kind"] == kind and all(r.get(k) == v for k, v in m.items())]

rates = {"lan": 1000, "broadband": 100, "lossy": 100, "mobile": 20, "far": 50}
nominal_rtt = {"lan": 1, "broadband": 40, "lossy": 40, "mobile": 120, "far": 250}
if len(sys.argv) > 2 and sys.argv[2]:
    rates["custom"], nominal_rtt["custom"] = (float(x) for x in sys.argv[2].split()[:2])
profiles = []
for r in rows:
    if r.get("profile") and r["profile"] not in profiles:
        profiles.append(r["profile"])
lines, details, goals = [], [], []
for p in profiles:
    rtt = {road: med(x["median_ms"] for x in pick("rtt", profile=p, label=road)) for road in ("ours", "ssh", "tcp")}
    for d in ("up", "down"):
        bulk = {road: med(x["mbps"] for x in pick("bulk", profile=p, label=road, dir=d)) for road in ("ours", "ssh", "tcp")}
        lines.append(f"wan profile={p} dir={d} ours_mbps={bulk['ours']:.1f} ssh_mbps={bulk['ssh']:.1f} "
                     f"tcp_mbps={bulk['tcp']:.1f} link_mbps={rates[p]} ours_rtt_ms={rtt['ours']:.2f} ssh_rtt_ms={rtt['ssh']:.2f}")
        link = rates[p]
        if p == "broadband":
            goals.append((p, d, "ours >= 90% of link", bulk["ours"] >= 0.9 * link, f"{100 * bulk['ours'] / link:.0f}%"))
        if p == "lossy":
            goals.append((p, d, "ours >= 5x ssh", bulk["ours"] >= 5 * bulk["ssh"], f"{ratio(bulk['ours'], bulk['ssh']):.1f}x"))
            goals.append((p, d, "ours >= 70% of link", bulk["ours"] >= 0.7 * link, f"{100 * bulk['ours'] / link:.0f}%"))
        if p in ("mobile", "far"):
            goals.append((p, d, "ours >= 3x ssh", bulk["ours"] >= 3 * bulk["ssh"], f"{ratio(bulk['ours'], bulk['ssh']):.1f}x"))
    for road in ("ours", "ssh", "tcp"):
        if not pick("rtt", profile=p, label=road):
            continue
        r = pick("rtt", profile=p, label=road)
        c = pick("connect", profile=p, label=road)
        m = pick("mixed", profile=p, label=road)
        details.append(f"wan-detail profile={p} road={road} rtt_median_ms={rtt[road]:.2f} "
                       f"rtt_p99_ms={med(x['p99_ms'] for x in r):.2f} connect_median_ms={med(x['median_ms'] for x in c):.2f} "
                       f"connect_p99_ms={med(x['p99_ms'] for x in c):.2f} mixed_dir={m[0]['dir'] if m else '-'} "
                       f"mixed_bulk_mbps={med(x['bulk_mbps'] for x in m):.1f} mixed_rtt_median_ms={med(x['median_ms'] for x in m):.2f} "
                       f"mixed_rtt_p99_ms={med(x['p99_ms'] for x in m):.2f} "
                       f"mixed_over2x_pct={med(x.get('over2x_pct', 'nan') for x in m):.2f}")
    # The link's own round trip is what direct TCP measures on it (jitter and
    # the emulator's timer included).
    link_rtt = rtt["tcp"] if rtt["tcp"] == rtt["tcp"] else nominal_rtt[p]
    goals.append((p, "-", "ours 64-byte rtt <= link rtt + 2 ms", rtt["ours"] <= link_rtt + 2,
                  f"{rtt['ours']:.2f} vs {link_rtt:.2f} ms"))
    mixed_p99 = med(x["p99_ms"] for x in pick("mixed", profile=p, label="ours"))
    goals.append((p, "-", "ours 4-channel rtt p99 <= 2x link rtt", mixed_p99 <= 2 * link_rtt,
                  f"{mixed_p99:.2f} vs {link_rtt:.2f} ms"))
print("\n".join(lines))
print()
print("\n".join(details))
print()
for p, d, what, ok, fig in goals:
    print(f"goal profile={p} dir={d} {'met ' if ok else 'MISSED'} {what}: {fig}")
PY
load_line end
