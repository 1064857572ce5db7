/*
 * Opens a listening TCP socket and hands each accepted connection to TcpSocket. Listen resolves,
 * binds and listens before it constructs the object, so a listener always holds an open
 * descriptor. Close only sets closed_ and shuts the socket down, which makes a blocked Accept
 * return and report the closure, while the destructor releases the descriptor.
 */
#include "platform/TcpListener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/SocketAddress.h"

namespace raziviz::platform {

TcpListener::TcpListener(NativeSocket handle, std::string address, std::uint16_t port)
    : handle_(handle), address_(std::move(address)), port_(port) {}

// Accept must have returned in every thread before this runs, or the descriptor number could be
// reused under it.
TcpListener::~TcpListener() { ::close(handle_); }

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view host, std::string_view port) {
  const std::string where = JoinHostPort(host, port);
  auto addresses = Resolve(Transport::Tcp, host, port);
  if (!addresses) return addresses.error().Prefixed("listen tcp " + where + ": ");
  // Only the first address is tried. The list has at least one entry, because Resolve reports an
  // empty one as an error.
  const SocketAddress& address = addresses->front();
  const int family = reinterpret_cast<const sockaddr*>(address.bytes.data())->sa_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    const int error = errno;
    return Error{"listen tcp " + where + ": socket: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  const int one = 1;
  // Lets a restarted server bind its port again while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()), address.size) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{"listen tcp " + where + ": bind: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{"listen tcp " + where + ": listen: " + SystemErrorText(error), SystemErrorKind(error)};
  }
  // Asked after bind because port "0" gets its real number there; address_ and port_ then hold the
  // number clients can dial.
  const SocketAddress bound = LocalAddressOf(fd);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, bound.ToString(), bound.Port()));
}

Result<std::unique_ptr<TcpSocket>> TcpListener::Accept() {
  for (;;) {
    if (closed_.load(std::memory_order_acquire)) {
      return Error{"accept tcp " + address_ + ": use of closed network connection", ErrorKind::Closed};
    }
    const int fd = ::accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpSocket::Adopt(fd);
    // A connection that was reset before we took it is not our failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    const int error = errno;
    // The shutdown in Close makes accept4 fail with an error of its own; going round again turns
    // that into the Closed error above.
    if (closed_.load(std::memory_order_acquire)) continue;
    return Error{"accept tcp " + address_ + ": " + SystemErrorText(error), SystemErrorKind(error)};
  }
}

void TcpListener::Close() {
  // The first caller alone goes on to shutdown. The flag is set before it, so an Accept that wakes
  // up already sees closed_ as true.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // On Linux shutdown wakes a thread blocked in accept; the descriptor
  // itself stays open until the destructor (see Socket).
  ::shutdown(handle_, SHUT_RDWR);
}

}  // namespace raziviz::platform
