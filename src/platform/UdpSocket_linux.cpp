/*
 * Carries datagrams over one Linux UDP socket. Dial and Listen resolve an address, take the first
 * result and connect or bind a descriptor, which the object then owns until its destructor closes
 * it. Read and RecvFrom both go through receive, while Write and SendTo each wrap their own send
 * call. closed_ is the state these calls share with Close, and they test it to tell an intended
 * end from a system failure.
 */
#include "platform/UdpSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace raziviz::platform {

namespace {

// The resolver gets an IPv6 literal bare: "[::1]" becomes "::1", while "::1" and a lone "[" pass
// unchanged. The size test comes first because front and back are undefined on an empty view.
std::string stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

int familyOf(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes.data())->sa_family;
}

}  // namespace

// Needs a handle already connected or bound, as the addresses are read back from the system once
// and kept. That is how a Listen on port "0" learns the port it was given.
UdpSocket::UdpSocket(NativeSocket handle) : handle_(handle) {
  const SocketAddress local = LocalAddressOf(handle);
  local_ = local.ToString();
  localPort_ = local.Port();
  remote_ = PeerAddressOf(handle).ToString();
}

// The descriptor is closed here and not in Close, so its number cannot be reused while another
// thread is still inside a call on it.
UdpSocket::~UdpSocket() { ::close(handle_); }

Result<std::unique_ptr<UdpSocket>> UdpSocket::Dial(std::string_view host, std::string_view port) {
  auto addresses = Resolve(Transport::Udp, stripBrackets(host), port);
  if (!addresses) return addresses.error().Prefixed("dial udp: ");
  const SocketAddress& address = addresses->front();
  const int fd = ::socket(familyOf(address), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    const int error = errno;
    return Error{"dial udp " + address.ToString() + ": socket: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  // For UDP, connect only fixes the peer: send then needs no address, and the kernel passes on
  // that peer's datagrams alone.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()), address.size) != 0) {
    // errno is saved first, since close and the building of the text may overwrite it.
    const int error = errno;
    ::close(fd);
    return Error{"dial udp " + address.ToString() + ": connect: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(std::string_view host, std::string_view port) {
  const std::string where = JoinHostPort(host, port);
  auto addresses = Resolve(Transport::Udp, stripBrackets(host), port);
  if (!addresses) return addresses.error().Prefixed("listen udp " + where + ": ");
  const SocketAddress& address = addresses->front();
  const int fd = ::socket(familyOf(address), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    const int error = errno;
    return Error{"listen udp " + where + ": socket: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()), address.size) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{"listen udp " + where + ": bind: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
}

// With local_ "a" and remote_ "b", a failed read gives "read udp a->b: " and the system's text;
// with remote_ empty it gives "read udp a: ".
std::string UdpSocket::failText(const char* op, int code) const {
  std::string text = std::string(op) + " udp " + local_;
  if (!remote_.empty()) text += "->" + remote_;
  return text + ": " + SystemErrorText(code);
}

IoResult UdpSocket::receive(std::span<std::uint8_t> buf, SocketAddress* from) {
  for (;;) {
    // Tested on each pass, so a call interrupted by a signal notices a Close before it waits
    // again.
    if (closed_.load(std::memory_order_acquire)) return IoResult::EndOfStream();
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    // MSG_TRUNC makes recv report the datagram's real length, so a datagram
    // that did not fit is seen instead of silently cut.
    const ssize_t n =
        ::recvfrom(handle_, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (closed_.load(std::memory_order_acquire)) return IoResult::EndOfStream();
      return IoResult::Fail(failText("read", error), SystemErrorKind(error));
    }
    // Close wakes a blocked receive with an empty result (shutdown on UDP);
    // closed_ tells that apart from an empty datagram.
    if (n == 0 && closed_.load(std::memory_order_acquire)) return IoResult::EndOfStream();
    // n can exceed the buffer here: a 1,500-byte datagram read into 1,200 bytes gives n = 1500.
    // Passing that on would claim bytes buf does not hold. The datagram is used up, and the next
    // receive takes the one after it.
    if (static_cast<std::size_t>(n) > buf.size()) {
      return IoResult::Fail(failText("read", EMSGSIZE), ErrorKind::Malformed);
    }
    if (from != nullptr) {
      from->bytes = {};
      std::memcpy(from->bytes.data(), &peer, std::min<std::size_t>(peerLen, from->bytes.size()));
      from->size = peerLen;
    }
    return IoResult::Bytes(static_cast<std::size_t>(n));
  }
}

IoResult UdpSocket::Read(std::span<std::uint8_t> buf) { return receive(buf, nullptr); }

IoResult UdpSocket::RecvFrom(std::span<std::uint8_t> buf, SocketAddress& from) { return receive(buf, &from); }

// A datagram is sent whole or not at all, so the loop repeats only after EINTR and never for a
// remainder.
IoResult UdpSocket::Write(std::span<const std::uint8_t> buf) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) {
      return IoResult::Fail("write udp " + local_ + "->" + remote_ + ": use of closed network connection",
                            ErrorKind::Closed);
    }
    const ssize_t n = ::send(handle_, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n >= 0) return IoResult::Bytes(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    const int error = errno;
    return IoResult::Fail(failText("write", error), SystemErrorKind(error));
  }
}

// The address goes with each call, and to.size must be the length of the sockaddr in to.bytes.
// receive fills both, so an address from RecvFrom can be passed here to answer its sender.
IoResult UdpSocket::SendTo(std::span<const std::uint8_t> buf, const SocketAddress& to) {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) {
      return IoResult::Fail("write udp " + local_ + ": use of closed network connection", ErrorKind::Closed);
    }
    const ssize_t n = ::sendto(handle_, buf.data(), buf.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(to.bytes.data()), to.size);
    if (n >= 0) return IoResult::Bytes(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    const int error = errno;
    return IoResult::Fail(failText("write", error), SystemErrorKind(error));
  }
}

void UdpSocket::Close() {
  // The flag must be set before shutdown: a receive woken earlier would see n == 0 with closed_
  // still false and take it for an empty datagram. exchange lets the first caller alone go on to
  // shutdown.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // On Linux shutdown wakes a receive blocked on a UDP socket, connected or
  // not (for an unconnected one it reports ENOTCONN but still wakes it).
  ::shutdown(handle_, SHUT_RDWR);
}

}  // namespace raziviz::platform
