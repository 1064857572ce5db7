#!/usr/bin/env python3
"""The soak run's conductor; run.sh sets it up and calls it.

Runs raziviz-server and raziviz-cli on loopback for the given minutes, with
channel churn across a TCP and a UDP route, bulk transfers now and then, the
route list changed every minute, the tunnel connections dropped by the server
every 3 minutes, the control connection every 7, and the server restarted
once. Samples the client's RSS, threads and descriptors every 10 s and ends
with the soak line.

Failures within a grace period after a tunnel drop or the restart are counted
apart, as cut by the plan ("cut="); everything else that fails is "failed".
"""

import argparse
import json
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

GRACE_S = 30          # a dropped tunnel is redialled within 10 s; margin for the rest
WARMUP_S = 120        # start figures are taken after this
SAMPLE_S = 10
IO_TIMEOUT_S = 10
UDP_IDLE_S = 3        # the server ends a silent UDP channel after this


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Echo:
    """Local TCP and UDP echo services: what the routes lead to."""

    def __init__(self):
        self.tcp = socket.socket()
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(512)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()
        threading.Thread(target=self._udp, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    @staticmethod
    def _serve(c):
        c.settimeout(120)
        try:
            while True:
                b = c.recv(65536)
                if not b:
                    break
                c.sendall(b)
        except OSError:
            pass
        finally:
            c.close()

    def _udp(self):
        while not self.stopping:
            try:
                b, peer = self.udp.recvfrom(65536)
                self.udp.sendto(b, peer)
            except OSError:
                return


class Plan:
    """Times of the planned disruptions, for telling cut channels from failed ones."""

    def __init__(self):
        self.lock = threading.Lock()
        self.disruptions = []

    def mark(self):
        with self.lock:
            self.disruptions.append(time.monotonic())

    def planned(self, started, ended):
        with self.lock:
            return any(d - IO_TIMEOUT_S <= ended and started <= d + GRACE_S for d in self.disruptions)


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.channels = 0
        self.failed = 0
        self.cut = 0
        self.bulk = 0
        self.bulk_failed = 0
        self.reasons = {}

    def add(self, ok, planned, reason=""):
        with self.lock:
            self.channels += 1
            if ok:
                return
            if planned:
                self.cut += 1
            else:
                self.failed += 1
                self.reasons[reason] = self.reasons.get(reason, 0) + 1


def tcp_channel(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT_S) as s:
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            b = s.recv(65536)
            if not b:
                raise OSError("closed after %d of %d bytes" % (len(got), len(payload)))
            got += b
        if got != payload:
            raise OSError("echo differs")


def udp_channel(port, payload):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(IO_TIMEOUT_S)
        s.connect(("127.0.0.1", port))
        s.send(payload)
        if s.recv(65536) != payload:
            raise OSError("echo differs")


class World:
    def __init__(self, args):
        self.args = args
        self.dir = args.dir
        self.echo = Echo()
        self.control_port = free_port()
        self.tunnel_port = free_port(socket.SOCK_DGRAM)
        self.pub_tcp = free_port()
        self.pub_udp = free_port(socket.SOCK_DGRAM)
        self.pub_extra = free_port()
        self.server = None
        self.cli = None
        self.extra = False
        self.write_config()

    def route(self, key, kind, port):
        return {"serverIp": "", "serverPort": 0, "localIp": "127.0.0.1", "localPort": port,
                "configKey": key, "connectType": kind, "md5": "", "inLimit": 0, "outLimit": 0}

    def write_config(self):
        routes = [self.route("soak-tcp", "TCP", self.echo.tcp.getsockname()[1]),
                  self.route("soak-udp", "UDP", self.echo.udp.getsockname()[1])]
        public = {"soak-tcp": "127.0.0.1:%d" % self.pub_tcp, "soak-udp": "127.0.0.1:%d" % self.pub_udp}
        if self.extra:
            routes.append(self.route("soak-extra", "TCP", self.echo.tcp.getsockname()[1]))
            public["soak-extra"] = "127.0.0.1:%d" % self.pub_extra
        config = {
            "control": {"listen": "127.0.0.1:%d" % self.control_port},
            "tunnel": {"listen": "127.0.0.1:%d" % self.tunnel_port, "cert": "cert.pem", "key": "key.pem",
                       "udpIdleSeconds": UDP_IDLE_S},
            "devices": {"soak": {"routes": routes, "public": public}},
        }
        tmp = os.path.join(self.dir, "server.json.tmp")
        with open(tmp, "w") as f:
            json.dump(config, f)
        os.replace(tmp, os.path.join(self.dir, "server.json"))

    def start_server(self, n):
        self.server = subprocess.Popen(
            [self.args.server, "--config", os.path.join(self.dir, "server.json")],
            stdin=subprocess.PIPE, stdout=open(os.path.join(self.dir, "server%d.out" % n), "w"),
            stderr=subprocess.STDOUT, text=True)
        STARTED.append(self.server)

    def stop_server(self):
        self.server.send_signal(signal.SIGTERM)
        try:
            self.server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()

    def command(self, line):
        try:
            self.server.stdin.write(line + "\n")
            self.server.stdin.flush()
        except OSError:
            pass

    def start_cli(self):
        env = dict(os.environ, SSL_CERT_FILE=os.path.join(self.dir, "cert.pem"),
                   RAZIVIZ_CONTROL_HOST="127.0.0.1", RAZIVIZ_CONTROL_PORT=str(self.control_port))
        self.cli = subprocess.Popen([self.args.cli, "--device-id", "soak"], env=env,
                                    stdout=open(os.path.join(self.dir, "cli.out"), "w"),
                                    stderr=open(os.path.join(self.dir, "cli.err"), "w"))
        STARTED.append(self.cli)

    def sample(self):
        pid = self.cli.pid
        rss = threads = None
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) / 1024.0
                elif line.startswith("Threads:"):
                    threads = int(line.split()[1])
        fds = len(os.listdir("/proc/%d/fd" % pid))
        return rss, threads, fds

    def fd_kinds(self):
        """The client's descriptors by kind ("socket", "anon_inode:[eventfd]", ...)."""
        kinds = {}
        fd_dir = "/proc/%d/fd" % self.cli.pid
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            kind = target.split(":[")[0] if target.startswith(("socket:", "pipe:")) else target
            kinds[kind] = kinds.get(kind, 0) + 1
        return " ".join("%s=%d" % kv for kv in sorted(kinds.items()))


def wait_up(port, deadline_s):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            tcp_channel(port, b"probe")
            return True
        except OSError:
            time.sleep(0.2)
    return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server", required=True)
    p.add_argument("--cli", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--minutes", type=float, required=True)
    p.add_argument("--rate", type=float, default=50.0, help="channels per second, both routes together")
    args = p.parse_args()

    w = World(args)
    plan = Plan()
    counts = Counts()
    w.start_server(1)
    w.start_cli()
    if not wait_up(w.pub_tcp, 60):
        print("soak: the TCP route never came up; see %s" % args.dir, file=sys.stderr)
        return 1
    # The idle client, before any load: once the probe's channel has ended
    # (two samples a second apart agree; at most 10 s).
    idle_before = w.sample()
    settle_end = time.monotonic() + 10
    while time.monotonic() < settle_end:
        time.sleep(1)
        again = w.sample()
        if again[1:] == idle_before[1:]:
            break
        idle_before = again
    idle_kinds = w.fd_kinds()

    t0 = time.monotonic()
    end = t0 + args.minutes * 60
    stop = threading.Event()

    def churn(worker, workers):
        # Each worker opens its share of the channels on a fixed schedule,
        # TCP and UDP in turn; a slow channel delays only its own worker.
        interval = workers / args.rate
        next_at = time.monotonic() + worker * interval / workers
        i = worker
        while not stop.is_set() and time.monotonic() < end:
            now = time.monotonic()
            if now < next_at:
                time.sleep(min(next_at - now, 0.5))
                continue
            next_at += interval
            payload = os.urandom(random.randint(16, 2048))
            started = time.monotonic()
            try:
                if i % 2 == 0:
                    tcp_channel(w.pub_tcp, payload)
                else:
                    udp_channel(w.pub_udp, payload)
                counts.add(True, False)
            except OSError as e:
                counts.add(False, plan.planned(started, time.monotonic()),
                           ("tcp: " if i % 2 == 0 else "udp: ") + type(e).__name__)
            i += workers

    def bulk():
        # Every 2 minutes 8 MB up and back through the TCP route.
        while not stop.wait(120):
            if time.monotonic() >= end:
                return
            started = time.monotonic()
            data = os.urandom(1 << 20)
            reason = "bulk"
            try:
                with socket.create_connection(("127.0.0.1", w.pub_tcp), timeout=120) as s:
                    def send():
                        try:
                            for _ in range(8):
                                s.sendall(data)
                        except OSError:
                            pass
                    sender = threading.Thread(target=send)
                    sender.start()
                    got = 0
                    while got < 8 << 20:
                        b = s.recv(1 << 20)
                        if not b:
                            break
                        got += len(b)
                    sender.join()
                    ok = got == 8 << 20
                    if not ok:
                        reason = "bulk: ended after %d bytes" % got
            except OSError as e:
                ok = False
                reason = "bulk: " + type(e).__name__
            with counts.lock:
                counts.bulk += 1
            counts.add(ok, plan.planned(started, time.monotonic()), reason)

    # Daemon threads: should the conductor fail, the process ends with it
    # instead of churning on against programs already stopped.
    workers = [threading.Thread(target=churn, args=(k, 8), daemon=True) for k in range(8)]
    for t in workers:
        t.start()
    bulker = threading.Thread(target=bulk, daemon=True)
    bulker.start()

    samples = []
    start_sample = None
    restarted = False
    restart_at = t0 + max(WARMUP_S + 30, args.minutes * 60 * 0.6)
    last = {"route": t0, "drop": t0, "close": t0}
    next_sample = t0
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_sample:
            next_sample += SAMPLE_S
            s = w.sample()
            samples.append((now - t0, s))
            print("sample t=%.0fs rss_mb=%.1f threads=%d fds=%d channels=%d failed=%d cut=%d" %
                  ((now - t0,) + s + (counts.channels, counts.failed, counts.cut)), flush=True)
            if start_sample is None and now - t0 >= WARMUP_S:
                start_sample = s
        if now - last["route"] >= 60:
            last["route"] = now
            w.extra = not w.extra
            w.write_config()
        if now - last["drop"] >= 180:
            last["drop"] = now
            plan.mark()
            w.command("drop soak-tcp")
            w.command("drop soak-udp")
        if now - last["close"] >= 420:
            last["close"] = now
            w.command("close soak")
        if not restarted and now >= restart_at:
            restarted = True
            plan.mark()
            w.stop_server()
            w.start_server(2)
            plan.mark()
        time.sleep(0.2)

    # End figures: under the same load as the start figures, at its end.
    end_sample = w.sample()
    samples.append((time.monotonic() - t0, end_sample))
    if start_sample is None:
        start_sample = samples[0][1]
    rss_max = max(s[0] for t, s in samples if t >= min(WARMUP_S, samples[-1][0]))
    stop.set()
    for t in workers:
        t.join()
    bulker.join()
    # Without load every channel ends (UDP ones after their idle time) and
    # the client is back to what it had before the first channel, given the
    # route list it had then: the list changes every minute, and a third
    # tunnel has threads and descriptors of its own. So the idle client is
    # sampled with the list the load ended with, and then, if that was not
    # the first list, again with the first one.

    def settle():
        settle_end = time.monotonic() + UDP_IDLE_S + 30
        idle = w.sample()
        while time.monotonic() < settle_end and (idle[1] > idle_before[1] or idle[2] > idle_before[2]):
            time.sleep(1)
            idle = w.sample()
        return idle

    print("idle before the load (2 routes): threads=%d fds=%d; descriptors: %s" %
          (idle_before[1], idle_before[2], idle_kinds))
    idle = settle()
    routes = 3 if w.extra else 2
    print("idle after it (%d routes): threads=%d fds=%d rss_mb=%.1f; descriptors: %s" %
          (routes, idle[1], idle[2], idle[0], w.fd_kinds()))
    if w.extra:
        w.extra = False
        w.write_config()
        idle = settle()
        print("idle after it (2 routes again): threads=%d fds=%d rss_mb=%.1f; descriptors: %s" %
              (idle[1], idle[2], idle[0], w.fd_kinds()))

    w.cli.send_signal(signal.SIGTERM)
    try:
        cli_status = w.cli.wait(timeout=60)
    except subprocess.TimeoutExpired:
        w.cli.kill()
        cli_status = "killed after 60 s"
    w.command("quit")
    w.stop_server()

    if counts.reasons:
        print("failures: " + ", ".join("%s x%d" % kv for kv in sorted(counts.reasons.items())))
    print("planned cuts: %d channels (tunnel drops every 3 min, the restart)" % counts.cut)
    print("bulk transfers: %d" % counts.bulk)
    print("client exit on SIGTERM: %s" % cli_status)
    print("load: loadavg %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    print("soak minutes=%g channels=%d failed=%d rss_start_mb=%.1f rss_end_mb=%.1f rss_max_mb=%.1f "
          "threads_start=%d threads_end=%d fds_start=%d fds_end=%d" %
          (args.minutes, counts.channels, counts.failed, start_sample[0], end_sample[0], rss_max,
           start_sample[1], end_sample[1], start_sample[2], end_sample[2]))
    return 0


def cleanup():
    # Whatever we started and is still there, by its PID.
    for proc in STARTED:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


STARTED = []

if __name__ == "__main__":
    try:
        status = main()
    finally:
        cleanup()
    sys.exit(status)
