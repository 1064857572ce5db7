/*
 * Turns host and port texts into socket addresses, reads a socket's own and peer address back from
 * the kernel, and gives errno values a text and a kind. Resolve checks the port, answers a dotted
 * IPv4 host with a numeric port by itself, and otherwise copies the resolver's list into values,
 * so its result outlives that list. Its system failures pass through SystemErrorText and
 * SystemErrorKind, which take the same saved errno value.
 */
#include "platform/SocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace raziviz::platform {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

std::string lowerFirst(std::string text) {
  if (!text.empty()) text.front() = static_cast<char>(std::tolower(static_cast<unsigned char>(text.front())));
  return text;
}

}  // namespace

Result<std::vector<SocketAddress>> Resolve(Transport transport, std::string_view host, std::string_view port) {
  if (!IsValidPort(port)) return Error{"address " + std::string(port) + ": invalid port", ErrorKind::Malformed};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  const std::string hostText(host);
  const std::string portText(port);
  // A dotted IPv4 address with a port number is its own answer. The
  // resolver would give the same one address, through a deep stack that
  // stays resident in every channel thread that dials a local service.
  in_addr v4{};
  if (std::isdigit(static_cast<unsigned char>(portText.front())) && inet_pton(AF_INET, hostText.c_str(), &v4) == 1) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(std::stoul(portText)));
    in.sin_addr = v4;
    SocketAddress a;
    std::memcpy(a.bytes.data(), &in, sizeof in);
    a.size = sizeof in;
    return std::vector<SocketAddress>{a};
  }
  addrinfo* raw = nullptr;
  // Without a host the resolver gives the loopback addresses.
  const int rc = getaddrinfo(hostText.empty() ? nullptr : hostText.c_str(), portText.c_str(), &hints, &raw);
  // Takes ownership before rc is tested, so each return below frees the list; a null raw runs no
  // deleter.
  AddrInfoList list(raw);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) {
      // EAI_SYSTEM means the cause is in errno. It is copied first because building the message
      // may allocate and change errno.
      const int error = errno;
      return Error{"lookup " + hostText + ": " + SystemErrorText(error), SystemErrorKind(error)};
    }
    if (rc == EAI_NONAME || rc == EAI_NODATA) return Error{"lookup " + hostText + ": no such host"};
    return Error{"lookup " + hostText + ": " + lowerFirst(gai_strerror(rc))};
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    // An entry larger than the 128 bytes of storage is skipped, since the copy below would overrun
    // it.
    if (ai->ai_addrlen > sizeof(SocketAddress{}.bytes)) continue;
    SocketAddress a;
    std::memcpy(a.bytes.data(), ai->ai_addr, ai->ai_addrlen);
    a.size = static_cast<std::uint32_t>(ai->ai_addrlen);
    out.push_back(a);
  }
  if (out.empty()) return Error{"lookup " + hostText + ": no suitable address"};
  return out;
}

SocketAddress LocalAddressOf(NativeSocket handle) {
  SocketAddress a;
  socklen_t len = sizeof a.bytes;
  // len goes in as the capacity and comes back as the length used; on failure size stays 0, which
  // marks the empty address.
  if (getsockname(handle, reinterpret_cast<sockaddr*>(a.bytes.data()), &len) == 0) a.size = len;
  return a;
}

SocketAddress PeerAddressOf(NativeSocket handle) {
  SocketAddress a;
  socklen_t len = sizeof a.bytes;
  if (getpeername(handle, reinterpret_cast<sockaddr*>(a.bytes.data()), &len) == 0) a.size = len;
  return a;
}

ErrorKind SystemErrorKind(int code) {
  switch (code) {
    case ECONNREFUSED:
      return ErrorKind::Refused;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case ECONNRESET:
    case ECONNABORTED:
    // EPIPE comes from writing to a connection already shut down, so callers see it as the same
    // kind as a reset.
    case EPIPE:
      return ErrorKind::Reset;
    case EINVAL:
      return ErrorKind::InvalidArgument;
    default:
      return ErrorKind::Other;
  }
}

std::string SystemErrorText(int code) {
  char buf[256];
  // The GNU form returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return lowerFirst(text != nullptr ? text : "unknown error");
}

}  // namespace raziviz::platform
