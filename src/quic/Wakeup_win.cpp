#include "quic/Wakeup.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <utility>

#include "platform/SocketAddress.h"
#include "platform/WinSocket_win.h"

namespace raziviz::quic {

namespace {

Error failure(const char* call, SOCKET s) {
  const int error = WSAGetLastError();
  if (s != INVALID_SOCKET) closesocket(s);
  return Error{std::string("wakeup: ") + call + ": " + platform::SystemErrorText(error),
               platform::SystemErrorKind(error)};
}

}  // namespace

Result<Wakeup> Wakeup::Open() {
  if (!platform::EnsureWinsock()) {
    return Error{"wakeup: " + platform::SystemErrorText(WSASYSNOTREADY), platform::SystemErrorKind(WSASYSNOTREADY)};
  }
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return failure("socket", s);
  // A datagram to itself on loopback marks the socket readable, which is
  // what the I/O thread's socket wait can watch.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return failure("bind", s);
  int len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return failure("getsockname", s);
  if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return failure("connect", s);
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return failure("ioctlsocket", s);
  return Wakeup(static_cast<platform::NativeSocket>(s));
}

Wakeup::Wakeup(Wakeup&& other) noexcept : fd_(std::exchange(other.fd_, platform::kNoSocket)) {}

Wakeup& Wakeup::operator=(Wakeup&& other) noexcept {
  if (this != &other) {
    if (fd_ != platform::kNoSocket) closesocket(static_cast<SOCKET>(fd_));
    fd_ = std::exchange(other.fd_, platform::kNoSocket);
  }
  return *this;
}

Wakeup::~Wakeup() {
  if (fd_ != platform::kNoSocket) closesocket(static_cast<SOCKET>(fd_));
}

void Wakeup::Signal() {
  // When the buffer is full the socket is readable already: nothing lost.
  const char one = 1;
  [[maybe_unused]] int n = send(static_cast<SOCKET>(fd_), &one, 1, 0);
}

void Wakeup::SetTimer(std::uint64_t) {
  // The socket wait watches no timer: wake the loop now, and it looks at
  // its timers again.
  Signal();
}

void Wakeup::ClearTimer() {}

void Wakeup::Drain() {
  char buf[64];
  while (recv(static_cast<SOCKET>(fd_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace raziviz::quic
