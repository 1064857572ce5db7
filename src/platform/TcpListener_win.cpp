#include "platform/TcpListener.h"

#include "platform/WinSocket_win.h"

#include "platform/SocketAddress.h"

namespace raziviz::platform {

namespace {

SOCKET sock(NativeSocket handle) { return static_cast<SOCKET>(handle); }

}  // namespace

TcpListener::TcpListener(NativeSocket handle, std::string address, std::uint16_t port)
    : handle_(handle), address_(std::move(address)), port_(port) {}

TcpListener::~TcpListener() { closesocket(sock(handle_)); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view host, std::string_view port) {
  const std::string where = JoinHostPort(host, port);
  auto addresses = Resolve(Transport::Tcp, host, port);
  if (!addresses) return addresses.error().Prefixed("listen tcp " + where + ": ");
  const SocketAddress& address = addresses->front();
  const int family = reinterpret_cast<const sockaddr*>(address.bytes.data())->sa_family;
  const SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    return Error{"listen tcp " + where + ": socket: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  // Windows lets SO_REUSEADDR steal a port in use; exclusive use is the safe default.
  const BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (::bind(s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.size)) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    return Error{"listen tcp " + where + ": bind: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  if (::listen(s, SOMAXCONN) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    return Error{"listen tcp " + where + ": listen: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  const SocketAddress bound = LocalAddressOf(static_cast<NativeSocket>(s));
  return std::unique_ptr<TcpListener>(new TcpListener(static_cast<NativeSocket>(s), bound.ToString(), bound.Port()));
}

Result<std::unique_ptr<TcpSocket>> TcpListener::Accept() {
  for (;;) {
    const int wait = WaitReadable(sock(handle_), closed_);
    if (wait == -1) return Error{"accept tcp " + address_ + ": use of closed network connection", ErrorKind::Closed};
    if (wait != 0) return Error{"accept tcp " + address_ + ": " + SystemErrorText(wait), SystemErrorKind(wait)};
    const SOCKET s = ::accept(sock(handle_), nullptr, nullptr);
    if (s != INVALID_SOCKET) return TcpSocket::Adopt(static_cast<NativeSocket>(s));
    const int error = WSAGetLastError();
    if (error == WSAECONNRESET || error == WSAEINTR) continue;
    if (closed_.load(std::memory_order_acquire)) continue;
    return Error{"accept tcp " + address_ + ": " + SystemErrorText(error), SystemErrorKind(error)};
  }
}

// Nothing wakes a blocked Accept directly: it returns when WaitReadable next checks the flag,
// after about 100 ms at most. Repeated calls just store true again.
void TcpListener::Close() { closed_.store(true, std::memory_order_release); }

}  // namespace raziviz::platform
