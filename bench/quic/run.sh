#!/usr/bin/env bash
# Bulk transfer over loopback, server to client on one stream: our QUIC
# layer (bench_quic) against the ngtcp2 example pair gtlsserver/gtlsclient
# (HTTP/3 file download over the same ngtcp2 + GnuTLS stack), in one run.
# Prints each side's median rate (MB/s = 10^6 bytes/s), their ratio, and
# CPU seconds per GB (both ends) for each.
#
# Usage: bench/quic/run.sh            (RUNS=5 MB=300 BUILD_DIR=build-quic)
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${BUILD_DIR:-build-quic}
RUNS=${RUNS:-5}
MB=${MB:-300}
BYTES=$((MB * 1000000))

for tool in gtlsserver gtlsclient certtool python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done
# A build directory of its own (optimised, with symbols for perf; no window
# front end, no tests), configured with those options every time.
source scripts/lib.sh
configure_build "$BUILD" "${BENCH_BUILD_OPTIONS[@]}"
cmake --build "$BUILD" --target bench_quic -j2 >/dev/null

TMP=$(mktemp -d)
SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

# A throwaway certificate for the example server, and the file it serves.
certtool --generate-privkey --key-type=ecdsa --outfile "$TMP/key.pem" >/dev/null 2>&1
cat > "$TMP/cert.tmpl" <<TMPL
cn = localhost
dns_name = localhost
ip_address = 127.0.0.1
expiration_days = 2
tls_www_server
signing_key
TMPL
certtool --generate-self-signed --load-privkey "$TMP/key.pem" --template "$TMP/cert.tmpl" \
  --outfile "$TMP/cert.pem" >/dev/null 2>&1
mkdir -p "$TMP/htdocs"
head -c "$BYTES" /dev/zero > "$TMP/htdocs/blob"
mkdir -p "$TMP/dl"

PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
gtlsserver -q -d "$TMP/htdocs" 127.0.0.1 "$PORT" "$TMP/key.pem" "$TMP/cert.pem" >/dev/null 2>&1 &
SERVER_PID=$!

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# Runs alternate (example, ours, example, ...) so that load from other work
# on the machine falls on both alike.
python3 - "$PORT" "$SERVER_PID" "$RUNS" "$BYTES" "$TMP" "$BUILD/bench/quic/bench_quic" <<'PY'
import os, re, statistics, subprocess, sys, time
port, server_pid, runs, nbytes, tmp, ours = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                            int(sys.argv[4]), sys.argv[5], sys.argv[6])
tick = os.sysconf("SC_CLK_TCK")

def server_cpu():
    with open(f"/proc/{server_pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick

# The example server needs a moment to bind: a first small request proves it is up.
for _ in range(50):
    r = subprocess.run(["gtlsclient", "-q", "--exit-on-all-streams-close", "127.0.0.1", port,
                        f"https://127.0.0.1:{port}/"], capture_output=True)
    if r.returncode == 0:
        break
    time.sleep(0.1)

# One download into a file proves the whole body arrives; the timed runs
# then discard it, as bench_quic does.
r = subprocess.run(["gtlsclient", "-q", "--exit-on-all-streams-close", f"--download={tmp}/dl",
                    "127.0.0.1", port, f"https://127.0.0.1:{port}/blob"], capture_output=True)
path = f"{tmp}/dl/blob"
got = os.path.getsize(path) if os.path.exists(path) else 0
if r.returncode != 0 or got != nbytes:
    sys.exit(f"example client failed (exit {r.returncode}, {got} bytes): {r.stderr.decode()[-300:]}")
os.remove(path)

def example_run():
    s0, c0, t0 = server_cpu(), os.times(), time.monotonic()
    r = subprocess.run(["gtlsclient", "-q", "--exit-on-all-streams-close",
                        "127.0.0.1", port, f"https://127.0.0.1:{port}/blob"], capture_output=True)
    t1, c1, s1 = time.monotonic(), os.times(), server_cpu()
    if r.returncode != 0:
        sys.exit(f"example client failed (exit {r.returncode}): {r.stderr.decode()[-300:]}")
    cpu = (c1.children_user - c0.children_user) + (c1.children_system - c0.children_system) + (s1 - s0)
    return nbytes / (t1 - t0) / 1e6, cpu

def ours_run():
    r = subprocess.run([ours, "--bytes", str(nbytes), "--runs", "1"], capture_output=True, text=True)
    m = re.search(r"mbps=([0-9.]+) cpu=([0-9.]+)", r.stdout)
    if r.returncode != 0 or not m:
        sys.exit(f"bench_quic failed (exit {r.returncode}): {r.stderr[-300:]}")
    return float(m.group(1)), float(m.group(2))

res = {"example": [], "ours": []}
for i in range(1, runs + 1):
    for name, fn in (("example", example_run), ("ours", ours_run)):
        rate, cpu = fn()
        res[name].append((rate, cpu))
        print(f"{name:8} run={i} mbps={rate:7.1f} cpu_s={cpu:.2f}", flush=True)
gb = nbytes / 1e9
med = {k: (statistics.median(r for r, _ in v), statistics.median(c for _, c in v)) for k, v in res.items()}
for k in ("example", "ours"):
    print(f"{k:8} median: {med[k][0]:7.1f} MB/s   {med[k][1] / gb:.2f} CPU s/GB (both ends)")
ratio = med['ours'][0] / med['example'][0]
print(f"ratio ours/example: {ratio:.2f}")
print(f"  [{'met' if ratio >= 1.0 else 'MISSED'}] QUIC layer at or above the example pair (ratio {ratio:.2f}; goal 1.25)")
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
