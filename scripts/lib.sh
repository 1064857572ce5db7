# Shell helpers shared by the project's scripts (sourced, not run).

# missing PKG...: prints the Debian packages of the list that are not
# installed, space-separated (nothing when all are).
missing() {
  local out=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || out+=("$p")
  done
  echo "${out[@]:-}"
}

# kill_own PID [SIGNAL]: signals PID (TERM by default) only while it is
# still a process this shell started (its parent is this shell, $$). A child
# that has ended and been reaped leaves its PID free for the system to give
# to anyone's new process, which a plain kill of a remembered PID would hit.
kill_own() {
  local ppid
  # A PID that has gone fails ps: nothing to signal (and no exit under
  # set -e and pipefail).
  ppid=$(ps -o ppid= -p "$1" 2>/dev/null | tr -d ' ') || return 0
  [ "$ppid" = "$$" ] || return 0
  kill "-${2:-TERM}" "$1" 2>/dev/null || true
}

# wait_for SECONDS CMD...: polls CMD every 0.1 s until it succeeds; after
# SECONDS it says what it waited for (prefixed by $LOG_NAME) and fails.
wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "${LOG_NAME:-$(basename "$0")}: timed out after ${limit}s waiting for: $*" >&2
  return 1
}

# configure_build DIR -DOPTION=VALUE...: configures the build directory DIR
# (Ninja, optimised with symbols, ccache when installed) with the given
# options stated explicitly, so that a directory configured earlier with
# other options (by another script, or by hand) is set to these instead of
# being reused as it was. Options not given keep their cached values.
configure_build() {
  local dir=$1
  shift
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
}

# The options of the test command's Linux build (build/ by default): the
# window front end, the tests, the benchmarks' programs (the WAN outage
# tests run them), no sanitizer.
TEST_BUILD_OPTIONS=(-DRAZIVIZ_BUILD_UI=ON -DRAZIVIZ_BUILD_TESTS=ON -DRAZIVIZ_BUILD_BENCH=ON -DRAZIVIZ_SANITIZE=)

# The benchmarks' build directory, shared by every bench script but the
# QUIC layer's (build-quic): no window, no tests, no sanitizer.
BENCH_BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}
BENCH_BUILD_OPTIONS=(-DRAZIVIZ_BUILD_UI=OFF -DRAZIVIZ_BUILD_TESTS=OFF -DRAZIVIZ_BUILD_BENCH=ON -DRAZIVIZ_SANITIZE=)

# sshd_setup DIR ADDRESS PORT PIDFILE: a throwaway sshd's keys and
# configuration in DIR for the benchmarks' OpenSSH comparisons: it listens
# on ADDRESS:PORT, lets in only DIR/user_key (root, no password, no PAM)
# and allows forwarding. The caller starts
#   /usr/sbin/sshd -D -e -f DIR/sshd_config
# and connects with -i DIR/user_key.
sshd_setup() {
  local dir=$1 address=$2 port=$3 pidfile=$4
  mkdir -p "$dir"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/user_key"
  cp "$dir/user_key.pub" "$dir/authorized_keys"
  cat >"$dir/sshd_config" <<CONF
ListenAddress $address
Port $port
HostKey $dir/host_key
PidFile $pidfile
AuthorizedKeysFile $dir/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding yes
LogLevel ERROR
CONF
  # sshd insists on its privilege-separation directory.
  [ -d /run/sshd ] || mkdir -p -m 0755 /run/sshd
}

# run_google_bench TARGET PATH [BUILD]: builds the Google Benchmark program
# TARGET in BUILD (default: the benchmarks' own directory, configured with
# their options; a given directory is configured only when it is new) and
# runs BUILD/PATH with five repetitions, aggregates only.
run_google_bench() {
  local target=$1 path=$2 build=${3:-$BENCH_BUILD_DIR}
  if [ -z "${3:-}" ] || [ ! -f "$build/CMakeCache.txt" ]; then
    configure_build "$build" "${BENCH_BUILD_OPTIONS[@]}"
  fi
  cmake --build "$build" --target "$target" -j2
  "$build/$path" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true --benchmark_color=false
}

# free_port: a TCP port on 127.0.0.1 nobody listens on now; port_free PORT:
# whether PORT is such a port; listening PORT: whether something accepts on
# 127.0.0.1:PORT.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port_free() {
  python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
