#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

#include "platform/Result.h"

// Plain blocking sockets for the benchmark programs. The programs measure
// other code, so they stay on the simplest system calls: no buffering of
// their own, every wait bounded by a socket time-out.
namespace raziviz::bench {

// Fd owns one file descriptor; the destructor closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// SetTimeouts bounds every blocking send and receive on fd.
inline void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline void SetNoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// DialLoopback connects to 127.0.0.1:port with Nagle off and every later
// call bounded by timeout.
inline Result<Fd> DialLoopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error{ErrnoText("socket")};
  SetTimeouts(fd.get(), timeout);
  sockaddr_in a = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Error{ErrnoText(("connect 127.0.0.1:" + std::to_string(port)).c_str())};
  }
  SetNoDelay(fd.get());
  return fd;
}

// WriteAll sends all of data; fails on an error or a time-out.
inline Status WriteAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{ErrnoText("send")};
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

// ReadFull fills buf; fails on the end of the stream, an error or a time-out.
inline Status ReadFull(int fd, std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0) return Error{"recv: end of stream"};
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{ErrnoText("recv")};
    }
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return Status::Ok();
}

}  // namespace raziviz::bench
