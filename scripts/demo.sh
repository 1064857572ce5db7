#!/usr/bin/env bash
# The whole service on this machine, on loopback: the reference servers, a
# small local web service, and the client for device "demo"; then one
# request through the tunnel.
#
# Usage: bash scripts/demo.sh [--once] [--no-build] [--build-dir DIR] [--cli]
#   (as root, or a user with sudo, on Debian 12 when it has to install)
#   --once       exit 0 after the first answer through the tunnel (non-zero
#                when none comes within DEMO_TIMEOUT seconds, default 60);
#                never opens the window. DEMO_ONCE=1 does the same.
#   --no-build   skip installing packages and building; use what DIR holds
#   --build-dir  the build directory (default: build)
#   --cli        use the console client even when a display is there
# Without --once it keeps running until Ctrl-C, then stops everything it
# started. Console commands for the server (tips, disconnect, status...) can
# be written to the "console" FIFO in the demo's directory.
set -euo pipefail
cd "$(dirname "$0")/.."
# configure_build
source scripts/lib.sh

ONCE=${DEMO_ONCE:-0}
TIMEOUT=${DEMO_TIMEOUT:-60}
BUILD=build
SKIP_BUILD=0
FORCE_CLI=0
while [ $# -gt 0 ]; do
  case "$1" in
    --once) ONCE=1 ;;
    --no-build) SKIP_BUILD=1 ;;
    --build-dir) BUILD=${2:?--build-dir needs a directory}; shift ;;
    --cli) FORCE_CLI=1 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

say() { printf '\n== %s\n' "$*"; }

if [ "$SKIP_BUILD" = 0 ]; then
  say "Installing packages"
  bash scripts/install-deps.sh
  say "Building into $BUILD"
  # The window's target is needed whatever configured the directory before.
  configure_build "$BUILD" -DRAZIVIZ_BUILD_UI=ON -DRAZIVIZ_SANITIZE=
  targets=(raziviz-server raziviz-demo-service raziviz-cli)
  if [ "$ONCE" != 1 ] && [ "$FORCE_CLI" != 1 ] && [ -n "${DISPLAY:-}" ]; then targets+=(raziviz); fi
  cmake --build "$BUILD" --target "${targets[@]}"
fi

SERVER=$BUILD/src/server/raziviz-server
SERVICE=$BUILD/src/server/raziviz-demo-service
CLI=$BUILD/src/cli/raziviz-cli
WINDOW=$BUILD/src/ui/raziviz
for b in "$SERVER" "$SERVICE" "$CLI"; do
  [ -x "$b" ] || { echo "demo: $b is missing; build first (or drop --no-build)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/raziviz-demo.XXXXXX")
PIDS=()
NAMES=()
CONSOLE_OPEN=0

# stop ends what this script started, newest first, by PID: a polite
# SIGTERM, then SIGKILL for whatever is still there after 5 seconds.
stop() {
  local rc=$?
  trap - EXIT INT TERM
  # Ctrl-C is how an interactive demo ends.
  if [ "$ONCE" != 1 ] && { [ "$rc" = 130 ] || [ "$rc" = 143 ]; }; then rc=0; fi
  if [ "$CONSOLE_OPEN" = 1 ]; then exec 3>&-; fi
  local i pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[$i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$rc" = 0 ]; then
    rm -rf "$WORK"
  else
    echo "demo: failed (status $rc); logs kept in $WORK" >&2
  fi
  exit "$rc"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

start() {  # start NAME LOG INPUT COMMAND...: runs COMMAND in the background
  local name=$1 log=$2 input=$3
  shift 3
  "$@" <"$input" >"$log" 2>&1 3>&- &
  PIDS+=($!)
  NAMES+=("$name")
}

# waitFor SECONDS COMMAND...: polls COMMAND until it succeeds; fails after
# SECONDS, or at once when a started process has died.
waitFor() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds)) i
  until "$@"; do
    for i in "${!PIDS[@]}"; do
      if ! kill -0 "${PIDS[$i]}" 2>/dev/null; then
        echo "demo: ${NAMES[$i]} has ended; see $WORK" >&2
        return 1
      fi
    done
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

stateLine() { [ -f "$WORK/state" ] && grep -q "^$1" "$WORK/state"; }

say "Local service (the thing the tunnel makes reachable)"
start "the demo service" "$WORK/service.log" /dev/null "$SERVICE" --listen 127.0.0.1:0 --port-file "$WORK/service.port"
waitFor 10 test -s "$WORK/service.port"
SERVICE_PORT=$(cat "$WORK/service.port")
echo "http://127.0.0.1:$SERVICE_PORT/ (local only)"

say "Servers (control + tunnel) for device \"demo\""
cat >"$WORK/config.json" <<EOF
{
  "control": {"listen": "127.0.0.1:0"},
  "tunnel": {"listen": "127.0.0.1:0", "writeCert": "ca.pem"},
  "devices": {
    "demo": {
      "routes": [{"serverIp": "", "serverPort": 0, "localIp": "127.0.0.1",
                  "localPort": $SERVICE_PORT, "configKey": "demo-http",
                  "connectType": "TCP", "md5": "", "inLimit": 0, "outLimit": 0}],
      "public": {"demo-http": "127.0.0.1:0"}
    }
  }
}
EOF
# The server reads console commands from a FIFO; holding it open here (fd 3)
# keeps that input from ending while writers come and go.
mkfifo "$WORK/console"
exec 3<>"$WORK/console"
CONSOLE_OPEN=1
start "raziviz-server" "$WORK/server.log" "$WORK/console" \
  "$SERVER" --config "$WORK/config.json" --state-file "$WORK/state"
waitFor 15 stateLine control
CONTROL=$(awk '$1 == "control" {print $2}' "$WORK/state")
echo "control server $CONTROL, tunnel server $(awk '$1 == "tunnel" {print $2}' "$WORK/state")"
echo "configuration $WORK/config.json (edit it: the server reloads it)"

export RAZIVIZ_CONTROL_HOST=${CONTROL%:*}
export RAZIVIZ_CONTROL_PORT=${CONTROL##*:}
export SSL_CERT_FILE=$WORK/ca.pem

CLIENT=cli
if [ "$ONCE" != 1 ] && [ "$FORCE_CLI" != 1 ] && [ -n "${DISPLAY:-}" ] && [ -x "$WINDOW" ]; then
  say "Client window"
  start "the client window" "$WORK/client.log" /dev/null "$WINDOW"
  # A display that does not work ends the window at once.
  for _ in $(seq 30); do kill -0 "${PIDS[-1]}" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "${PIDS[-1]}" 2>/dev/null; then
    CLIENT=window
    echo ">>> Type  demo  into the window's device-ID field and press the connect button."
  else
    unset 'PIDS[-1]' 'NAMES[-1]'
    echo "the window could not open (see $WORK/client.log); using the console client"
    mv "$WORK/client.log" "$WORK/window.log"
  fi
fi
if [ "$CLIENT" = cli ]; then
  say "Console client for device \"demo\""
  start "raziviz-cli" "$WORK/client.log" /dev/null "$CLI" --device-id demo
fi

say "Waiting for the tunnel of route demo-http to register"
REGISTER_WAIT=$TIMEOUT
[ "$CLIENT" = window ] && REGISTER_WAIT=600
if ! waitFor "$REGISTER_WAIT" stateLine "public demo-http"; then
  echo "demo: no tunnel registered within $REGISTER_WAIT s" >&2
  tail -n 20 "$WORK/server.log" "$WORK/client.log" >&2 || true
  exit 1
fi
PUBLIC=$(awk '$1 == "public" && $2 == "demo-http" {print $4}' "$WORK/state")
echo "remote users reach the local service at http://$PUBLIC/"

say "A request through the tunnel: GET http://$PUBLIC/"
answered() { "$SERVICE" --get "$PUBLIC" --timeout 10 >"$WORK/answer.txt" 2>&1; }
if ! waitFor "$TIMEOUT" answered; then
  echo "demo: no answer through the tunnel" >&2
  cat "$WORK/answer.txt" >&2 || true
  exit 1
fi
cat "$WORK/answer.txt"

if [ "$CLIENT" = cli ]; then
  say "Status table from the client's log"
  # The last table the client printed: its lines start with + or |.
  awk '/^[+|]/ {if (!intable) {table = ""}; intable = 1; table = table $0 "\n"; next}
       {intable = 0} END {printf "%s", table}' "$WORK/client.log"
else
  echo "(the status table is in the window's message log)"
fi

if [ "$ONCE" = 1 ]; then
  say "Done"
  exit 0
fi

say "Running. Ctrl-C stops everything."
echo "Server console: echo 'tips demo hello' > $WORK/console   (also: status, disconnect demo <text>, reload)"
echo "Server log: $WORK/server.log   client log: $WORK/client.log"
wait "${PIDS[1]}"
