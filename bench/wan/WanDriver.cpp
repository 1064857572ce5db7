// wan_driver: the remote user of the WAN benchmarks and outage tests. Like
// bench/e2e's driver it talks to e2e_service through some road (our tunnel's
// public port, an OpenSSH forward, the service itself across the emulated
// link), but it dials any IPv4 address, bounds transfers by time, and
// measures what a long or lossy path changes. One "key=value" line per call.
//
//   wan_driver probe --host H --port P
//       waits (bounded) until a request through the road is answered
//   wan_driver bulk --host H --port P --dir up|down --seconds S
//       one connection, S seconds of bulk one way, measured where the bytes
//       arrive (up: the service; down: here); Mbit/s from the first byte
//   wan_driver rtt --host H --port P [--count 200] [--size 64]
//       request/response round trips on one connection: median, p99 (ms)
//   wan_driver connect --host H --port P [--count 20]
//       from connect() to the service's first byte, each on a new
//       connection: median, p99 (ms)
//   wan_driver mixed --host H --port P --dir up|down --seconds S [--size 64]
//       four channels at once: one bulk, three doing round trips while the
//       bulk runs; the round trips' median and p99 (ms), the share of them
//       over twice the median (%), the bulk's rate
//   wan_driver carry --host H --port P --bytes N [--rate-bps R]
//       sends N bytes at R bytes/s on one echo channel and reads them back;
//       SHA-256 of both sides, and the longest wait for echoed bytes
//
// Common: --label TEXT, --deadline-s S (the whole call, default 300).
// "up" is remote user to local service, "down" the other way.

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Fd.h"
#include "e2e/MeteredReceive.h"
#include "e2e/RateMeter.h"
#include "e2e/Request.h"

namespace {

using namespace raziviz;
using namespace raziviz::bench;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kIoTimeout{60000};

struct Args {
  std::string command;
  std::map<std::string, std::string> values;
  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  double num(const std::string& key, double fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::atof(it->second.c_str());
  }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "wan_driver: %s\n", what.c_str());
  std::exit(1);
}

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Target {
  sockaddr_in Addr{};
  std::string Text;
};

Target target(const Args& a) {
  Target t;
  t.Addr.sin_family = AF_INET;
  const std::string host = a.get("host", "127.0.0.1");
  if (::inet_pton(AF_INET, host.c_str(), &t.Addr.sin_addr) != 1) die("--host wants an IPv4 address");
  const double port = a.num("port", 0);
  if (port <= 0 || port > 65535) die("--port is required");
  t.Addr.sin_port = htons(static_cast<std::uint16_t>(port));
  t.Text = host + ":" + a.get("port");
  return t;
}

Result<Fd> dial(const Target& t, milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{ErrnoText("socket")};
  SetTimeouts(fd.get(), timeout);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&t.Addr), sizeof t.Addr) != 0) {
    return Error{ErrnoText(("connect " + t.Text).c_str())};
  }
  SetNoDelay(fd.get());
  return fd;
}

// open dials and makes the request; returns once the service has answered,
// that is once the whole road is up.
Fd open(const Target& t, const Request& req) {
  auto fd = dial(t, kIoTimeout);
  if (!fd) die(fd.error().text);
  auto bytes = req.Encode();
  if (Status s = WriteAll(fd->get(), bytes); !s) die("request: " + s.error().text);
  std::uint8_t ready = 0;
  if (Status s = ReadFull(fd->get(), {&ready, 1}); !s) die("waiting for the service: " + s.error().text);
  if (ready != kReady) die("the service answered something else");
  return std::move(fd.value());
}

std::vector<double> sorted(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v;
}
double pct(const std::vector<double>& s, double p) {
  if (s.empty()) return -1;
  return s[std::min(s.size() - 1, static_cast<std::size_t>(p * static_cast<double>(s.size())))];
}

int probe(const Args& a, Clock::time_point deadline) {
  const Target t = target(a);
  std::string last;
  while (Clock::now() < deadline) {
    if (auto fd = dial(t, std::chrono::seconds(5))) {
      auto bytes = Request{Mode::Idle, 0, 0}.Encode();
      std::uint8_t ready = 0;
      Status s = WriteAll(fd->get(), bytes);
      if (s) s = ReadFull(fd->get(), {&ready, 1});
      if (s && ready == kReady) {
        std::printf("probe label=%s ok\n", a.get("label").c_str());
        return 0;
      }
      last = s ? "bad answer" : s.error().text;
    } else {
      last = fd.error().text;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::fprintf(stderr, "wan_driver: probe of %s failed: %s\n", t.Text.c_str(), last.c_str());
  return 1;
}

// BulkResult is one timed transfer: Mbit/s over the window from the first
// byte that arrived.
struct BulkResult {
  double Mbps = 0;
  double Seconds = 0;
};

BulkResult runBulk(const Target& t, const std::string& dir, milliseconds window, Clock::time_point deadline,
                   const std::atomic<bool>* stop = nullptr) {
  BulkResult r;
  if (dir == "up") {
    // The service meters what arrives and answers one line.
    Fd fd = open(t, Request{Mode::RateIn, 0, static_cast<std::uint64_t>(window.count())});
    std::atomic<bool> done{false};
    std::thread sender([&] {
      std::vector<std::uint8_t> p(64 * 1024, 0x5a);
      while (!done.load() && Clock::now() < deadline && !(stop && stop->load())) {
        ssize_t n = ::send(fd.get(), p.data(), p.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN) return;
      }
    });
    const std::string line = ReceiveLine(fd.get());
    done.store(true);
    (void)::shutdown(fd.get(), SHUT_RDWR);  // wakes the sender
    sender.join();
    double rate = 0, burst = 0, windowS = 0;
    if (std::sscanf(line.c_str(), "rate=%lf burst=%lf window_s=%lf", &rate, &burst, &windowS) < 2) {
      die("no rate from the service: '" + line + "'");
    }
    r.Mbps = rate * 8 / 1e6;
    r.Seconds = windowS;
  } else if (dir == "down") {
    Fd fd = open(t, Request{Mode::RateOut, 0, static_cast<std::uint64_t>((window + milliseconds(10000)).count())});
    RateMeter meter(milliseconds(0), window);
    if (Status st = MeterReceive(fd.get(), meter, deadline, 256 * 1024); !st) die(st.error().text);
    r.Mbps = meter.Rate() * 8 / 1e6;
    r.Seconds = meter.WindowSeconds();
  } else {
    die("--dir must be up or down");
  }
  return r;
}

int bulk(const Args& a, Clock::time_point deadline) {
  const Target t = target(a);
  const auto window = milliseconds(static_cast<long long>(a.num("seconds", 10) * 1000));
  const BulkResult r = runBulk(t, a.get("dir"), window, deadline);
  std::printf("bulk label=%s dir=%s seconds=%.3f mbps=%.2f\n", a.get("label").c_str(), a.get("dir").c_str(), r.Seconds,
              r.Mbps);
  return 0;
}

// roundTrips runs request/response exchanges of `size` bytes on one echo
// connection until `count` are done or `stop` is set; milliseconds each.
std::vector<double> roundTrips(const Target& t, std::size_t size, std::size_t count, std::size_t warmup,
                               Clock::time_point deadline, const std::atomic<bool>* stop) {
  Fd fd = open(t, Request{Mode::Echo, 0, 0});
  std::vector<std::uint8_t> out(size, 'r');
  std::vector<std::uint8_t> in(size);
  std::vector<double> ms;
  for (std::size_t i = 0; i < warmup + count; ++i) {
    if (Clock::now() >= deadline) die("deadline passed after " + std::to_string(ms.size()) + " round trips");
    if (stop && stop->load()) break;
    out[0] = static_cast<std::uint8_t>(i);
    const auto t0 = Clock::now();
    if (Status s = WriteAll(fd.get(), out); !s) die(s.error().text);
    if (Status s = ReadFull(fd.get(), in); !s) die(s.error().text);
    const auto t1 = Clock::now();
    if (in != out) die("echo differs");
    if (i >= warmup) ms.push_back(msBetween(t0, t1));
  }
  return ms;
}

int rtt(const Args& a, Clock::time_point deadline) {
  const Target t = target(a);
  const auto s = sorted(roundTrips(t, static_cast<std::size_t>(a.num("size", 64)),
                                   static_cast<std::size_t>(a.num("count", 200)), 5, deadline, nullptr));
  std::printf("rtt label=%s count=%zu median_ms=%.2f p99_ms=%.2f\n", a.get("label").c_str(), s.size(), pct(s, 0.5),
              pct(s, 0.99));
  return 0;
}

int connectTime(const Args& a, Clock::time_point deadline) {
  const Target t = target(a);
  const auto count = static_cast<std::size_t>(a.num("count", 20));
  std::vector<double> ms;
  for (std::size_t i = 0; i < count && Clock::now() < deadline; ++i) {
    const auto t0 = Clock::now();
    Fd fd = open(t, Request{Mode::Idle, 0, 0});
    ms.push_back(msBetween(t0, Clock::now()));
  }
  const auto s = sorted(ms);
  std::printf("connect label=%s count=%zu median_ms=%.2f p99_ms=%.2f\n", a.get("label").c_str(), s.size(), pct(s, 0.5),
              pct(s, 0.99));
  return 0;
}

int mixed(const Args& a, Clock::time_point deadline) {
  const Target t = target(a);
  const auto window = milliseconds(static_cast<long long>(a.num("seconds", 10) * 1000));
  const auto size = static_cast<std::size_t>(a.num("size", 64));
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<double> all;  // guarded by mutex
  std::vector<std::thread> users;
  for (int i = 0; i < 3; ++i) {
    users.emplace_back([&] {
      auto ms = roundTrips(t, size, static_cast<std::size_t>(-1) / 2, 0, deadline, &stop);
      std::lock_guard lock(mutex);
      all.insert(all.end(), ms.begin(), ms.end());
    });
  }
  const BulkResult r = runBulk(t, a.get("dir"), window, deadline);
  stop.store(true);
  for (auto& u : users) u.join();
  const auto s = sorted(all);
  // The share of round trips that took over twice the median: those that
  // met a lost packet or a full queue (the p99 is below twice the median
  // exactly when this share is under 1 %).
  const double median = pct(s, 0.5);
  const auto over = static_cast<double>(std::count_if(s.begin(), s.end(), [&](double v) { return v > 2 * median; }));
  std::printf("mixed label=%s dir=%s bulk_mbps=%.2f rtt_count=%zu median_ms=%.2f p99_ms=%.2f over2x_pct=%.2f\n",
              a.get("label").c_str(), a.get("dir").c_str(), r.Mbps, s.size(), median, pct(s, 0.99),
              s.empty() ? 0.0 : 100 * over / static_cast<double>(s.size()));
  return 0;
}

// Sha256 is an incremental digest, hex on Finish.
class Sha256 {
 public:
  Sha256() {
    if (gnutls_hash_init(&h_, GNUTLS_DIG_SHA256) < 0) die("gnutls_hash_init");
  }
  ~Sha256() {
    if (h_) gnutls_hash_deinit(h_, nullptr);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const std::uint8_t* p, std::size_t n) { (void)gnutls_hash(h_, p, n); }
  std::string Finish() {
    unsigned char out[32];
    gnutls_hash_deinit(h_, out);
    h_ = nullptr;
    std::string hex;
    char b[3];
    for (unsigned char c : out) {
      std::snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    return hex;
  }

 private:
  gnutls_hash_hd_t h_ = nullptr;
};

int carry(const Args& a, Clock::time_point deadline) {
  const Target t = target(a);
  const auto bytes = static_cast<std::uint64_t>(a.num("bytes", 1e6));
  const double rate = a.num("rate-bps", 100000);
  Fd fd = open(t, Request{Mode::Echo, 0, 0});
  std::string sentSha;
  std::thread sender([&] {
    Sha256 sha;
    std::uint64_t x = 0x9e3779b97f4a7c15ULL;
    std::vector<std::uint8_t> chunk(1024);
    const auto t0 = Clock::now();
    for (std::uint64_t sent = 0; sent < bytes;) {
      // Paced: byte k leaves no earlier than k / rate after the start.
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(sent) / rate));
      if (due > Clock::now()) std::this_thread::sleep_until(due);
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        chunk[i] = static_cast<std::uint8_t>(x);
      }
      sha.Add(chunk.data(), n);
      if (!WriteAll(fd.get(), {chunk.data(), n})) break;
      sent += n;
    }
    sentSha = sha.Finish();
  });
  Sha256 sha;
  std::vector<std::uint8_t> buf(64 * 1024);
  std::uint64_t got = 0;
  double longestGapMs = 0;
  auto last = Clock::now();
  std::string failure;
  while (got < bytes) {
    if (Clock::now() >= deadline) {
      failure = "deadline";
      break;
    }
    ssize_t n =
        ::recv(fd.get(), buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - got)), 0);
    if (n == 0) {
      failure = "end of stream";
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = ErrnoText("recv");
      break;
    }
    const auto now = Clock::now();
    longestGapMs = std::max(longestGapMs, msBetween(last, now));
    last = now;
    sha.Add(buf.data(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  (void)::shutdown(fd.get(), SHUT_RDWR);
  sender.join();
  const std::string gotSha = sha.Finish();
  std::printf(
      "carry label=%s bytes=%llu received=%llu sent_sha256=%s received_sha256=%s match=%d longest_gap_ms=%.0f%s%s\n",
      a.get("label").c_str(), static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(got),
      sentSha.c_str(), gotSha.c_str(), got == bytes && sentSha == gotSha ? 1 : 0, longestGapMs,
      failure.empty() ? "" : " failure=", failure.c_str());
  return got == bytes && sentSha == gotSha ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: wan_driver probe|bulk|rtt|connect|mixed|carry --host H --port P ... (see the source)");
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) die("bad argument " + key);
    a.values[key.substr(2)] = argv[++i];
  }
  const auto deadline = Clock::now() + std::chrono::seconds(static_cast<long long>(a.num("deadline-s", 300)));
  if (a.command == "probe") return probe(a, deadline);
  if (a.command == "bulk") return bulk(a, deadline);
  if (a.command == "rtt") return rtt(a, deadline);
  if (a.command == "connect") return connectTime(a, deadline);
  if (a.command == "mixed") return mixed(a, deadline);
  if (a.command == "carry") return carry(a, deadline);
  die("unknown command " + a.command);
}
