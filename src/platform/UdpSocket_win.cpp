/*
 * Carries datagrams over one Winsock UDP socket. Dial and Listen resolve an address, then connect
 * or bind a handle that the object owns until its destructor. A receive first waits in
 * WaitReadable, which watches the socket and closed_ together, and calls recvfrom only once there
 * is something to read. Close does no more than set closed_, so reads end at the wait's next look
 * at the flag and writes are refused by their own test of it.
 */
#include "platform/UdpSocket.h"

#include "platform/WinSocket_win.h"

#include <algorithm>
#include <cstring>

namespace raziviz::platform {

namespace {

SOCKET sock(NativeSocket handle) { return static_cast<SOCKET>(handle); }

// The brackets belong to the host:port notation and not to the address, so "[fe80::1]" is looked
// up as "fe80::1". A name without both brackets is copied as it is.
std::string stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Needs address.bytes to hold a filled sockaddr. The socket has to be made for the same family, or
// connect and bind refuse the address.
int familyOf(const SocketAddress& address) {
  return reinterpret_cast<const sockaddr*>(address.bytes.data())->sa_family;
}

// The flag makes the handle non-inheritable from the moment it exists, so a child process started
// by another thread cannot keep the socket open.
SOCKET newUdpSocket(int family) {
  return WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

// Runs after connect or bind, because Winsock has no local address to report for a socket that has
// had neither.
UdpSocket::UdpSocket(NativeSocket handle) : handle_(handle) {
  const SocketAddress local = LocalAddressOf(handle);
  local_ = local.ToString();
  localPort_ = local.Port();
  remote_ = PeerAddressOf(handle).ToString();
}

UdpSocket::~UdpSocket() { closesocket(sock(handle_)); }

Result<std::unique_ptr<UdpSocket>> UdpSocket::Dial(std::string_view host, std::string_view port) {
  // Resolving comes before the socket is made for a second reason: Resolve also starts Winsock,
  // without which newUdpSocket would fail.
  auto addresses = Resolve(Transport::Udp, stripBrackets(host), port);
  if (!addresses) return addresses.error().Prefixed("dial udp: ");
  const SocketAddress& address = addresses->front();
  const SOCKET s = newUdpSocket(familyOf(address));
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    return Error{"dial udp " + address.ToString() + ": socket: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  if (::connect(s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.size)) != 0) {
    // Read before closesocket, which may replace the thread's last error.
    const int error = WSAGetLastError();
    closesocket(s);
    return Error{"dial udp " + address.ToString() + ": connect: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(static_cast<NativeSocket>(s)));
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(std::string_view host, std::string_view port) {
  const std::string where = JoinHostPort(host, port);
  auto addresses = Resolve(Transport::Udp, stripBrackets(host), port);
  if (!addresses) return addresses.error().Prefixed("listen udp " + where + ": ");
  const SocketAddress& address = addresses->front();
  const SOCKET s = newUdpSocket(familyOf(address));
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    return Error{"listen udp " + where + ": socket: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  // Port 0 has the system choose a free port; the constructor then reads the chosen one back into
  // localPort_.
  if (::bind(s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.size)) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    return Error{"listen udp " + where + ": bind: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(static_cast<NativeSocket>(s)));
}

std::string UdpSocket::failText(const char* op, int code) const {
  std::string text = std::string(op) + " udp " + local_;
  if (!remote_.empty()) text += "->" + remote_;
  return text + ": " + SystemErrorText(code);
}

IoResult UdpSocket::receive(std::span<std::uint8_t> buf, SocketAddress* from) {
  const int wait = WaitReadable(sock(handle_), closed_);
  // -1 means closed and is no error code, so it is tested before the general nonzero case, which
  // would turn it into a failure text.
  if (wait == -1) return IoResult::EndOfStream();
  if (wait != 0) return IoResult::Fail(failText("read", wait), SystemErrorKind(wait));
  sockaddr_storage peer{};
  int peerLen = sizeof peer;
  // recvfrom takes its length as an int. The cap of 1 << 30 (1,073,741,824) keeps a larger size
  // from turning negative in the cast; a 1,500-byte buffer passes unchanged.
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
  // Windows reports a datagram longer than the buffer as WSAEMSGSIZE itself.
  const int n = ::recvfrom(sock(handle_), reinterpret_cast<char*>(buf.data()), want, 0,
                           reinterpret_cast<sockaddr*>(&peer), &peerLen);
  if (n == SOCKET_ERROR) {
    int error = WSAGetLastError();
    if (closed_.load(std::memory_order_acquire)) return IoResult::EndOfStream();
    // On a UDP socket Windows reports the peer's "port unreachable" as a
    // reset: the peer refused, as Linux says.
    if (error == WSAECONNRESET) error = WSAECONNREFUSED;
    // A datagram longer than the buffer is the caller's to avoid, as on
    // other systems.
    return IoResult::Fail(failText("read", error),
                          error == WSAEMSGSIZE ? ErrorKind::Malformed : SystemErrorKind(error));
  }
  // Zero bytes are a valid empty datagram unless closed_ is set, in which case the read counts as
  // ended.
  if (n == 0 && closed_.load(std::memory_order_acquire)) return IoResult::EndOfStream();
  if (from != nullptr) {
    // Cleared first, so that no bytes of an earlier, longer address remain behind a shorter one.
    from->bytes = {};
    std::memcpy(from->bytes.data(), &peer,
                std::min<std::size_t>(static_cast<std::size_t>(peerLen), from->bytes.size()));
    from->size = static_cast<std::uint32_t>(peerLen);
  }
  return IoResult::Bytes(static_cast<std::size_t>(n));
}

IoResult UdpSocket::Read(std::span<std::uint8_t> buf) { return receive(buf, nullptr); }

IoResult UdpSocket::RecvFrom(std::span<std::uint8_t> buf, SocketAddress& from) { return receive(buf, &from); }

IoResult UdpSocket::Write(std::span<const std::uint8_t> buf) {
  // Close leaves the socket itself able to send, so this test is what makes later writes fail. A
  // send already past it still goes out.
  if (closed_.load(std::memory_order_acquire)) {
    return IoResult::Fail("write udp " + local_ + "->" + remote_ + ": use of closed network connection",
                          ErrorKind::Closed);
  }
  const int n = ::send(sock(handle_), reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()), 0);
  if (n == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    return IoResult::Fail(failText("write", error), SystemErrorKind(error));
  }
  return IoResult::Bytes(static_cast<std::size_t>(n));
}

IoResult UdpSocket::SendTo(std::span<const std::uint8_t> buf, const SocketAddress& to) {
  if (closed_.load(std::memory_order_acquire)) {
    return IoResult::Fail("write udp " + local_ + ": use of closed network connection", ErrorKind::Closed);
  }
  const int n = ::sendto(sock(handle_), reinterpret_cast<const char*>(buf.data()), static_cast<int>(buf.size()), 0,
                         reinterpret_cast<const sockaddr*>(to.bytes.data()), static_cast<int>(to.size));
  // SOCKET_ERROR is negative, so it must be ruled out before n is cast to an unsigned size.
  if (n == SOCKET_ERROR) {
    const int error = WSAGetLastError();
    return IoResult::Fail(failText("write", error), SystemErrorKind(error));
  }
  return IoResult::Bytes(static_cast<std::size_t>(n));
}

// A plain store is enough, since repeating it changes nothing and no system call follows. The
// release pairs with the acquire loads in the reads and writes.
void UdpSocket::Close() { closed_.store(true, std::memory_order_release); }

}  // namespace raziviz::platform
