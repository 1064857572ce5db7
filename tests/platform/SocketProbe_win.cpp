#include "platform/SocketProbe.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace raziviz::platform::testing {

namespace {

// The keep-alive options by number: Windows 10 reads back what
// SIO_KEEPALIVE_VALS set through these, in seconds, and MinGW's headers do
// not name them yet.
constexpr int kTcpKeepAliveIdle = 3;       // TCP_KEEPALIVE (TCP_KEEPIDLE)
constexpr int kTcpKeepAliveInterval = 17;  // TCP_KEEPINTVL

int intOption(NativeSocket handle, int level, int name) {
  DWORD value = 0;
  int len = sizeof value;
  if (getsockopt(static_cast<SOCKET>(handle), level, name, reinterpret_cast<char*>(&value), &len) != 0) return -1;
  // BOOL options may come back as one byte.
  return len == 1 ? static_cast<int>(value & 0xff) : static_cast<int>(value);
}

}  // namespace

TcpOptions ReadTcpOptions(NativeSocket handle) {
  return {intOption(handle, IPPROTO_TCP, TCP_NODELAY), intOption(handle, SOL_SOCKET, SO_KEEPALIVE),
          intOption(handle, IPPROTO_TCP, kTcpKeepAliveIdle), intOption(handle, IPPROTO_TCP, kTcpKeepAliveInterval)};
}

int PendingBytes(NativeSocket handle) {
  u_long n = 0;
  return ioctlsocket(static_cast<SOCKET>(handle), FIONREAD, &n) == 0 ? static_cast<int>(n) : -1;
}

bool SetBufferSize(NativeSocket handle, Buffer which, int bytes) {
  return setsockopt(static_cast<SOCKET>(handle), SOL_SOCKET, which == Buffer::Send ? SO_SNDBUF : SO_RCVBUF,
                    reinterpret_cast<const char*>(&bytes), sizeof bytes) == 0;
}

int ConnectionRefusedCode() { return WSAECONNREFUSED; }

int InvalidArgumentCode() { return WSAEINVAL; }

}  // namespace raziviz::platform::testing
