// e2e_driver: the remote user of the end-to-end benchmarks. It connects to
// whatever road leads to e2e_service (the service itself, our tunnel
// server's public port, an OpenSSH forward) and measures one thing per call,
// printing one "key=value" line that run.sh gathers.
//
//   e2e_driver probe --port P
//       waits (bounded) until a request through the road is answered
//   e2e_driver bulk --port P --dir up|down --bytes N [--rate BPS] [--cpu NAME=PID]... [--threads-of PID]
//                   [--server-threads-of PID]
//       one connection, N bytes one way; rate, and CPU seconds of each NAME
//       (the process and its live descendants) over the transfer; with
//       --threads-of, that process's busiest threads over the transfer (and
//       with --server-threads-of the same of the road's server: a thread
//       whose CPU seconds come near the transfer's bounds the rate);
//       with --rate, the sender (here up, the service down) writes 16 KiB
//       at a time at that many bytes per second instead of at once
//   e2e_driver rtt --port P [--count 10000] [--size 64] [--warmup 200]
//       request/response round trips: median and 99th percentile
//   e2e_driver rate --port P --dir in|out --limit BPS [--warm-ms 2000] [--window-ms 10000]
//       steady rate through a rate-limited road, measured where the bytes
//       arrive ("in": the service, remote to local; "out": here)
//   e2e_driver frame --id-len 32 --payload 4096
//       size of the tunnel frame that carries one local read of that size
//       (outbound limits count frame bytes, the remote user sees payload)
//   e2e_driver idle --port P --service-port S --pid PID [--steps 1000,10000] [--batch 200]
//       opens idle channels step by step and reads PID's resident memory
//
// Common: --label TEXT (echoed on the output line), --deadline-s S (the
// whole call, default 300). Every socket call is bounded by a time-out.
// "in" and "up" are remote to local; "out" and "down" local to remote.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Protol/Protol.h"
#include "e2e/Census.h"
#include "e2e/Fd.h"
#include "e2e/MeteredReceive.h"
#include "e2e/PacedSend.h"
#include "e2e/ProcStats.h"
#include "e2e/RateMeter.h"
#include "e2e/Request.h"

namespace {

using namespace raziviz;
using namespace raziviz::bench;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kIoTimeout{60000};
constexpr std::size_t kChunk = 256 * 1024;

struct Args {
  std::string command;
  std::map<std::string, std::string> values;
  std::vector<std::pair<std::string, pid_t>> cpu;  // --cpu NAME=PID, in order

  std::string get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  long long num(const std::string& key, long long fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::atoll(it->second.c_str());
  }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "e2e_driver: %s\n", what.c_str());
  std::exit(1);
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// open dials the road and makes the request; returns once the service has
// answered kReady, that is once the whole road is up.
Fd open(std::uint16_t port, const Request& req) {
  auto fd = DialLoopback(port, kIoTimeout);
  if (!fd) die(fd.error().text);
  auto bytes = req.Encode();
  if (Status s = WriteAll(fd->get(), bytes); !s) die("request: " + s.error().text);
  std::uint8_t ready = 0;
  if (Status s = ReadFull(fd->get(), {&ready, 1}); !s) die("waiting for the service: " + s.error().text);
  if (ready != kReady) die("the service answered something else");
  return std::move(fd.value());
}

std::vector<std::uint8_t> pattern() {
  std::vector<std::uint8_t> p(kChunk);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 197 + 3);
  return p;
}

int probe(const Args& a, Clock::time_point deadline) {
  const auto port = static_cast<std::uint16_t>(a.num("port", 0));
  std::string last;
  while (Clock::now() < deadline) {
    if (auto fd = DialLoopback(port, std::chrono::seconds(5))) {
      auto bytes = Request{Mode::Idle, 0, 0}.Encode();
      std::uint8_t ready = 0;
      Status s = WriteAll(fd->get(), bytes);
      if (s) s = ReadFull(fd->get(), {&ready, 1});
      if (s && ready == kReady) {
        std::printf("probe label=%s port=%u ok\n", a.get("label").c_str(), port);
        return 0;
      }
      last = s ? "bad answer" : s.error().text;
    } else {
      last = fd.error().text;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::fprintf(stderr, "e2e_driver: probe of port %u failed: %s\n", port, last.c_str());
  return 1;
}

// topThreads lists the threads of pid that used most CPU between two
// snapshots; "old" threads existed before the connection was made (the
// tunnel's own), "new" ones came with it (the channel's).
std::string topThreads(const std::map<pid_t, double>& before, const std::map<pid_t, double>& t0,
                       const std::map<pid_t, double>& t1) {
  std::vector<std::pair<double, std::string>> used;
  for (const auto& [tid, cpu] : t1) {
    auto at0 = t0.find(tid);
    double d = cpu - (at0 == t0.end() ? 0.0 : at0->second);
    if (d < 0.005) continue;
    used.emplace_back(d, before.count(tid) ? "old" : "new");
  }
  std::sort(used.rbegin(), used.rend());
  std::string out;
  for (std::size_t i = 0; i < used.size() && i < 5; ++i) {
    char item[48];
    std::snprintf(item, sizeof item, "%s%s:%.2f", out.empty() ? "" : ",", used[i].second.c_str(), used[i].first);
    out += item;
  }
  return out.empty() ? "-" : out;
}

int bulk(const Args& a, Clock::time_point deadline) {
  const auto port = static_cast<std::uint16_t>(a.num("port", 0));
  const std::string dir = a.get("dir");
  const auto bytes = static_cast<std::uint64_t>(a.num("bytes", 500000000));
  if (dir != "up" && dir != "down") die("--dir must be up or down");
  const pid_t threadsOf = static_cast<pid_t>(a.num("threads-of", 0));
  const pid_t serverThreadsOf = static_cast<pid_t>(a.num("server-threads-of", 0));

  std::map<pid_t, double> before;
  if (threadsOf > 0) before = ThreadCpuSeconds(threadsOf);
  std::map<pid_t, double> serverBefore;
  if (serverThreadsOf > 0) serverBefore = ThreadCpuSeconds(serverThreadsOf);
  const auto rate = static_cast<std::uint64_t>(a.num("rate", 0));
  const Mode mode = dir == "up" ? Mode::Upload : rate > 0 ? Mode::PacedDownload : Mode::Download;
  Fd fd = open(port, Request{mode, bytes, dir == "down" ? rate : 0});

  std::vector<double> cpu0;
  for (const auto& [name, pid] : a.cpu) cpu0.push_back(TreeCpuSeconds(pid));
  std::map<pid_t, double> threads0;
  Switches switches0;
  if (threadsOf > 0) {
    threads0 = ThreadCpuSeconds(threadsOf);
    switches0 = ContextSwitches(threadsOf);
  }
  std::map<pid_t, double> serverThreads0;
  if (serverThreadsOf > 0) serverThreads0 = ThreadCpuSeconds(serverThreadsOf);
  const auto t0 = Clock::now();
  if (dir == "up") {
    auto p = pattern();
    if (rate > 0) {
      if (Status s = PacedSend(fd.get(), p, bytes, rate, deadline); !s) die("sending: " + s.error().text);
    }
    for (std::uint64_t sent = rate > 0 ? bytes : 0; sent < bytes;) {
      if (Clock::now() >= deadline) die("deadline passed while sending");
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(p.size(), bytes - sent));
      if (Status s = WriteAll(fd.get(), std::span(p).first(n)); !s) die("sending: " + s.error().text);
      sent += n;
    }
    std::uint8_t done[kUploadDone.size()];
    if (Status s = ReadFull(fd.get(), done); !s) die("waiting for the service's count: " + s.error().text);
    if (!std::equal(std::begin(done), std::end(done), kUploadDone.begin())) die("bad upload answer");
  } else {
    std::vector<std::uint8_t> buf(kChunk);
    for (std::uint64_t got = 0; got < bytes;) {
      if (Clock::now() >= deadline) die("deadline passed while receiving");
      ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n == 0) die("the road ended after " + std::to_string(got) + " bytes");
      if (n < 0) {
        if (errno == EINTR) continue;
        die(ErrnoText("recv"));
      }
      got += static_cast<std::uint64_t>(n);
    }
  }
  const double seconds = secondsSince(t0);
  std::string cpuText;
  for (std::size_t i = 0; i < a.cpu.size(); ++i) {
    char item[96];
    std::snprintf(item, sizeof item, " cpu_%s=%.3f", a.cpu[i].first.c_str(), TreeCpuSeconds(a.cpu[i].second) - cpu0[i]);
    cpuText += item;
  }
  std::string threadText;
  if (threadsOf > 0) {
    // Switches per MB show how often the relay's threads hand work to each
    // other and wait: on a busy machine each such wait costs a trip through
    // the scheduler's queue.
    const Switches sw = ContextSwitches(threadsOf);
    char text[96];
    std::snprintf(text, sizeof text, " vcsw_per_mb=%.0f ivcsw_per_mb=%.0f",
                  static_cast<double>(sw.Voluntary - switches0.Voluntary) / (bytes / 1e6),
                  static_cast<double>(sw.Involuntary - switches0.Involuntary) / (bytes / 1e6));
    threadText = " threads=" + topThreads(before, threads0, ThreadCpuSeconds(threadsOf)) + text;
  }
  if (serverThreadsOf > 0) {
    threadText += " server_threads=" + topThreads(serverBefore, serverThreads0, ThreadCpuSeconds(serverThreadsOf));
  }
  std::printf("bulk label=%s dir=%s bytes=%llu seconds=%.3f mbps=%.1f%s%s\n", a.get("label").c_str(), dir.c_str(),
              static_cast<unsigned long long>(bytes), seconds, bytes / seconds / 1e6, cpuText.c_str(),
              threadText.c_str());
  return 0;
}

int rtt(const Args& a, Clock::time_point deadline) {
  const auto port = static_cast<std::uint16_t>(a.num("port", 0));
  const auto count = static_cast<std::size_t>(a.num("count", 10000));
  const auto size = static_cast<std::size_t>(a.num("size", 64));
  const auto warmup = static_cast<std::size_t>(a.num("warmup", 200));
  Fd fd = open(port, Request{Mode::Echo, 0, 0});
  std::vector<std::uint8_t> out(size, 'r');
  std::vector<std::uint8_t> in(size);
  std::vector<double> us;
  us.reserve(count);
  for (std::size_t i = 0; i < warmup + count; ++i) {
    if (Clock::now() >= deadline) die("deadline passed after " + std::to_string(us.size()) + " round trips");
    out[0] = static_cast<std::uint8_t>(i);
    const auto t0 = Clock::now();
    if (Status s = WriteAll(fd.get(), out); !s) die(s.error().text);
    if (Status s = ReadFull(fd.get(), in); !s) die(s.error().text);
    const auto t1 = Clock::now();
    if (in != out) die("echo differs");
    if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  double mean = 0;
  for (double v : us) mean += v;
  mean /= static_cast<double>(us.size());
  auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<std::size_t>(p * us.size()))]; };
  std::printf("rtt label=%s count=%zu size=%zu median_us=%.1f p99_us=%.1f mean_us=%.1f\n", a.get("label").c_str(),
              us.size(), size, pct(0.5), pct(0.99), mean);
  return 0;
}

int rate(const Args& a, Clock::time_point deadline) {
  const auto port = static_cast<std::uint16_t>(a.num("port", 0));
  const std::string dir = a.get("dir");
  const double limit = static_cast<double>(a.num("limit", 0));
  const milliseconds warm(a.num("warm-ms", 2000));
  const milliseconds window(a.num("window-ms", 10000));
  if (limit <= 0) die("--limit is required");
  double measured = 0;
  double burst = 0;
  if (dir == "in") {
    Fd fd = open(port, Request{Mode::RateIn, static_cast<std::uint64_t>(warm.count()),
                               static_cast<std::uint64_t>(window.count())});
    // The sender fills the road until the service has its figure; the
    // road's buffers fill too, which is why the service measures.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      auto p = pattern();
      while (!stop.load() && Clock::now() < deadline) {
        ssize_t n = ::send(fd.get(), p.data(), 64 * 1024, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR && errno != EAGAIN) return;
      }
    });
    const std::string line = ReceiveLine(fd.get());
    stop.store(true);
    // Wakes the sender should it be blocked in send.
    (void)::shutdown(fd.get(), SHUT_RDWR);
    sender.join();
    if (std::sscanf(line.c_str(), "rate=%lf burst=%lf", &measured, &burst) != 2)
      die("no rate from the service: '" + line + "'");
  } else if (dir == "out") {
    const auto sendFor = warm + window + milliseconds(5000);
    Fd fd = open(port, Request{Mode::RateOut, 0, static_cast<std::uint64_t>(sendFor.count())});
    RateMeter meter(warm, window);
    if (Status st = MeterReceive(fd.get(), meter, deadline, 64 * 1024); !st) die(st.error().text);
    measured = meter.Rate();
    burst = meter.Burst();
  } else {
    die("--dir must be in or out");
  }
  std::printf("rate label=%s dir=%s limit=%.0f rate=%.1f dev_pct=%+.2f burst=%.1f burst_dev_pct=%+.2f\n",
              a.get("label").c_str(), dir.c_str(), limit, measured, (measured / limit - 1) * 100, burst,
              (burst / limit - 1) * 100);
  return 0;
}

int frame(const Args& a) {
  rzv::PlixMessage data;
  data.set_type(rzv::PlixMessage::DATA);
  data.mutable_metadata()->set_channelid(std::string(static_cast<std::size_t>(a.num("id-len", 32)), 'f'));
  data.set_data(std::string(static_cast<std::size_t>(a.num("payload", 4096)), 'x'));
  std::printf("frame id_len=%lld payload=%lld frame_bytes=%zu\n", a.num("id-len", 32), a.num("payload", 4096),
              protol::Encode(data).size());
  return 0;
}

int idle(const Args& a, Clock::time_point deadline) {
  const auto port = static_cast<std::uint16_t>(a.num("port", 0));
  const auto servicePort = static_cast<std::uint16_t>(a.num("service-port", 0));
  const pid_t pid = static_cast<pid_t>(a.num("pid", 0));
  const auto batch = static_cast<std::size_t>(a.num("batch", 200));
  const std::vector<std::size_t> steps = ParseCounts(a.get("steps", "1000,10000"));
  if (pid <= 0 || servicePort == 0) die("--pid and --service-port are required");

  auto base = ServiceOpen(servicePort);
  if (!base) die("census: " + base.error().text);
  const Memory m0 = SettledMemory(pid, milliseconds(10000));
  const std::int64_t stack0 = StackRssKiB(pid);
  const std::int64_t kstack0 = KernelStackKiB();
  std::printf("idle label=%s channels=0 rss_kib=%lld threads=%lld stack_rss_kib=%lld\n", a.get("label").c_str(),
              static_cast<long long>(m0.RssKiB), static_cast<long long>(m0.Threads), static_cast<long long>(stack0));
  std::fflush(stdout);

  std::vector<Fd> ready;    // answered: a channel through the road
  std::vector<Fd> waiting;  // request sent, no answer yet
  std::size_t failed = 0;
  auto request = Request{Mode::Idle, 0, 0}.Encode();
  for (std::size_t target : steps) {
    while (ready.size() + failed < target && Clock::now() < deadline) {
      while (waiting.size() < batch && ready.size() + waiting.size() + failed < target) {
        auto fd = DialLoopback(port, kIoTimeout);
        if (!fd || !WriteAll(fd->get(), request)) {
          ++failed;
          continue;
        }
        waiting.push_back(std::move(fd.value()));
      }
      std::vector<pollfd> fds;
      for (const auto& f : waiting) fds.push_back({f.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) die(ErrnoText("poll"));
      std::vector<Fd> still;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (fds[i].revents == 0) {
          still.push_back(std::move(waiting[i]));
          continue;
        }
        std::uint8_t b = 0;
        if (::recv(waiting[i].get(), &b, 1, MSG_DONTWAIT) == 1 && b == kReady) {
          ready.push_back(std::move(waiting[i]));
        } else {
          ++failed;
        }
      }
      waiting = std::move(still);
    }
    const std::uint64_t open = WaitServiceOpen(servicePort, *base + ready.size(), deadline);
    const Memory m = SettledMemory(pid, milliseconds(15000));
    const double n = ready.empty() ? 1.0 : static_cast<double>(ready.size());
    std::printf(
        "idle label=%s channels=%zu failed=%zu unanswered=%zu service_open=%llu rss_kib=%lld threads=%lld "
        "per_channel_kib=%.1f stack_per_channel_kib=%.1f kstack_per_channel_kib=%.1f\n",
        a.get("label").c_str(), ready.size(), failed, waiting.size(), static_cast<unsigned long long>(open - *base),
        static_cast<long long>(m.RssKiB), static_cast<long long>(m.Threads),
        static_cast<double>(m.RssKiB - m0.RssKiB) / n, static_cast<double>(StackRssKiB(pid) - stack0) / n,
        static_cast<double>(KernelStackKiB() - kstack0) / n);
    std::fflush(stdout);
  }
  // Closing every remote end ends the channels; wait (bounded) until the
  // service has seen them go, so whatever is measured next starts clean.
  ready.clear();
  waiting.clear();
  const auto settleBy = std::min(deadline, Clock::now() + std::chrono::seconds(60));
  for (;;) {
    auto n = ServiceOpen(servicePort);
    if (!n || *n <= *base || Clock::now() >= settleBy) break;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: e2e_driver probe|bulk|rtt|rate|idle --port P ... (see the source)");
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) die("bad argument " + key);
    key = key.substr(2);
    std::string value = argv[++i];
    if (key == "cpu") {
      auto eq = value.find('=');
      if (eq == std::string::npos) die("--cpu wants NAME=PID");
      a.cpu.emplace_back(value.substr(0, eq), static_cast<pid_t>(std::atol(value.c_str() + eq + 1)));
    } else {
      a.values[key] = value;
    }
  }
  if (a.command == "frame") return frame(a);
  if (a.num("port", 0) <= 0 || a.num("port", 0) > 65535) die("--port is required");
  const auto deadline = Clock::now() + std::chrono::seconds(a.num("deadline-s", 300));
  int status = 1;
  if (a.command == "probe") status = probe(a, deadline);
  else if (a.command == "bulk") status = bulk(a, deadline);
  else if (a.command == "rtt") status = rtt(a, deadline);
  else if (a.command == "rate") status = rate(a, deadline);
  else if (a.command == "idle") status = idle(a, deadline);
  else die("unknown command " + a.command);
  std::fflush(stdout);
  return status;
}
