#!/usr/bin/env bash
# End-to-end speed and scale of the tunnel, on loopback, in one run:
#
#   ours     remote user -> raziviz-server's public TCP port -> QUIC ->
#            raziviz-cli (its own process) -> e2e_service
#   tcp      remote user -> e2e_service directly
#   ssh      remote user -> OpenSSH reverse forward (ssh -R, default cipher)
#            -> e2e_service; "ssh-aes" the same with aes128-gcm@openssh.com
#   quic     our QUIC layer alone: bench/quic's bench_quic (server sends, as
#            in "up") and e2e_quic (client sends, as in "down")
#
# Prints bulk rates both ways (median of RUNS), 64-byte round trips (median
# and p99 over RTT_COUNT, median of RTT_RUNS), CPU seconds per GB of the
# client and server processes, the client's resident memory with idle
# channels, the accuracy of the rate limits, and the goals met or missed.
#
# Usage: bench/e2e/run.sh
#   BUILD_DIR=build-bench MB=500 RUNS=5 RTT_COUNT=10000 RTT_RUNS=3
#   LIMIT=1000000 IDLE_STEPS=1000,10000 REF_IDLE=1000 SSH_PORT=22022
#   PERF=1: also profile the client over one transfer each way (perf)
#   KEEP=1: keep the temporary directory (logs of every process) at the end
#
# On a machine shared with other work the rates swing widely from run to run
# (each hop's thread waits its turn for a core); CPU seconds per GB are the
# steadier figure. The script prints the machine's load before and after.
#
# Idle channels: the reference server spends two threads per channel and the
# client two more, so 10,000 channels through it would take some 40,000
# threads, over this kind of machine's pid_max. The client's cost per channel
# is therefore measured up to IDLE_STEPS against e2e_opener (a lean tunnel
# peer, see E2eOpener.cpp) and up to REF_IDLE through the reference server.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
LOG_NAME=run.sh

BUILD=${BUILD_DIR:-$BENCH_BUILD_DIR}
MB=${MB:-500}
RUNS=${RUNS:-5}
RTT_COUNT=${RTT_COUNT:-10000}
RTT_RUNS=${RTT_RUNS:-3}
LIMIT=${LIMIT:-1000000}
IDLE_STEPS=${IDLE_STEPS:-1000,10000}
REF_IDLE=${REF_IDLE:-1000}
SSH_PORT=${SSH_PORT:-22022}
PERF=${PERF:-0}
BYTES=$((MB * 1000000))

for tool in /usr/sbin/sshd ssh ssh-keygen python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done

TMP=$(mktemp -d /tmp/e2e-bench.XXXXXX)
PIDS=()
cleanup() {
  local i
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do kill_own "${PIDS[i]}"; done
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do wait "${PIDS[i]}" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "run.sh: kept $TMP" >&2; else rm -rf "$TMP"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The benchmarks' own build directory (shared with bench/wan and bench/soak).
configure_build "$BUILD" "${BENCH_BUILD_OPTIONS[@]}"
if ! cmake --build "$BUILD" --target raziviz-server raziviz-cli e2e_service e2e_driver e2e_opener e2e_quic bench_quic -j2 \
  >"$TMP/build.log" 2>&1; then
  tail -30 "$TMP/build.log" >&2
  exit 1
fi

SERVER_BIN=$BUILD/src/server/raziviz-server
CLI_BIN=$BUILD/src/cli/raziviz-cli
SERVICE_BIN=$BUILD/bench/e2e/e2e_service
DRIVER=$BUILD/bench/e2e/e2e_driver
OPENER_BIN=$BUILD/bench/e2e/e2e_opener
QUIC_BIN=$BUILD/bench/quic/bench_quic
QUIC_C2S_BIN=$BUILD/bench/e2e/e2e_quic

# forget drops a process that has ended from the clean-up list.
forget() {
  local pid=$1 i
  for i in "${!PIDS[@]}"; do if [ "${PIDS[i]}" = "$pid" ]; then unset 'PIDS[i]'; fi; done
  PIDS=("${PIDS[@]}")
}
# stop ends one process this script started.
stop() {
  kill_own "$1"
  wait "$1" 2>/dev/null || true
  forget "$1"
}


# Machine load: the load average and the share of both cores busy, from
# /proc/stat, over a span.
cpu_snapshot() { awk '/^cpu /{print $2+$3+$4+$7+$8+$9, $5+$6; exit}' /proc/stat; }
busy_since() {
  read -r b0 i0 <<<"$1"
  read -r b1 i1 <<<"$(cpu_snapshot)"
  awk -v b="$((b1 - b0))" -v i="$((i1 - i0))" 'BEGIN { if (b + i > 0) printf "%.0f", 100 * b / (b + i); else print "?" }'
}
load_line() {
  echo "load $1: loadavg $(cut -d' ' -f1-3 /proc/loadavg), threads on the machine $(ps -eLf --no-headers | wc -l)," \
    "cores $(nproc)"
}

RESULTS=$TMP/results.txt
: >"$RESULTS"
record() { tee -a "$RESULTS"; }

# 10,000 channels need a socket each in the client and in the service.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || ulimit -n 65536 2>/dev/null || true

echo "== e2e benchmark: $MB MB per transfer, $RUNS runs, $RTT_COUNT round trips x $RTT_RUNS, limit $LIMIT B/s"
load_line before
echo "tree: commit $(git rev-parse --short HEAD), $(git status --porcelain -- src | wc -l) paths under src/ differ from it"
S0=$(cpu_snapshot)
sleep 3
echo "machine busy before we start (others' load): $(busy_since "$S0")% of $(nproc) cores over 3 s" | record
RUN_S0=$(cpu_snapshot)

"$SERVICE_BIN" --port-file "$TMP/service.port" >"$TMP/service.out" 2>&1 &
PIDS+=($!)
wait_for 30 test -s "$TMP/service.port"
SERVICE_PORT=$(cat "$TMP/service.port")

# ---------------------------------------------------------------------------
# The reference server and our client.
cat >"$TMP/server.json" <<JSON
{
  "control": {"listen": "127.0.0.1:0"},
  "tunnel": {"listen": "127.0.0.1:0"},
  "devices": {
    "bench": {
      "routes": [
        {"serverIp": "", "serverPort": 0, "localIp": "127.0.0.1", "localPort": $SERVICE_PORT,
         "configKey": "bench", "connectType": "TCP", "md5": "", "inLimit": 0, "outLimit": 0},
        {"serverIp": "", "serverPort": 0, "localIp": "127.0.0.1", "localPort": $SERVICE_PORT,
         "configKey": "bench-in", "connectType": "TCP", "md5": "", "inLimit": $LIMIT, "outLimit": 0},
        {"serverIp": "", "serverPort": 0, "localIp": "127.0.0.1", "localPort": $SERVICE_PORT,
         "configKey": "bench-out", "connectType": "TCP", "md5": "", "inLimit": 0, "outLimit": $LIMIT}
      ]
    }
  }
}
JSON
"$SERVER_BIN" --config "$TMP/server.json" --write-cert "$TMP/ca.pem" --state-file "$TMP/server.state" \
  --free-ports </dev/null >"$TMP/server.out" 2>"$TMP/server.err" &
SERVER=$!
PIDS+=("$SERVER")
wait_for 30 grep -q '^control ' "$TMP/server.state"
wait_for 30 test -s "$TMP/ca.pem"
CONTROL_PORT=$(awk '$1 == "control" {n = split($2, a, ":"); print a[n]}' "$TMP/server.state")

SSL_CERT_FILE=$TMP/ca.pem RAZIVIZ_CONTROL_HOST=127.0.0.1 RAZIVIZ_CONTROL_PORT=$CONTROL_PORT \
  "$CLI_BIN" --device-id bench >"$TMP/cli.out" 2>"$TMP/cli.err" &
CLI=$!
PIDS+=("$CLI")
public_port() { awk -v k="$1" '$1 == "public" && $2 == k {n = split($4, a, ":"); print a[n]}' "$TMP/server.state"; }
has_public() { [ -n "$(public_port "$1")" ]; }
for key in bench bench-in bench-out; do
  if ! wait_for 60 has_public "$key"; then
    echo "run.sh: no public listener for $key; client log:" >&2
    tail -20 "$TMP/cli.out" >&2
    exit 1
  fi
done
PUB=$(public_port bench)
PUB_IN=$(public_port bench-in)
PUB_OUT=$(public_port bench-out)
for p in "$PUB" "$PUB_IN" "$PUB_OUT"; do "$DRIVER" probe --port "$p" --deadline-s 60 --label ours >/dev/null; done

echo "== idle channels through the reference server ($REF_IDLE)"
"$DRIVER" idle --port "$PUB" --service-port "$SERVICE_PORT" --pid "$CLI" --steps "$REF_IDLE" \
  --label reference --deadline-s 300 | record

# ---------------------------------------------------------------------------
# OpenSSH reverse forwards, with a throwaway sshd on loopback.
SSH_DIR=$TMP/ssh
port_free "$SSH_PORT" || SSH_PORT=$(free_port)
sshd_setup "$SSH_DIR" 127.0.0.1 "$SSH_PORT" "$SSH_DIR/sshd.pid"
/usr/sbin/sshd -D -e -f "$SSH_DIR/sshd_config" 2>"$SSH_DIR/sshd.log" &
SSHD=$!
PIDS+=("$SSHD")
wait_for 30 listening "$SSH_PORT"

FWD=$(free_port)
FWD_AES=$(free_port)
ssh_forward() {  # PORT LOG [ssh options...]
  local port=$1 log=$2
  shift 2
  ssh -N -v -E "$log" -o BatchMode=yes -o ExitOnForwardFailure=yes -o StrictHostKeyChecking=no \
    -o UserKnownHostsFile=/dev/null -i "$SSH_DIR/user_key" -p "$SSH_PORT" "$@" \
    -R "$port:127.0.0.1:$SERVICE_PORT" root@127.0.0.1 &
}
ssh_forward "$FWD" "$SSH_DIR/ssh.log"
SSH=$!
PIDS+=("$SSH")
ssh_forward "$FWD_AES" "$SSH_DIR/ssh-aes.log" -c aes128-gcm@openssh.com
SSH_AES=$!
PIDS+=("$SSH_AES")
"$DRIVER" probe --port "$FWD" --deadline-s 60 --label ssh >/dev/null
"$DRIVER" probe --port "$FWD_AES" --deadline-s 60 --label ssh-aes >/dev/null
cipher() { sed -n 's/.*kex: client->server cipher: \([^ ]*\).*/\1/p' "$1" | head -1; }
echo "ssh ciphers: ssh=$(cipher "$SSH_DIR/ssh.log") ssh-aes=$(cipher "$SSH_DIR/ssh-aes.log")" | record

port_of() { case $1 in tcp) echo "$SERVICE_PORT" ;; ours) echo "$PUB" ;; ssh) echo "$FWD" ;; ssh-aes) echo "$FWD_AES" ;; esac; }
cpu_of() {
  case $1 in
    ours) echo "--cpu client=$CLI --cpu server=$SERVER --threads-of $CLI --server-threads-of $SERVER" ;;
    ssh) echo "--cpu client=$SSH --cpu server=$SSHD --threads-of $SSH" ;;
    ssh-aes) echo "--cpu client=$SSH_AES --cpu server=$SSHD --threads-of $SSH_AES" ;;
  esac
}

# ---------------------------------------------------------------------------
# Bulk: the roads take turns within each run, so the load of the machine's
# other work falls on all of them alike.
echo "== bulk, $MB MB per transfer"
load_line "before bulk"
for ((run = 1; run <= RUNS; run++)); do
  out=$("$QUIC_BIN" --bytes "$BYTES" --runs 1 | grep '^ours run=')
  echo "quic run=$run $(echo "$out" | sed -n 's/.*\(mbps=[0-9.]*\) \(cpu=[0-9.]*\).*/\1 \2/p')" | record
  out=$("$QUIC_C2S_BIN" --bytes "$BYTES" --runs 1 | grep '^c2s run=')
  echo "quic-c2s run=$run $(echo "$out" | sed -n 's/.*\(mbps=[0-9.]*\) \(cpu=[0-9.]*\).*/\1 \2/p')" | record
  for path in tcp ours ssh ssh-aes; do
    for dir in up down; do
      # shellcheck disable=SC2046
      "$DRIVER" bulk --port "$(port_of $path)" --dir "$dir" --bytes "$BYTES" --label "$path" \
        --deadline-s 300 $(cpu_of $path) | sed "s/^/run=$run /" | record
    done
  done
done
load_line "after bulk"

echo "== round trips, $RTT_COUNT x 64 bytes"
for ((run = 1; run <= RTT_RUNS; run++)); do
  for path in tcp ours ssh ssh-aes; do
    "$DRIVER" rtt --port "$(port_of $path)" --count "$RTT_COUNT" --size 64 --label "$path" --deadline-s 300 |
      sed "s/^/run=$run /" | record
  done
done

echo "== rate limits, $LIMIT B/s, 10 s windows"
"$DRIVER" rate --port "$PUB_IN" --dir in --limit "$LIMIT" --label ours --deadline-s 120 | record
"$DRIVER" rate --port "$PUB_OUT" --dir out --limit "$LIMIT" --label ours --deadline-s 120 | record
# The outbound limit counts frame bytes; the remote user sees payload.
"$DRIVER" frame --id-len 32 --payload 4096 | record
load_line "after the transfers"
echo "machine busy over the transfers (ours and others'): $(busy_since "$RUN_S0")% of $(nproc) cores" | record

# ---------------------------------------------------------------------------
# Idle channels against the lean peer, on a fresh client process. Last:
# its twenty thousand threads starting at once lift the load average for
# minutes, which would blur the load figures of everything after it.
TOP_STEP=${IDLE_STEPS##*,}
PID_MAX=$(cat /proc/sys/kernel/pid_max)
TASKS=$(ps -eLf --no-headers | wc -l)
# Two client threads per channel, and room left for everybody else.
if ((2 * TOP_STEP + TASKS + 6000 > PID_MAX)); then
  echo "idle: skipping the lean-peer steps: ${TOP_STEP} channels need $((2 * TOP_STEP)) threads;" \
    "$TASKS tasks run now, pid_max is $PID_MAX" | record
else
  echo "== idle channels, lean peer (steps $IDLE_STEPS)"
  # A service of the step's own: the opener counts the channels by the
  # service's open connections, and a connection of the roads before that
  # ends during the step (a rate-limited channel still draining, say) would
  # leave that count one short for good.
  "$SERVICE_BIN" --port-file "$TMP/idle-service.port" >"$TMP/idle-service.out" 2>&1 &
  IDLE_SERVICE=$!
  PIDS+=("$IDLE_SERVICE")
  wait_for 30 test -s "$TMP/idle-service.port"
  "$OPENER_BIN" --service-port "$(cat "$TMP/idle-service.port")" --device bench-idle --cert-file "$TMP/opener-ca.pem" \
    --ports-file "$TMP/opener.ports" --pid-file "$TMP/opener-cli.pid" --steps "$IDLE_STEPS" \
    >"$TMP/opener.out" 2>"$TMP/opener.err" &
  OPENER=$!
  PIDS+=("$OPENER")
  wait_for 60 test -s "$TMP/opener.ports"
  OPENER_CONTROL=$(awk '$1 == "control" {print $2}' "$TMP/opener.ports")
  SSL_CERT_FILE=$TMP/opener-ca.pem RAZIVIZ_CONTROL_HOST=127.0.0.1 RAZIVIZ_CONTROL_PORT=$OPENER_CONTROL \
    "$CLI_BIN" --device-id bench-idle >"$TMP/cli-idle.out" 2>"$TMP/cli-idle.err" &
  CLI_IDLE=$!
  PIDS+=("$CLI_IDLE")
  echo "$CLI_IDLE" >"$TMP/opener-cli.pid.tmp" && mv "$TMP/opener-cli.pid.tmp" "$TMP/opener-cli.pid"
  # The opener bounds its own run (--deadline-s); its lines are the result.
  if ! wait "$OPENER"; then
    echo "idle: the lean peer failed:" >&2
    tail -5 "$TMP/opener.err" >&2
  fi
  forget "$OPENER"
  record <"$TMP/opener.out"
  stop "$CLI_IDLE"
  stop "$IDLE_SERVICE"
  load_line "after the idle steps"
fi

if [ "$PERF" = 1 ] && command -v perf >/dev/null; then
  echo "== perf profile of the client, one transfer each way"
  for dir in up down; do
    perf record -q -F 499 -g -p "$CLI" -o "$TMP/perf-$dir.data" >/dev/null 2>&1 &
    PERF_PID=$!
    PIDS+=("$PERF_PID")
    sleep 1
    "$DRIVER" bulk --port "$PUB" --dir "$dir" --bytes "$BYTES" --label ours-perf --deadline-s 300
    kill -INT "$PERF_PID" 2>/dev/null || true
    wait "$PERF_PID" 2>/dev/null || true
    forget "$PERF_PID"
    echo "-- $dir: self time by symbol"
    perf report -i "$TMP/perf-$dir.data" --no-children -g none --sort dso,symbol --percent-limit 0.8 --stdio \
      2>/dev/null | grep -E '^ +[0-9]' | sed -n '1,30p' || true
  done
fi

# ---------------------------------------------------------------------------
echo
echo "== summary (medians; MB/s = 10^6 bytes/s)"
python3 - "$RESULTS" "$MB" <<'PY'
import re, statistics, sys
path, mb = sys.argv[1], float(sys.argv[2])
rows = []
for line in open(path):
    kv = dict(re.findall(r"(\w+)=(\S+)", line))
    kv["_kind"] = line.split()[1] if line.startswith("run=") else line.split()[0]
    rows.append(kv)

def med(values):
    values = [float(v) for v in values]
    return statistics.median(values) if values else float("nan")

def pick(kind, **match):
    return [r for r in rows if r["_kind"] == kind and all(r.get(k) == v for k, v in match.items())]

gb = mb / 1000
quic = med(r["mbps"] for r in pick("quic"))
quic_c2s = med(r["mbps"] for r in pick("quic-c2s"))
print(f"our QUIC layer alone, one stream, both ends in one process:")
print(f"  server to client (bench_quic): {quic:8.1f} MB/s {med(r['cpu'] for r in pick('quic')) / gb:6.2f} CPU s/GB")
print(f"  client to server (e2e_quic):   {quic_c2s:8.1f} MB/s {med(r['cpu'] for r in pick('quic-c2s')) / gb:6.2f} CPU s/GB")
bulk = {}
client_cpu = {}
print(f"{'road':8} {'dir':5} {'MB/s':>8} {'client CPU s/GB':>16} {'server CPU s/GB':>16}")
for road in ("tcp", "ours", "ssh", "ssh-aes"):
    for d in ("up", "down"):
        rs = pick("bulk", label=road, dir=d)
        if not rs:
            continue
        bulk[(road, d)] = med(r["mbps"] for r in rs)
        cc = med(r["cpu_client"] for r in rs) / gb if "cpu_client" in rs[0] else None
        if cc is not None:
            client_cpu[(road, d)] = cc
        sc = med(r["cpu_server"] for r in rs) / gb if "cpu_server" in rs[0] else None
        fmt = lambda v: f"{v:16.2f}" if v is not None else f"{'-':>16}"
        print(f"{road:8} {d:5} {bulk[(road, d)]:8.1f} {fmt(cc)} {fmt(sc)}")
print("(up = remote user to local service; down = local service to remote user)")
print("client context switches per MB, voluntary / involuntary:")
for road in ("ours", "ssh", "ssh-aes"):
    for d in ("up", "down"):
        rs = pick("bulk", label=road, dir=d)
        if rs and "vcsw_per_mb" in rs[0]:
            print(f"  {road:8} {d:5} {med(r['vcsw_per_mb'] for r in rs):6.0f} / {med(r['ivcsw_per_mb'] for r in rs):.0f}")
print("busiest client threads per transfer, CPU s (old = the tunnel's, new = the channel's):")
for d in ("up", "down"):
    ts = [r.get("threads", "") for r in pick("bulk", label="ours", dir=d)]
    print(f"  {d:5} " + "  ".join(ts))
print("busiest reference-server threads per transfer, CPU s, in the transfer's seconds (a thread near them bounds the rate):")
for d in ("up", "down"):
    rs = pick("bulk", label="ours", dir=d)
    print(f"  {d:5} " + "  ".join(f"{r.get('server_threads', '-')} in {r['seconds']}" for r in rs))

rtt = {}
print(f"{'road':8} {'rtt median us':>14} {'p99 us':>10}")
for road in ("tcp", "ours", "ssh", "ssh-aes"):
    rs = pick("rtt", label=road)
    if rs:
        rtt[road] = (med(r["median_us"] for r in rs), med(r["p99_us"] for r in rs))
        print(f"{road:8} {rtt[road][0]:14.1f} {rtt[road][1]:10.1f}")

idle = [r for r in rows if r["_kind"] == "idle"]
for r in idle:
    if r.get("channels") != "0":
        print(f"idle {r['label']:9} channels={r['channels']:>6} failed={r.get('failed')} rss={int(r['rss_kib'])/1024:.1f} MiB "
              f"threads={r['threads']} per channel={r['per_channel_kib']} KiB resident "
              f"(thread stacks {r.get('stack_per_channel_kib')} KiB of it), "
              f"+ {r.get('kstack_per_channel_kib')} KiB kernel stacks (machine-wide, not in VmRSS)")
rates = pick("rate")
frame = pick("frame")
for r in rates:
    line = f"rate {r['dir']:3} limit={r['limit']} measured={float(r['rate']):.0f} B/s ({r['dev_pct']}%), first 10 s incl. the full bucket: {r['burst_dev_pct']}%"
    if r["dir"] == "out" and frame:
        f = frame[0]
        ratio = float(f["frame_bytes"]) / float(f["payload"])
        fr = float(r["rate"]) * ratio
        line += f"; in frame bytes ({f['frame_bytes']} per {f['payload']}-byte read): {fr:.0f} B/s ({(fr / float(r['limit']) - 1) * 100:+.2f}%)"
    print(line)

print()
print("== goals")
def goal(text, ok):
    print(f"  [{'met' if ok else 'MISSED'}] {text}")
for d in ("up", "down"):
    o, s = bulk.get(("ours", d)), bulk.get(("ssh", d))
    if o and s:
        goal(f"throughput {d}: ours {o:.0f} MB/s >= OpenSSH forward {s:.0f} MB/s (ratio {o / s:.2f})", o >= s)
    if o and quic == quic:
        goal(f"throughput {d}: ours {o:.0f} MB/s >= 0.8 x QUIC layer (bench_quic) {quic:.0f} MB/s (ratio {o / quic:.2f})", o >= 0.8 * quic)
    if o and d == "down" and quic_c2s == quic_c2s:
        print(f"        (the same direction of the QUIC layer, client to server: {quic_c2s:.0f} MB/s, ratio {o / quic_c2s:.2f})")
for d in ("up", "down"):
    o, a = bulk.get(("ours", d)), bulk.get(("ssh-aes", d))
    if o and a:
        goal(f"throughput {d}: ours {o:.0f} MB/s >= OpenSSH aes128-gcm forward {a:.0f} MB/s (ratio {o / a:.2f})", o >= a)
    cc = client_cpu.get(("ours", d))
    if cc is not None:
        aes = client_cpu.get(("ssh-aes", d))
        against = f"; OpenSSH aes128-gcm's client {aes:.2f}, ratio {cc / aes:.2f}" if aes else ""
        goal(f"client CPU {d}: ours {cc:.2f} s/GB <= 0.8{against}", cc <= 0.8)
if "ours" in rtt and "ssh" in rtt:
    o, s = rtt["ours"][0], rtt["ssh"][0]
    goal(f"round-trip median: ours {o:.1f} us <= 1.5 x OpenSSH {s:.1f} us (ratio {o / s:.3f})", o <= 1.5 * s)
for r in idle:
    if r.get("channels") != "0":
        n = int(r["channels"])
        ok = r.get("failed") == "0" and float(r["per_channel_kib"]) < 64
        goal(f"{r['label']}: {n} idle channels, {r.get('failed')} failed, {r['per_channel_kib']} KiB resident each (< 64)", ok)
if not any(int(r.get("channels", 0)) >= 10000 for r in idle):
    goal("10,000 concurrent channels measured", False)
for r in idle:
    if int(r.get("channels", 0)) >= 10000:
        kib = float(r["per_channel_kib"])
        goal(f"{r['label']}: {kib:.1f} KiB resident per idle channel at {r['channels']} channels <= 24", kib <= 24)
for r in rates:
    goal(f"rate limit {r['dir']}: {float(r['dev_pct']):+.2f}% over 10 s (within +-3%)", abs(float(r["dev_pct"])) <= 3)
PY
