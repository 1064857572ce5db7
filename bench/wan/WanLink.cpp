// wan_link: an emulated WAN link between two network namespaces. It opens a
// TUN device in each namespace and carries every IP packet from one to the
// other through a LinkModel per direction: a rate (token bucket), a drop-tail
// queue bounded in bytes, random loss from a seeded generator, a one-way
// delay with bounded jitter, and optional reordering.
//
// Usage: wan_link --home-ns NS --remote-ns NS --home-dev DEV --remote-dev DEV
//                 [--rate-mbit R] [--delay-ms D] [--jitter-ms J] [--loss-pct L]
//                 [--reorder-pct P] [--queue-bytes Q] [--burst-bytes B]
//                 [--seed S] [--control FILE] [--stats FILE] [--ready-file FILE]
//
// Every link setting takes one value for both directions or "UP/DOWN"
// (up = remote to home, down = home to remote); rates in Mbit/s (10^6 bits),
// times in milliseconds. The queue defaults to one bandwidth-delay product
// (the rate times the round trip, at least 16 full packets).
//
// The devices exist while wan_link runs; it writes --ready-file once both are
// open, and the caller then gives them addresses and brings them up.
//
// Outages and changes while it runs:
//   SIGUSR1 takes the link down (every packet dropped), SIGUSR2 brings it up;
//   --control FILE is read every 100 ms; its words: "down", "up",
//   "loss=PCT" (both directions), "loss=default".
// Counters go to --stats FILE (rewritten every 500 ms) and to standard output
// at the end (SIGTERM or SIGINT).

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "wan/LinkModel.h"

namespace {

using namespace raziviz::wan;
using std::chrono::milliseconds;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "wan_link: %s\n", what.c_str());
  std::exit(1);
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Fd owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// openTun creates the TUN device `name` in namespace `ns` (a name under
// /var/run/netns) and returns its descriptor; the calling thread is back in
// its own namespace afterwards.
Fd openTun(const std::string& ns, const std::string& name) {
  Fd self(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  Fd target(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (self.get() < 0 || target.get() < 0) die(errnoText("namespace " + ns));
  if (::setns(target.get(), CLONE_NEWNET) != 0) die(errnoText("setns " + ns));
  Fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (tun.get() < 0) die(errnoText("/dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (name.size() >= IFNAMSIZ) die("device name too long: " + name);
  std::memcpy(ifr.ifr_name, name.c_str(), name.size());
  if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) die(errnoText("TUNSETIFF " + name));
  if (::setns(self.get(), CLONE_NEWNET) != 0) die(errnoText("setns back"));
  return tun;
}

struct Counters {
  std::atomic<std::uint64_t> Packets{0}, Bytes{0}, Loss{0}, Queue{0}, Down{0}, WriteErrors{0};
};

struct Packet {
  Clock::time_point Due;
  std::uint64_t Seq = 0;  // admission order: ties among reordered packets
  std::vector<std::uint8_t> Data;
};

struct LaterFirst {
  bool operator()(const Packet& a, const Packet& b) const { return a.Due != b.Due ? a.Due > b.Due : a.Seq > b.Seq; }
};

// Direction carries packets from one device to the other. Its reader thread
// admits each packet through the model; packets due at once are written
// straight away, the others wait in order of their due times for the
// delivery thread.
class Direction {
 public:
  Direction(std::string name, int from, int to, int stopFd, const LinkSettings& s)
      : name_(std::move(name)), from_(from), to_(to), stopFd_(stopFd), model_(s) {}
  ~Direction() { Stop(); }

  void Start() {
    reader_ = std::thread([this] { readLoop(); });
    delivery_ = std::thread([this] { deliverLoop(); });
  }
  // Stop ends both threads; the stop descriptor must have been signalled.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (reader_.joinable()) reader_.join();
    if (delivery_.joinable()) delivery_.join();
  }

  void SetDown(bool down) {
    std::lock_guard lock(mutex_);
    model_.SetDown(down);
  }
  void SetLoss(std::optional<double> p) {
    std::lock_guard lock(mutex_);
    if (p) model_.SetLoss(*p);
    else model_.ResetLoss();
  }

  std::string Report() const {
    char line[320];
    std::snprintf(line, sizeof line,
                  "dir=%s forwarded_packets=%llu forwarded_bytes=%llu dropped_loss=%llu dropped_queue=%llu "
                  "dropped_down=%llu write_errors=%llu",
                  name_.c_str(), ull(c_.Packets), ull(c_.Bytes), ull(c_.Loss), ull(c_.Queue), ull(c_.Down),
                  ull(c_.WriteErrors));
    return line;
  }

 private:
  static unsigned long long ull(const std::atomic<std::uint64_t>& v) { return v.load(std::memory_order_relaxed); }

  void write(const std::uint8_t* p, std::size_t n) {
    if (::write(to_, p, n) == static_cast<ssize_t>(n)) {
      c_.Packets.fetch_add(1, std::memory_order_relaxed);
      c_.Bytes.fetch_add(n, std::memory_order_relaxed);
    } else {
      c_.WriteErrors.fetch_add(1, std::memory_order_relaxed);
    }
  }

  void readLoop() {
    std::array<std::uint8_t, 65536> buf;
    std::array<pollfd, 2> fds{pollfd{from_, POLLIN, 0}, pollfd{stopFd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      // Drain what is there before polling again.
      for (;;) {
        const ssize_t n = ::read(from_, buf.data(), buf.size());
        if (n <= 0) break;
        admit(buf.data(), static_cast<std::size_t>(n));
      }
    }
  }

  void admit(const std::uint8_t* p, std::size_t n) {
    const auto now = Clock::now();
    std::unique_lock lock(mutex_);
    const Decision d = model_.Admit(n, now);
    switch (d.What) {
      case Verdict::DropLoss:
        c_.Loss.fetch_add(1, std::memory_order_relaxed);
        return;
      case Verdict::DropQueue:
        c_.Queue.fetch_add(1, std::memory_order_relaxed);
        return;
      case Verdict::DropDown:
        c_.Down.fetch_add(1, std::memory_order_relaxed);
        return;
      case Verdict::Deliver:
        break;
    }
    // Nothing ahead of it and due now: no hand-off (the zero-delay path).
    if (d.Due <= now && inOrder_.empty() && heldBack_.empty() && !delivering_) {
      lock.unlock();
      write(p, n);
      return;
    }
    Packet pkt{d.Due, seq_++, std::vector<std::uint8_t>(p, p + n)};
    const bool wasEmpty = inOrder_.empty() && heldBack_.empty();
    if (d.Reordered) heldBack_.push(std::move(pkt));
    else inOrder_.push_back(std::move(pkt));
    lock.unlock();
    // The delivery thread sleeps until its earliest due time; a packet at the
    // back of the in-order queue is never earlier, a held-back one may be.
    if (wasEmpty || d.Reordered) wake_.notify_one();
  }

  // earliest returns the due time of the next packet to leave; the lock is held.
  std::optional<Clock::time_point> earliest() const {
    std::optional<Clock::time_point> t;
    if (!inOrder_.empty()) t = inOrder_.front().Due;
    if (!heldBack_.empty() && (!t || heldBack_.top().Due < *t)) t = heldBack_.top().Due;
    return t;
  }

  void deliverLoop() {
    // Due times are microseconds apart at high rates; the default timer
    // slack would bunch them.
    (void)::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<Packet> batch;
    std::unique_lock lock(mutex_);
    for (;;) {
      delivering_ = false;
      auto next = earliest();
      while (!stopping_ && (!next || *next > Clock::now())) {
        if (next) wake_.wait_until(lock, *next);
        else wake_.wait(lock);
        next = earliest();
      }
      if (stopping_) return;
      const auto now = Clock::now();
      for (;;) {
        const bool fromHeld = !heldBack_.empty() && (inOrder_.empty() || heldBack_.top().Due < inOrder_.front().Due);
        if (fromHeld && heldBack_.top().Due <= now) {
          batch.push_back(std::move(const_cast<Packet&>(heldBack_.top())));
          heldBack_.pop();
        } else if (!fromHeld && !inOrder_.empty() && inOrder_.front().Due <= now) {
          batch.push_back(std::move(inOrder_.front()));
          inOrder_.pop_front();
        } else {
          break;
        }
      }
      delivering_ = true;
      lock.unlock();
      for (const Packet& p : batch) write(p.Data.data(), p.Data.size());
      batch.clear();
      lock.lock();
    }
  }

  const std::string name_;
  const int from_;
  const int to_;
  const int stopFd_;
  Counters c_;

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_: the model, both queues, the flags.
  LinkModel model_;
  std::deque<Packet> inOrder_;
  std::priority_queue<Packet, std::vector<Packet>, LaterFirst> heldBack_;
  std::uint64_t seq_ = 0;
  // delivering_ is true while the delivery thread writes a batch outside the
  // lock; the reader then queues instead of overtaking it.
  bool delivering_ = false;
  bool stopping_ = false;

  // Threads last: they use every member above.
  std::thread reader_;
  std::thread delivery_;
};

// pair parses "X" or "UP/DOWN" into the values of both directions.
std::pair<double, double> pair(const std::string& text) {
  char* end = nullptr;
  const double up = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) die("bad value " + text);
  if (*end == '\0') return {up, up};
  if (*end != '/') die("bad value " + text);
  const char* rest = end + 1;
  const double down = std::strtod(rest, &end);
  if (end == rest || *end != '\0') die("bad value " + text);
  return {up, down};
}

Clock::duration ms(double v) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(v));
}

void writeFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) die("bad argument " + key + " (see the source for usage)");
    a[key.substr(2)] = argv[++i];
  }
  auto get = [&](const std::string& k, const std::string& fallback) {
    auto it = a.find(k);
    return it == a.end() ? fallback : it->second;
  };
  for (const char* k : {"home-ns", "remote-ns", "home-dev", "remote-dev"}) {
    if (!a.count(k)) die(std::string("--") + k + " is required");
  }

  const auto rate = pair(get("rate-mbit", "0"));
  const auto delay = pair(get("delay-ms", "0"));
  const auto jitter = pair(get("jitter-ms", "0"));
  const auto loss = pair(get("loss-pct", "0"));
  const auto reorder = pair(get("reorder-pct", "0"));
  const auto burst = pair(get("burst-bytes", "3000"));
  const double rttSeconds = (delay.first + delay.second) / 1000;
  const auto seed = static_cast<std::uint64_t>(std::strtoull(get("seed", "1").c_str(), nullptr, 10));

  auto settings = [&](double mbit, double delayMs, double jitterMs, double lossPct, double reorderPct,
                      double burstBytes, std::uint64_t s) {
    LinkSettings l;
    l.RateBytesPerSecond = mbit * 1e6 / 8;
    l.BurstBytes = static_cast<std::size_t>(burstBytes);
    l.QueueBytes = static_cast<std::size_t>(std::max(l.RateBytesPerSecond * rttSeconds, 16.0 * 1500));
    l.Delay = ms(delayMs);
    l.Jitter = ms(jitterMs);
    l.Loss = lossPct / 100;
    l.Reorder = reorderPct / 100;
    l.Seed = s;
    return l;
  };
  LinkSettings up = settings(rate.first, delay.first, jitter.first, loss.first, reorder.first, burst.first, seed);
  LinkSettings down =
      settings(rate.second, delay.second, jitter.second, loss.second, reorder.second, burst.second, seed + 1);
  if (a.count("queue-bytes")) {
    const auto q = pair(a["queue-bytes"]);
    up.QueueBytes = static_cast<std::size_t>(q.first);
    down.QueueBytes = static_cast<std::size_t>(q.second);
  }

  // Signals are taken by the main thread only: block them before any
  // thread starts, so every thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  Fd home = openTun(a["home-ns"], a["home-dev"]);
  Fd remote = openTun(a["remote-ns"], a["remote-dev"]);
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) die(errnoText("eventfd"));

  std::printf(
      "wan_link up: rate_mbit=%g/%g delay_ms=%g/%g jitter_ms=%g/%g loss_pct=%g/%g reorder_pct=%g/%g "
      "queue_bytes=%zu/%zu seed=%llu\n",
      rate.first, rate.second, delay.first, delay.second, jitter.first, jitter.second, loss.first, loss.second,
      reorder.first, reorder.second, up.QueueBytes, down.QueueBytes, static_cast<unsigned long long>(seed));
  std::fflush(stdout);

  {
    Direction upDir("up", remote.get(), home.get(), stop.get(), up);
    Direction downDir("down", home.get(), remote.get(), stop.get(), down);
    upDir.Start();
    downDir.Start();
    if (a.count("ready-file")) writeFile(a["ready-file"], "ready\n");

    const std::string control = get("control", "");
    const std::string stats = get("stats", "");
    std::string lastControl;
    auto setDown = [&](bool d) {
      upDir.SetDown(d);
      downDir.SetDown(d);
      std::printf("wan_link %s\n", d ? "down" : "up");
      std::fflush(stdout);
    };
    auto statsText = [&] { return upDir.Report() + "\n" + downDir.Report() + "\n"; };
    auto lastStats = Clock::now();
    for (bool running = true; running;) {
      timespec tick{0, 100 * 1000 * 1000};
      const int sig = sigtimedwait(&sigs, nullptr, &tick);
      if (sig == SIGTERM || sig == SIGINT) running = false;
      else if (sig == SIGUSR1) setDown(true);
      else if (sig == SIGUSR2) setDown(false);

      if (!control.empty()) {
        const std::string text = readFile(control);
        if (text != lastControl) {
          lastControl = text;
          std::istringstream words(text);
          for (std::string w; words >> w;) {
            if (w == "down") setDown(true);
            else if (w == "up") setDown(false);
            else if (w == "loss=default") {
              upDir.SetLoss(std::nullopt);
              downDir.SetLoss(std::nullopt);
            } else if (w.rfind("loss=", 0) == 0) {
              const double p = std::strtod(w.c_str() + 5, nullptr) / 100;
              upDir.SetLoss(p);
              downDir.SetLoss(p);
            }
          }
          std::printf("wan_link control: %s", text.c_str());
          if (!text.empty() && text.back() != '\n') std::printf("\n");
          std::fflush(stdout);
        }
      }
      if (!stats.empty() && Clock::now() - lastStats >= milliseconds(500)) {
        writeFile(stats, statsText());
        lastStats = Clock::now();
      }
    }
    const std::uint64_t one = 1;
    (void)::write(stop.get(), &one, sizeof one);
    upDir.Stop();
    downDir.Stop();
    if (!stats.empty()) writeFile(stats, statsText());
    std::printf("%s", statsText().c_str());
  }
  return 0;
}
