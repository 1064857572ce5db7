#!/usr/bin/env bash
# The client's cost at the rates real links carry, on loopback, in one run:
#
#   plain    remote user -> raziviz-server sending as a plainer QUIC stack
#            does (one datagram per system call, 1,252-byte packets, paced
#            at 1.2x the transfer's rate, bursts of at most 100 us' worth, an
#            acknowledgement every second packet, a wake-up for every arrival)
#            -> QUIC -> raziviz-cli -> e2e_service
#   default  the same through raziviz-server as it is (GSO batches, packets
#            as large as the path allows, an acknowledgement per packet)
#   ssh-aes  an OpenSSH reverse forward (ssh -R, aes128-gcm@openssh.com) to a
#            throwaway sshd on loopback
#
# Every transfer is paced by its sender, 16 KiB per write: the remote user
# (e2e_driver) for "up" (remote to local), the local service (e2e_service)
# for "down" (local to remote). For each rate, direction and road it prints
# the client's CPU seconds per GB and the packets the client sent per packet
# it received (ours: counted by the server's QUIC socket; OpenSSH: the TCP
# segments of its connection, from ss), medians over RUNS, and the ratios
# against OpenSSH in the same run.
#
# Usage: bench/rates/run.sh
#   BUILD_DIR=build-bench RATES=20,100,400 (MB/s) SECONDS_EACH=3 RUNS=3 SSH_PORT=22023
#   KEEP=1: keep the temporary directory (logs of every process) at the end
#
# About 4 minutes at the defaults on 15 cores. CPU per GB is the figure to
# read; on a machine shared with other work the rates themselves may fall
# short of the asked ones, which the script prints beside them.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
LOG_NAME=rates/run.sh

BUILD=${BUILD_DIR:-$BENCH_BUILD_DIR}
RATES=${RATES:-20,100,400}
SECONDS_EACH=${SECONDS_EACH:-3}
RUNS=${RUNS:-3}
SSH_PORT=${SSH_PORT:-22023}
IFS=, read -r -a RATE_LIST <<<"$RATES"

for tool in /usr/sbin/sshd ssh ssh-keygen ss python3; do
  command -v "$tool" >/dev/null || { echo "$LOG_NAME: $tool is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done

TMP=$(mktemp -d /tmp/rates-bench.XXXXXX)
PIDS=()
cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill_own "${PIDS[i]}"; done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do wait "${PIDS[i]}" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "$LOG_NAME: kept $TMP" >&2; else rm -rf "$TMP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The benchmarks' own build directory (shared with bench/e2e, bench/wan and
# bench/soak).
configure_build "$BUILD" "${BENCH_BUILD_OPTIONS[@]}"
if ! cmake --build "$BUILD" --target raziviz-server raziviz-cli e2e_service e2e_driver -j2 \
  >"$TMP/build.log" 2>&1; then
  tail -30 "$TMP/build.log" >&2
  exit 1
fi
SERVER_BIN=$BUILD/src/server/raziviz-server
CLI_BIN=$BUILD/src/cli/raziviz-cli
SERVICE_BIN=$BUILD/bench/e2e/e2e_service
DRIVER=$BUILD/bench/e2e/e2e_driver

load_line() { echo "load $1: loadavg $(cut -d' ' -f1-3 /proc/loadavg), cores $(nproc)"; }

RESULTS=$TMP/results.txt
: >"$RESULTS"
record() { tee -a "$RESULTS"; }

echo "== rates benchmark: ${RATES} MB/s, ${SECONDS_EACH} s per transfer, $RUNS runs"
load_line before | record
echo "tree: commit $(git rev-parse --short HEAD), $(git status --porcelain -- src | wc -l) paths under src/ differ from it"

"$SERVICE_BIN" --port-file "$TMP/service.port" --lifetime-s 1800 >"$TMP/service.out" 2>&1 &
PIDS+=($!)
wait_for 30 test -s "$TMP/service.port"
SERVICE_PORT=$(cat "$TMP/service.port")

# ---------------------------------------------------------------------------
# One reference server and one client per road: "default", and "plain-R" for
# each rate R (the plain sender paces at the transfer's rate). Each server
# reads admin commands from a FIFO this script holds open; its "status"
# answer ends with the QUIC socket's packet counts.
declare -A CLI_OF FIFO_FD_OF OUT_OF PUB_OF
start_road() {  # NAME SHAPE_JSON
  local name=$1 shape=$2 dir=$TMP/$1
  mkdir -p "$dir"
  cat >"$dir/server.json" <<JSON
{
  "control": {"listen": "127.0.0.1:0"},
  "tunnel": {"listen": "127.0.0.1:0"$shape},
  "devices": {
    "bench": {
      "routes": [
        {"serverIp": "", "serverPort": 0, "localIp": "127.0.0.1", "localPort": $SERVICE_PORT,
         "configKey": "bench", "connectType": "TCP", "md5": "", "inLimit": 0, "outLimit": 0}
      ]
    }
  }
}
JSON
  mkfifo "$dir/admin"
  "$SERVER_BIN" --config "$dir/server.json" --write-cert "$dir/ca.pem" --state-file "$dir/server.state" \
    --free-ports <"$dir/admin" >"$dir/server.out" 2>"$dir/server.err" &
  PIDS+=($!)
  local fd
  exec {fd}>"$dir/admin"
  FIFO_FD_OF[$name]=$fd
  OUT_OF[$name]=$dir/server.out
  wait_for 30 grep -q '^control ' "$dir/server.state"
  wait_for 30 test -s "$dir/ca.pem"
  local control
  control=$(awk '$1 == "control" {n = split($2, a, ":"); print a[n]}' "$dir/server.state")
  SSL_CERT_FILE=$dir/ca.pem RAZIVIZ_CONTROL_HOST=127.0.0.1 RAZIVIZ_CONTROL_PORT=$control \
    "$CLI_BIN" --device-id bench >"$dir/cli.out" 2>"$dir/cli.err" &
  CLI_OF[$name]=$!
  PIDS+=($!)
}
public_of() { awk '$1 == "public" && $2 == "bench" {n = split($4, a, ":"); print a[n]}' "$TMP/$1/server.state"; }
has_public() { [ -n "$(public_of "$1")" ]; }

# packets NAME: "sent received" of the road's server QUIC socket, asked
# through its admin console.
packets() {
  local name=$1 out=${OUT_OF[$1]} before
  before=$(grep -c '^quic packets:' "$out" || true)
  echo status >&"${FIFO_FD_OF[$name]}"
  # shellcheck disable=SC2016
  wait_for 10 bash -c '[ "$(grep -c "^quic packets:" "$1")" -gt "$2" ]' _ "$out" "$before" || return 1
  grep '^quic packets:' "$out" | tail -1 | awk '{print $3, $5}'
}

ROADS=(default)
start_road default ""
for r in "${RATE_LIST[@]}"; do
  ROADS+=("plain-$r")
  start_road "plain-$r" ", \"sendShape\": {\"segmentOffload\": false, \"maxUdpPayload\": 1252,
    \"paceBytesPerSecond\": $((r * 1200000)), \"paceBurstMicros\": 100, \"ackThreshold\": 2, \"holdArrivals\": false}"
done
for name in "${ROADS[@]}"; do
  if ! wait_for 60 has_public "$name"; then
    echo "$LOG_NAME: no public listener on the $name road; client log:" >&2
    tail -20 "$TMP/$name/cli.out" >&2
    exit 1
  fi
  PUB_OF[$name]=$(public_of "$name")
  "$DRIVER" probe --port "${PUB_OF[$name]}" --deadline-s 60 --label "$name" >/dev/null
done

# ---------------------------------------------------------------------------
# OpenSSH reverse forward with aes128-gcm, with a throwaway sshd on loopback.
SSH_DIR=$TMP/ssh
port_free "$SSH_PORT" || SSH_PORT=$(free_port)
sshd_setup "$SSH_DIR" 127.0.0.1 "$SSH_PORT" "$SSH_DIR/sshd.pid"
/usr/sbin/sshd -D -e -f "$SSH_DIR/sshd_config" 2>"$SSH_DIR/sshd.log" &
PIDS+=($!)
wait_for 30 listening "$SSH_PORT"
FWD=$(free_port)
ssh -N -v -E "$SSH_DIR/ssh.log" -o BatchMode=yes -o ExitOnForwardFailure=yes -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -i "$SSH_DIR/user_key" -p "$SSH_PORT" -c aes128-gcm@openssh.com \
  -R "$FWD:127.0.0.1:$SERVICE_PORT" root@127.0.0.1 &
SSH=$!
PIDS+=("$SSH")
"$DRIVER" probe --port "$FWD" --deadline-s 60 --label ssh-aes >/dev/null
echo "ssh cipher: $(sed -n 's/.*kex: client->server cipher: \([^ ]*\).*/\1/p' "$SSH_DIR/ssh.log" | head -1)" | record

# ssh_segments: "out in" TCP segments of the ssh client's connection to sshd
# (ss prints a socket on one line or two, depending on its version: joined).
ssh_segments() {
  ss -tinpH state established "( dport = :$SSH_PORT )" 2>/dev/null | tr '\n' ' ' | grep -o "pid=$SSH,.*" |
    awk '{ o = ""; i = ""
           for (k = 1; k <= NF; k++) { if ($k ~ /^segs_out:/ && o == "") o = substr($k, 10); if ($k ~ /^segs_in:/ && i == "") i = substr($k, 9) }
           print o, i }'
}
if [ -z "$(ssh_segments | tr -d ' ')" ]; then
  echo "$LOG_NAME: cannot read the ssh connection's segment counts from ss" >&2
  exit 1
fi

# ---------------------------------------------------------------------------
# transfer ROAD PORT CLIENT_PID RATE DIR RUN: one paced transfer, one line.
transfer() {
  local road=$1 port=$2 pid=$3 rate=$4 dir=$5 run=$6 c0 c1 out
  if [ "$road" = ssh-aes ]; then c0=$(ssh_segments); else c0=$(packets "$road"); fi
  out=$("$DRIVER" bulk --port "$port" --dir "$dir" --bytes $((rate * 1000000 * SECONDS_EACH)) \
    --rate $((rate * 1000000)) --label "$road" --deadline-s $((SECONDS_EACH * 10 + 30)) --cpu "client=$pid")
  if [ "$road" = ssh-aes ]; then c1=$(ssh_segments); else c1=$(packets "$road"); fi
  read -r a0 b0 <<<"$c0"
  read -r a1 b1 <<<"$c1"
  # Ours: the server's socket sent what the client received and received
  # what it sent. OpenSSH: the client's own segments out and in.
  local sent recv
  if [ "$road" = ssh-aes ]; then sent=$((a1 - a0)) recv=$((b1 - b0)); else sent=$((b1 - b0)) recv=$((a1 - a0)); fi
  echo "run=$run rate=$rate $out client_sent=$sent client_received=$recv" | record
}

load_line "before the transfers" | record
for ((run = 1; run <= RUNS; run++)); do
  for r in "${RATE_LIST[@]}"; do
    for dir in up down; do
      transfer "plain-$r" "${PUB_OF[plain-$r]}" "${CLI_OF[plain-$r]}" "$r" "$dir" "$run"
      transfer default "${PUB_OF[default]}" "${CLI_OF[default]}" "$r" "$dir" "$run"
      transfer ssh-aes "$FWD" "$SSH" "$r" "$dir" "$run"
    done
  done
done
load_line "after the transfers" | record

# ---------------------------------------------------------------------------
echo
echo "== summary (medians of $RUNS; MB/s = 10^6 bytes/s; up = remote user to local service)"
python3 - "$RESULTS" "$RATES" <<'PY'
import re, statistics, sys
path, rates = sys.argv[1], [int(r) for r in sys.argv[2].split(",")]
rows = []
for line in open(path):
    if not line.startswith("run="):
        continue
    kv = dict(re.findall(r"(\w+)=(\S+)", line))
    rows.append(kv)

def med(vals):
    vals = [float(v) for v in vals]
    return statistics.median(vals) if vals else float("nan")

def figures(road, rate, d):
    rs = [r for r in rows if r["label"] == road and int(r["rate"]) == rate and r["dir"] == d]
    if not rs:
        return None
    gb = float(rs[0]["bytes"]) / 1e9
    return {
        "mbps": med(r["mbps"] for r in rs),
        "cpu": med(float(r["cpu_client"]) / gb for r in rs),
        "ppp": med(float(r["client_sent"]) / max(1.0, float(r["client_received"])) for r in rs),
    }

table = {}
print(f"{'rate':>5} {'dir':5} {'road':13} {'MB/s':>7} {'client CPU s/GB':>16} {'x ssh':>6} {'sent per received':>18}")
for rate in rates:
    for d in ("up", "down"):
        ssh = figures("ssh-aes", rate, d)
        for road in (f"plain-{rate}", "default", "ssh-aes"):
            f = figures(road, rate, d)
            if f is None:
                continue
            table[(road.split("-")[0] if road != "ssh-aes" else road, rate, d)] = f
            ratio = f["cpu"] / ssh["cpu"] if ssh and ssh["cpu"] > 0 else float("nan")
            print(f"{rate:5} {d:5} {road:13} {f['mbps']:7.1f} {f['cpu']:16.2f} {ratio:6.2f} {f['ppp']:18.3f}")

print()
print("== must-reach, against the plain sender at 100 MB/s")
def goal(text, ok):
    print(f"  [{'met' if ok else 'MISSED'}] {text}")
for d, limit in (("up", 1.5), ("down", 1.2)):
    p, s = table.get(("plain", 100, d)), table.get(("ssh-aes", 100, d))
    if not p:
        print(f"  (no 100 MB/s figures {d}: RATES lacks 100)")
        continue
    goal(f"client CPU {d}: {p['cpu']:.2f} s/GB <= {limit}", p["cpu"] <= limit)
    if s:
        goal(f"client CPU {d}: {p['cpu']:.2f} s/GB <= 1.5 x OpenSSH aes128-gcm's {s['cpu']:.2f} (ratio {p['cpu'] / s['cpu']:.2f}; goal 1.0)",
             p["cpu"] <= 1.5 * s["cpu"])
PY
