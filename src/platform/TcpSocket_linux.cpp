#include "platform/TcpSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/GatherCursor.h"
#include "platform/SocketAddress.h"

namespace raziviz::platform {

namespace {

// Serves as both the idle time before the first probe and the gap between unanswered ones;
// TCP_KEEPIDLE and TCP_KEEPINTVL take seconds.
constexpr int kKeepAliveSeconds = 15;

// Keep-alive finds a dead peer on an idle connection; without it a control
// connection to a vanished server would look up for hours.
void setOptions(int fd) {
  const int one = 1;
  const int seconds = kKeepAliveSeconds;
  // TCP_NODELAY sends small writes at once instead of holding them until earlier data is
  // acknowledged. The results are not looked at: a refused option does not fail the connection.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// connectOne returns 0 or the errno of a blocking connect. A connect that a
// signal interrupts goes on in the background, so we wait for its outcome.
int connectOne(int fd, const SocketAddress& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()), address.size) == 0) return 0;
  if (errno != EINTR) return errno;
  // POLLOUT is reported once the connect has ended, well or badly; the timeout of -1 waits without
  // limit.
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  // Being writable does not mean being connected. SO_ERROR holds the outcome, 0 for success, in
  // the same terms as errno.
  int error = 0;
  socklen_t len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

// Removes one enclosing pair, so "[::1]" gives "::1" while "[::1" stays as it is. The size test
// also keeps front() and back() off an empty view.
std::string stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// sendRest hands what cursor has still to go (its next kMaxParts pieces) to
// one sendmsg; returns what sendmsg returns.
ssize_t sendRest(int fd, const GatherCursor& cursor, int flags) {
  GatherCursor::Piece parts[GatherCursor::kMaxParts];
  iovec iov[GatherCursor::kMaxParts];
  const std::size_t count = cursor.Parts(parts);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<std::uint8_t*>(parts[i].data());
    iov[i].iov_len = parts[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  return ::sendmsg(fd, &msg, flags);
}

}  // namespace

TcpSocket::TcpSocket(NativeSocket handle)
    : handle_(handle), local_(LocalAddressOf(handle).ToString()), remote_(PeerAddressOf(handle).ToString()) {}

TcpSocket::~TcpSocket() { ::close(handle_); }

Result<std::unique_ptr<TcpSocket>> TcpSocket::Dial(std::string_view host, std::string_view port) {
  auto addresses = Resolve(Transport::Tcp, stripBrackets(host), port);
  if (!addresses) return addresses.error().Prefixed("dial tcp: ");
  Error firstError;
  for (const SocketAddress& address : *addresses) {
    const int family = reinterpret_cast<const sockaddr*>(address.bytes.data())->sa_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      const int error = errno;
      if (firstError.text.empty()) {
        firstError =
            Error{"dial tcp " + address.ToString() + ": socket: " + SystemErrorText(error), SystemErrorKind(error)};
      }
      continue;
    }
    const int error = connectOne(fd, address);
    if (error == 0) {
      setOptions(fd);
      return std::unique_ptr<TcpSocket>(new TcpSocket(fd));
    }
    ::close(fd);
    if (firstError.text.empty()) {
      firstError =
          Error{"dial tcp " + address.ToString() + ": connect: " + SystemErrorText(error), SystemErrorKind(error)};
    }
  }
  return firstError;
}

Result<std::unique_ptr<TcpSocket>> TcpSocket::Dial(std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return parts.error().Prefixed("dial tcp: ");
  return Dial(parts->host, parts->port);
}

// Takes ownership: the returned object closes the handle, so the caller must not.
std::unique_ptr<TcpSocket> TcpSocket::Adopt(NativeSocket handle) {
  setOptions(handle);
  return std::unique_ptr<TcpSocket>(new TcpSocket(handle));
}

// Gives "read tcp a->b: reason". The code is a parameter because building the text may disturb
// errno.
std::string TcpSocket::failText(const char* op, int code) const {
  return std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + SystemErrorText(code);
}

IoResult TcpSocket::Read(std::span<std::uint8_t> buf) {
  // A recv of zero bytes returns 0, which the code below would take for the end of the stream.
  if (buf.empty()) return IoResult::Bytes(0);
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return IoResult::EndOfStream();
    const ssize_t n = ::recv(handle_, buf.data(), buf.size(), 0);
    if (n > 0) return IoResult::Bytes(static_cast<std::size_t>(n));
    if (n == 0) return IoResult::EndOfStream();
    if (errno == EINTR) continue;
    const int error = errno;
    // An error that arrives after Close is a result of closing, so it is reported as the end of
    // the stream rather than as a failure.
    if (closed_.load(std::memory_order_acquire)) return IoResult::EndOfStream();
    return IoResult::Fail(failText("read", error), SystemErrorKind(error));
  }
}

ReadySource* TcpSocket::Ready() { return this; }

IoResult TcpSocket::ReadReady(std::span<const std::span<std::uint8_t>> pieces) {
  // As many pieces as one call takes; a reader that gives more gets them
  // filled as far as these go.
  constexpr std::size_t kMaxPieces = 256;
  // A read of a few pieces (a quiet connection's) describes them on the
  // stack; more go in the thread's own list, made on its first such read.
  // So a thread that only ever waits for a quiet connection keeps its
  // stack within a few pages: every page of a thread's stack it once
  // touched stays resident for its whole life.
  constexpr std::size_t kFewPieces = 8;
  iovec few[kFewPieces];
  iovec* iov = few;
  if (pieces.size() > kFewPieces) {
    thread_local std::vector<iovec> many;
    many.resize(std::min(pieces.size(), kMaxPieces));
    iov = many.data();
  }
  std::size_t count = 0;
  for (std::span<std::uint8_t> piece : pieces) {
    if (count == kMaxPieces) break;
    if (piece.empty()) continue;
    iov[count].iov_base = piece.data();
    iov[count].iov_len = piece.size();
    ++count;
  }
  if (count == 0) return IoResult::Bytes(0);
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) return IoResult::EndOfStream();
    const ssize_t n = ::recvmsg(handle_, &msg, MSG_DONTWAIT);
    if (n > 0) return IoResult::Bytes(static_cast<std::size_t>(n));
    if (n == 0) return IoResult::EndOfStream();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::Bytes(0);
    const int error = errno;
    if (closed_.load(std::memory_order_acquire)) return IoResult::EndOfStream();
    return IoResult::Fail(failText("read", error), SystemErrorKind(error));
  }
}

void TcpSocket::WaitReady() {
  // A peek of one byte waits as a read does and ends as it does: on bytes,
  // the end, a failure, and Close's shutdown.
  std::uint8_t byte = 0;
  while (!closed_.load(std::memory_order_acquire)) {
    const ssize_t n = ::recv(handle_, &byte, 1, MSG_PEEK);
    if (n >= 0 || errno != EINTR) return;
  }
}

void TcpSocket::WaitGathered(std::uint64_t holdNs) {
  // Bytes coming do not end the wait (no POLLIN); the peer's end does
  // (POLLRDHUP), and so do a failure and Close's shutdown (POLLHUP, POLLERR,
  // reported always).
  pollfd p{handle_, POLLRDHUP, 0};
  const timespec hold{static_cast<time_t>(holdNs / 1000000000u), static_cast<long>(holdNs % 1000000000u)};
  if (!closed_.load(std::memory_order_acquire)) ::ppoll(&p, 1, &hold, nullptr);
}

IoResult TcpSocket::Write(std::span<const std::uint8_t> buf) {
  buf = buf.subspan(std::min(takeOwed(), buf.size()));
  std::size_t done = 0;
  while (done < buf.size()) {
    if (closed_.load(std::memory_order_acquire)) {
      return IoResult::Fail("write tcp " + local_ + "->" + remote_ + ": use of closed network connection",
                            ErrorKind::Closed);
    }
    const ssize_t n = ::send(handle_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    const int error = errno;
    return IoResult::Fail(failText("write", error), SystemErrorKind(error));
  }
  return IoResult::Bytes(done);
}

IoResult TcpSocket::WriteGather(std::span<const std::span<const std::uint8_t>> pieces) {
  GatherCursor cursor(pieces, takeOwed());
  std::size_t total = 0;
  while (!cursor.Done()) {
    if (closed_.load(std::memory_order_acquire)) {
      IoResult r = IoResult::Fail("write tcp " + local_ + "->" + remote_ + ": use of closed network connection",
                                  ErrorKind::Closed);
      r.n = cursor.Index();
      return r;
    }
    const ssize_t n = sendRest(handle_, cursor, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      IoResult r = IoResult::Fail(failText("write", error), SystemErrorKind(error));
      r.n = cursor.Index();
      return r;
    }
    total += static_cast<std::size_t>(n);
    cursor.Advance(static_cast<std::size_t>(n));
  }
  return IoResult::Bytes(total);
}

bool TcpSocket::SendsNow() { return true; }

std::size_t TcpSocket::sendNow(const GatherCursor& cursor) {
  const ssize_t n = sendRest(handle_, cursor, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void TcpSocket::Close() {
  // Only the first Close goes on to shutdown. The flag is raised before it, so a reader that
  // shutdown wakes already finds closed_ set.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // shutdown, not close: the reader may be inside recv on this descriptor,
  // and a closed descriptor number can be reused by the next socket at once.
  ::shutdown(handle_, SHUT_RDWR);
}

}  // namespace raziviz::platform
