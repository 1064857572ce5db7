/*
 * Asks the kernel directly through getsockopt, setsockopt and ioctl, and turns a failed read into
 * -1 and a refused setting into false.
 */
#include "platform/SocketProbe.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace raziviz::platform::testing {

namespace {

int intOption(NativeSocket fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

}  // namespace

TcpOptions ReadTcpOptions(NativeSocket fd) {
  return {intOption(fd, IPPROTO_TCP, TCP_NODELAY), intOption(fd, SOL_SOCKET, SO_KEEPALIVE),
          intOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), intOption(fd, IPPROTO_TCP, TCP_KEEPINTVL)};
}

int PendingBytes(NativeSocket fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

bool SetBufferSize(NativeSocket fd, Buffer which, int bytes) {
  // Linux doubles the size it is given and caps it at a system limit without an error, so true
  // does not promise this exact size.
  return setsockopt(fd, SOL_SOCKET, which == Buffer::Send ? SO_SNDBUF : SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

int ConnectionRefusedCode() { return ECONNREFUSED; }

int InvalidArgumentCode() { return EINVAL; }

}  // namespace raziviz::platform::testing
