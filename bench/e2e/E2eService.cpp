// e2e_service: the local service of the end-to-end benchmarks. Every road
// under test (plain loopback TCP, our tunnel, an OpenSSH reverse forward)
// ends here, so all of them meet the same service. Each connection starts
// with a Request (see Request.h) saying what to do.
//
// One thread and epoll: ten thousand idle connections cost it no threads,
// and one bulk transfer at a time runs at full speed. A paced download gets
// a thread of its own, which writes on a schedule (see PacedSend.h).
//
// Usage: e2e_service [--port N] [--port-file FILE] [--lifetime-s S] [--bind IPV4]
//   --port 0 (default) takes a free port; --port-file receives it once the
//   socket listens. The program ends after --lifetime-s (default 3600).
//   --bind listens on that address instead of 127.0.0.1 (0.0.0.0: all).

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/Fd.h"
#include "e2e/PacedSend.h"
#include "e2e/RateMeter.h"
#include "e2e/Request.h"

namespace {

using namespace raziviz::bench;
using raziviz::Status;
using Clock = std::chrono::steady_clock;

// kEchoBacklog: an echo connection stops reading while this much waits to
// go back, so a peer that never reads cannot grow the service without bound.
constexpr std::size_t kEchoBacklog = 1 << 20;
constexpr std::size_t kChunk = 256 * 1024;

struct Conn {
  Fd fd;
  std::uint8_t header[Request::kSize] = {};
  std::size_t headerGot = 0;
  std::optional<Request> req;
  std::string pending;  // answers and echoed bytes not yet sent
  std::uint64_t count = 0;
  bool answered = false;
  std::optional<RateMeter> meter;
  Clock::time_point stopAt{};
  bool writeShut = false;
  std::uint32_t events = 0;
};

class Service {
 public:
  bool Start(std::uint16_t port, in_addr_t bindTo, std::string& error) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener_.valid()) return fail(error, "socket");
    int one = 1;
    (void)::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port);
    a.sin_addr.s_addr = bindTo;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(error, "bind");
    if (::listen(listener_.get(), 4096) != 0) return fail(error, "listen");
    socklen_t len = sizeof a;
    (void)::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid()) return fail(error, "epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener_.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &ev) != 0) return fail(error, "epoll_ctl");
    pattern_.resize(kChunk);
    for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<std::uint8_t>(i * 131 + 7);
    readBuf_.resize(kChunk);
    return true;
  }

  std::uint16_t Port() const { return port_; }

  void Run(Clock::time_point until) {
    std::vector<epoll_event> events(1024);
    while (Clock::now() < until) {
      int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 200);
      if (n < 0 && errno != EINTR) {
        std::perror("epoll_wait");
        return;
      }
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listener_.get()) {
          acceptAll();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        bool alive = true;
        if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) alive = readSome(c);
        if (alive && c.req && c.req->What == Mode::PacedDownload) {
          handOff(fd, until);
          continue;
        }
        if (alive && (events[i].events & EPOLLOUT)) alive = writeSome(c);
        if (alive) alive = rearm(c);
        if (!alive) conns_.erase(fd);
      }
      // Senders whose time is up get no more writable events once the road
      // is full, so their end is checked here.
      const auto now = Clock::now();
      for (auto& [fd, c] : conns_) {
        if (c->req && c->req->What == Mode::RateOut && !c->writeShut && now >= c->stopAt) {
          c->writeShut = true;
          (void)::shutdown(fd, SHUT_WR);
          (void)rearm(*c);
        }
      }
    }
  }

 public:
  ~Service() {
    for (std::thread& t : paced_) t.join();
  }

 private:
  // handOff gives a paced download's connection to a thread of its own,
  // which answers kReady, sends at the asked rate and closes it.
  void handOff(int fd, Clock::time_point until) {
    auto it = conns_.find(fd);
    (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    std::shared_ptr<Conn> c(std::move(it->second));
    conns_.erase(it);
    const int flags = ::fcntl(fd, F_GETFL);
    (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    SetTimeouts(fd, std::chrono::milliseconds(60000));
    paced_.emplace_back([this, c, until] {
      const std::uint8_t ready = kReady;
      Status s = WriteAll(c->fd.get(), {&ready, 1});
      if (s && c->req->Millis > 0) s = PacedSend(c->fd.get(), pattern_, c->req->Count, c->req->Millis, until);
      if (!s) std::fprintf(stderr, "e2e_service: paced download: %s\n", s.error().text.c_str());
    });
  }

  static bool fail(std::string& error, const char* what) {
    error = ErrnoText(what);
    return false;
  }

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // EMFILE and the like: the connection stays queued; the next round
        // tries again.
        if (errno != EAGAIN) std::perror("accept4");
        return;
      }
      SetNoDelay(fd);
      auto c = std::make_unique<Conn>();
      c->fd = Fd(fd);
      c->events = EPOLLIN | EPOLLRDHUP;
      epoll_event ev{};
      ev.events = c->events;
      ev.data.fd = fd;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        std::perror("epoll_ctl add");
        continue;
      }
      conns_[fd] = std::move(c);
    }
  }

  // readSome reads what is there; false when the connection is to go.
  bool readSome(Conn& c) {
    if (!(c.events & EPOLLIN)) return true;
    for (int round = 0; round < 16; ++round) {
      ssize_t n = ::recv(c.fd.get(), readBuf_.data(), readBuf_.size(), 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      std::span<const std::uint8_t> data(readBuf_.data(), static_cast<std::size_t>(n));
      if (!c.req) {
        std::size_t take = std::min(data.size(), Request::kSize - c.headerGot);
        std::memcpy(c.header + c.headerGot, data.data(), take);
        c.headerGot += take;
        data = data.subspan(take);
        if (c.headerGot < Request::kSize) continue;
        c.req = Request::Decode(std::span<const std::uint8_t, Request::kSize>(c.header, Request::kSize));
        if (!c.req) return false;
        begin(c);
      }
      if (!consume(c, data)) return false;
      if (c.req && c.req->What == Mode::Echo && c.pending.size() >= kEchoBacklog) break;
    }
    return true;
  }

  void begin(Conn& c) {
    c.pending.push_back(static_cast<char>(kReady));
    switch (c.req->What) {
      case Mode::Census: {
        auto n = Request::EncodeU64(conns_.size() - 1);
        c.pending.append(reinterpret_cast<const char*>(n.data()), n.size());
        break;
      }
      case Mode::RateIn:
        c.meter.emplace(std::chrono::milliseconds(c.req->Count), std::chrono::milliseconds(c.req->Millis));
        break;
      case Mode::RateOut:
        c.stopAt = Clock::now() + std::chrono::milliseconds(c.req->Millis);
        break;
      default:
        break;
    }
  }

  bool consume(Conn& c, std::span<const std::uint8_t> data) {
    if (data.empty()) return true;
    switch (c.req->What) {
      case Mode::Upload:
        c.count += data.size();
        if (!c.answered && c.count >= c.req->Count) {
          c.answered = true;
          c.pending.append(reinterpret_cast<const char*>(kUploadDone.data()), kUploadDone.size());
        }
        return true;
      case Mode::Echo:
        c.pending.append(reinterpret_cast<const char*>(data.data()), data.size());
        return true;
      case Mode::RateIn:
        c.meter->Feed(data.size(), Clock::now());
        if (!c.answered && c.meter->Done()) {
          c.answered = true;
          char line[160];
          std::snprintf(line, sizeof line, "rate=%.1f burst=%.1f window_s=%.3f\n", c.meter->Rate(), c.meter->Burst(),
                        c.meter->WindowSeconds());
          c.pending += line;
        }
        return true;
      default:
        return true;  // the other modes send only; what comes in is dropped
    }
  }

  bool writeSome(Conn& c) {
    while (!c.pending.empty()) {
      ssize_t n = ::send(c.fd.get(), c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      c.pending.erase(0, static_cast<std::size_t>(n));
    }
    if (!c.req) return true;
    const bool download = c.req->What == Mode::Download;
    const bool rateOut = c.req->What == Mode::RateOut && !c.writeShut;
    if (!download && !rateOut) return true;
    for (int round = 0; round < 64; ++round) {
      std::size_t want = pattern_.size();
      if (download) {
        if (c.count >= c.req->Count) return true;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, c.req->Count - c.count));
      } else if (Clock::now() >= c.stopAt) {
        return true;  // shut down by the loop's check
      }
      ssize_t n = ::send(c.fd.get(), pattern_.data(), want, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN;
      }
      c.count += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  bool rearm(Conn& c) {
    std::uint32_t want = EPOLLRDHUP;
    const bool echoFull = c.req && c.req->What == Mode::Echo && c.pending.size() >= kEchoBacklog;
    if (!echoFull) want |= EPOLLIN;
    bool sending = !c.pending.empty();
    if (c.req && c.req->What == Mode::Download && c.count < c.req->Count) sending = true;
    if (c.req && c.req->What == Mode::RateOut && !c.writeShut) sending = true;
    if (sending) want |= EPOLLOUT;
    if (want == c.events) return true;
    epoll_event ev{};
    ev.events = want;
    ev.data.fd = c.fd.get();
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) != 0) return false;
    c.events = want;
    return true;
  }

  Fd listener_;
  Fd epoll_;
  std::uint16_t port_ = 0;
  std::map<int, std::unique_ptr<Conn>> conns_;
  std::vector<std::uint8_t> pattern_;
  std::vector<std::uint8_t> readBuf_;
  // paced_ are the paced downloads' threads; each ends with its transfer
  // or at the service's end of life, and the destructor joins them.
  std::vector<std::thread> paced_;
};

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string portFile;
  long lifetime = 3600;
  in_addr_t bindTo = htonl(INADDR_LOOPBACK);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    else if (a == "--port-file") portFile = argv[i + 1];
    else if (a == "--lifetime-s") lifetime = std::atol(argv[i + 1]);
    else if (a == "--bind" && ::inet_pton(AF_INET, argv[i + 1], &bindTo) == 1) continue;
    else {
      std::fprintf(stderr, "e2e_service: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  Service service;
  std::string error;
  if (!service.Start(port, bindTo, error)) {
    std::fprintf(stderr, "e2e_service: %s\n", error.c_str());
    return 1;
  }
  if (!portFile.empty()) {
    // Written whole under another name first: a reader never sees half.
    std::string tmp = portFile + ".tmp";
    std::ofstream(tmp) << service.Port() << "\n";
    std::rename(tmp.c_str(), portFile.c_str());
  }
  std::printf("e2e_service port=%u\n", service.Port());
  std::fflush(stdout);
  service.Run(Clock::now() + std::chrono::seconds(lifetime));
  return 0;
}
