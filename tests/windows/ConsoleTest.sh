#!/usr/bin/env bash
# The console program in a console, as a user starts it from cmd.exe: run in
# a pseudo-terminal (a tmux pane of a fixed size), Wine gives it a console
# whose code page (437 in Wine's default locale, 936 in the Chinese one)
# would turn UTF-8 bytes into mojibake or question marks. The pane must show
# a Chinese log line exactly as the Linux build prints it, and the
# diagnostic log, redirected to a file, must carry the same UTF-8 bytes.
# Usage: ConsoleTest.sh raziviz-cli.exe LINUX-raziviz-cli   (WINEPREFIX: the test prefix)
set -euo pipefail
exe=$1
linux_cli=$2
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }
# wait_for, kill_own
source "$here/../../scripts/lib.sh"
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"

work=$(mktemp -d)
# A private tmux server: only it is ended, never anyone else's.
socket=raziviz-console-$$
tmux_started=0
linux_pid=""
cleanup() {
  if [ -n "$linux_pid" ]; then kill_own "$linux_pid"; fi
  if [ "$tmux_started" = 1 ]; then tmux -L "$socket" kill-server 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nothing listens on: every dial is refused, and the client
# logs "不能能连到服务器：127.0.0.1:PORT 原因：..." at once.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
device=设备

# The Linux build's line: the reference.
RAZIVIZ_CONTROL_HOST=127.0.0.1 RAZIVIZ_CONTROL_PORT=$port "$linux_cli" --device-id "$device" \
  >"$work/linux.out" 2>"$work/linux.err" &
linux_pid=$!
wait_for 20 grep -q 原因 "$work/linux.out" || fail "the Linux build printed no dial failure: $(cat "$work/linux.out")"
kill_own "$linux_pid" TERM
wait "$linux_pid" 2>/dev/null || true
linux_pid=""
expected=$(grep -m1 'connection refused' "$work/linux.out")

# The Windows build in a console. -u: the pane's text is UTF-8 whatever
# this shell's locale.
envs=(RAZIVIZ_CONTROL_HOST=127.0.0.1 RAZIVIZ_CONTROL_PORT="$port" WINEPREFIX="$WINEPREFIX"
      WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}")
[ -z "${LANG:-}" ] || envs+=(LANG="$LANG")
[ -z "${LC_ALL:-}" ] || envs+=(LC_ALL="$LC_ALL")
printf -v command '%q ' env "${envs[@]}" "$here/../../scripts/wine-run.sh" "$exe" --device-id "$device"
tmux_started=1
tmux -u -L "$socket" new-session -d -x 200 -y 20 "exec $command 2>$(printf %q "$work/win.err")"
pane() { tmux -u -L "$socket" capture-pane -p -J 2>/dev/null; }
# The line's end is ASCII, shown as it is whatever the code page: a line
# that came out wrong is seen as soon as it is there.
shown() { pane | grep -q 'connection refused'; }
wait_for 60 shown || fail "the console never showed the dial failure; it shows:
$(pane)"
got=$(pane | grep -m1 'connection refused')

# The program is ours (the pane runs it through exec): SIGINT arrives as the
# console's Ctrl-C, and it ends with status 0.
pid=$(tmux -u -L "$socket" display-message -p '#{pane_pid}')
kill -INT "$pid" 2>/dev/null || true

if [ "$got" != "$expected" ]; then
  echo "expected (Linux build): $expected" >&2
  echo "shown in the console:   $got" >&2
  printf '%s' "$got" | od -c | head -20 >&2
  fail "the console shows another text than the Linux build prints"
fi
# A file gets the UTF-8 bytes, the same as on Linux (after the date).
grep -qF -- "$expected" "$work/win.err" || fail "the diagnostic log in a file lacks the line: $(cat "$work/win.err")"
echo "console shows: $got"
