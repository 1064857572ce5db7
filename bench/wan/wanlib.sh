# Shared by bench/wan/run.sh and bench/wan/outages.sh (sourced, not run).
#
# Two network namespaces joined by wan_link: "home" (the device: raziviz-cli,
# the local service, the ssh client) and "remote" (the servers and the
# remote user). Names carry this run's PID so that runs never collide; every
# process started through wan_spawn and both namespaces are removed by
# wan_cleanup, which the caller traps on EXIT.
#
# Needs: BUILD (the build directory), TMP (a private directory: wan_begin
# makes one).

source scripts/lib.sh

WAN_TAG=${WAN_TAG:-$$}
HOME_NS=rzv-home-$WAN_TAG
REMOTE_NS=rzv-remote-$WAN_TAG
HOME_IP=10.71.0.1
REMOTE_IP=10.71.0.2
WAN_PIDS=()
WAN_NS_MADE=()

# wan_spawn LOG CMD...: starts CMD in the background, output to LOG; its PID
# is in WAN_LAST_PID and on the clean-up list.
wan_spawn() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 </dev/null &
  WAN_LAST_PID=$!
  WAN_PIDS+=("$WAN_LAST_PID")
}

# wan_stop PID: ends one process this script started.
wan_stop() {
  local pid=$1 i
  kill_own "$pid"
  wait "$pid" 2>/dev/null || true
  for i in "${!WAN_PIDS[@]}"; do if [ "${WAN_PIDS[i]}" = "$pid" ]; then unset 'WAN_PIDS[i]'; fi; done
  WAN_PIDS=("${WAN_PIDS[@]}")
}

wan_cleanup() {
  local i ns c
  # The children of what we started go first: sshd serves each connection
  # in a process of its own, which outlives the daemon, and with the link
  # torn down at the same time the ssh client's close never reaches it.
  for ((i = ${#WAN_PIDS[@]} - 1; i >= 0; i--)); do
    # Only while it is still ours (an ended one's PID may be someone else's).
    [ "$(ps -o ppid= -p "${WAN_PIDS[i]}" 2>/dev/null | tr -d ' ')" = "$$" ] || continue
    for c in $(ps -o pid= --ppid "${WAN_PIDS[i]}" 2>/dev/null); do kill "$c" 2>/dev/null || true; done
  done
  for ((i = ${#WAN_PIDS[@]} - 1; i >= 0; i--)); do kill_own "${WAN_PIDS[i]}"; done
  for ((i = ${#WAN_PIDS[@]} - 1; i >= 0; i--)); do wait "${WAN_PIDS[i]}" 2>/dev/null || true; done
  WAN_PIDS=()
  for ns in "${WAN_NS_MADE[@]}"; do ip netns delete "$ns" 2>/dev/null || true; done
  WAN_NS_MADE=()
}

# wan_begin NAME: makes TMP and traps, on exit, the clean-up of everything
# this run made (TMP itself is kept with KEEP=1).
wan_begin() {
  TMP=$(mktemp -d "/tmp/wan-$1.XXXXXX")
  trap wan_finish EXIT
  trap 'exit 130' INT TERM
}
wan_finish() {
  wan_cleanup
  if [ "${KEEP:-0}" = 1 ]; then echo "$(basename "$0"): kept $TMP" >&2; else rm -rf "$TMP"; fi
}

in_home() { ip netns exec "$HOME_NS" "$@"; }
in_remote() { ip netns exec "$REMOTE_NS" "$@"; }

# wan_link_up LOG [wan_link options...]: makes both namespaces and the link
# between them; WAN_LINK is wan_link's PID, WAN_CONTROL its control file.
wan_link_up() {
  local log=$1 ns
  shift
  for ns in "$HOME_NS" "$REMOTE_NS"; do
    ip netns add "$ns"
    WAN_NS_MADE+=("$ns")
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  done
  WAN_CONTROL=$TMP/link.control
  : >"$WAN_CONTROL"
  rm -f "$TMP/link.ready"
  wan_spawn "$log" "$BUILD/bench/wan/wan_link" --home-ns "$HOME_NS" --remote-ns "$REMOTE_NS" \
    --home-dev wan0 --remote-dev wan0 --control "$WAN_CONTROL" --stats "$TMP/link.stats" \
    --ready-file "$TMP/link.ready" "$@"
  WAN_LINK=$WAN_LAST_PID
  wait_for 10 test -s "$TMP/link.ready"
  ip -n "$HOME_NS" addr add "$HOME_IP/24" dev wan0
  ip -n "$REMOTE_NS" addr add "$REMOTE_IP/24" dev wan0
  for ns in "$HOME_NS" "$REMOTE_NS"; do
    ip -n "$ns" link set wan0 mtu 1500 txqueuelen 1000 up
  done
  # TCP across the link uses CUBIC, what most systems run and so what a TCP
  # forward meets out there, whatever this machine's default is. A route's
  # congctl needs no change outside the namespaces (a namespace's default
  # may only name algorithms the whole machine allows).
  ip -n "$HOME_NS" route replace 10.71.0.0/24 dev wan0 src "$HOME_IP" congctl "${TCP_CC:-cubic}"
  ip -n "$REMOTE_NS" route replace 10.71.0.0/24 dev wan0 src "$REMOTE_IP" congctl "${TCP_CC:-cubic}"
}

# wan_set WORDS...: changes the running link (see wan_link: down, up,
# loss=PCT, loss=default).
wan_set() { echo "$*" >"$WAN_CONTROL"; }

# link_bytes: bytes the link has forwarded so far, both ways (wan_link's
# stats file, rewritten every 500 ms).
link_bytes() { awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^forwarded_bytes=/) { sub(/.*=/, "", $i); n += $i } } END { printf "%.0f\n", n }' "$TMP/link.stats"; }

# wait_quiet [LIMIT_S]: waits until the link has carried under 16 KB over a
# whole second (keep-alives only), at most LIMIT_S (default 120) seconds.
# A channel that has ended may still have bytes buffered in the tunnel or the
# forward; they would otherwise share the link with the next measurement.
wait_quiet() {
  local limit=${1:-120} i b0 b1
  b0=$(link_bytes)
  for ((i = 0; i < limit; i++)); do
    sleep 1
    b1=$(link_bytes)
    if ((b1 - b0 < 16000)); then return 0; fi
    b0=$b1
  done
  echo "wan: the link was still busy after ${limit}s" >&2
  return 0
}

free_port_in() {  # NS: a free TCP port on that namespace's loopback
  ip netns exec "$1" python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wan_servers: the local service in home (on all its addresses), and in
# remote the reference server with a certificate for REMOTE_IP; then
# raziviz-cli in home registers device "wan" with one route, key "wan",
# to the service. Sets SERVICE_PORT, PUB (the route's public port in
# remote), SERVER and CLI (PIDs), CLI_LOG.
wan_servers() {
  rm -f "$TMP/service.port" "$TMP/server.state"
  wan_spawn "$TMP/service.out" ip netns exec "$HOME_NS" "$BUILD/bench/e2e/e2e_service" --bind 0.0.0.0 \
    --port-file "$TMP/service.port"
  wait_for 30 test -s "$TMP/service.port"
  SERVICE_PORT=$(cat "$TMP/service.port")

  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=wan \
    -addext "subjectAltName=IP:$REMOTE_IP" -keyout "$TMP/key.pem" -out "$TMP/cert.pem" >/dev/null 2>&1
  cat >"$TMP/server.json" <<JSON
{
  "control": {"listen": "$REMOTE_IP:$(free_port_in "$REMOTE_NS")"},
  "tunnel": {"listen": "$REMOTE_IP:$(free_port_in "$REMOTE_NS")", "advertise": "$REMOTE_IP",
             "cert": "$TMP/cert.pem", "key": "$TMP/key.pem"},
  "devices": {
    "wan": {
      "routes": [
        {"serverIp": "", "serverPort": 0, "localIp": "127.0.0.1", "localPort": $SERVICE_PORT,
         "configKey": "wan", "connectType": "TCP", "md5": "", "inLimit": 0, "outLimit": 0}
      ]
    }
  }
}
JSON
  wan_spawn "$TMP/server.out" ip netns exec "$REMOTE_NS" "$BUILD/src/server/raziviz-server" \
    --config "$TMP/server.json" --state-file "$TMP/server.state"
  SERVER=$WAN_LAST_PID
  wait_for 30 grep -q '^control ' "$TMP/server.state"
  local control_port
  control_port=$(awk '$1 == "control" {n = split($2, a, ":"); print a[n]}' "$TMP/server.state")
  CLI_LOG=$TMP/cli.out
  wan_spawn "$CLI_LOG" ip netns exec "$HOME_NS" env SSL_CERT_FILE="$TMP/cert.pem" \
    RAZIVIZ_CONTROL_HOST="$REMOTE_IP" RAZIVIZ_CONTROL_PORT="$control_port" \
    "$BUILD/src/cli/raziviz-cli" --device-id wan
  CLI=$WAN_LAST_PID
  if ! wait_for 60 has_public wan; then
    echo "wan: no public listener for the route; client log:" >&2
    tail -20 "$CLI_LOG" >&2
    return 1
  fi
  PUB=$(public_port wan)
}
public_port() { awk -v k="$1" '$1 == "public" && $2 == k {n = split($4, a, ":"); print a[n]}' "$TMP/server.state"; }
has_public() { [ -n "$(public_port "$1")" ]; }

# wan_ssh: sshd in remote on REMOTE_IP, and from home an OpenSSH reverse
# forward (default cipher) of a port on remote's loopback to the service.
# Sets FWD (the forwarded port in remote).
wan_ssh() {
  local dir=$TMP/ssh
  rm -rf "$dir"
  sshd_setup "$dir" "$REMOTE_IP" 22 none
  wan_spawn "$dir/sshd.log" ip netns exec "$REMOTE_NS" /usr/sbin/sshd -D -e -f "$dir/sshd_config"
  wait_for 30 in_home bash -c "exec 3<>/dev/tcp/$REMOTE_IP/22"
  FWD=$(free_port_in "$REMOTE_NS")
  wan_spawn "$dir/ssh.out" ip netns exec "$HOME_NS" ssh -N -v -E "$dir/ssh.log" -o BatchMode=yes \
    -o ExitOnForwardFailure=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -i "$dir/user_key" -R "$FWD:127.0.0.1:$SERVICE_PORT" "root@$REMOTE_IP"
  SSH=$WAN_LAST_PID
}

load_line() {
  echo "load $1: loadavg $(cut -d' ' -f1-3 /proc/loadavg), cores $(nproc)"
}
