#include "platform/SocketAddress.h"

#include "platform/WinSocket_win.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace raziviz::platform {

namespace {

constexpr long kWaitSliceMicroseconds = 100 * 1000;

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

}  // namespace

bool EnsureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

int WaitReadable(SOCKET handle, const std::atomic<bool>& closed) {
  for (;;) {
    if (closed.load(std::memory_order_acquire)) return -1;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval slice{0, kWaitSliceMicroseconds};
    const int n = select(0, &readable, nullptr, nullptr, &slice);
    if (n > 0) return 0;
    if (n == SOCKET_ERROR) return WSAGetLastError();
  }
}

std::string SocketAddress::ToString() const {
  char host[INET6_ADDRSTRLEN] = {};
  sockaddr_storage ss{};
  std::memcpy(&ss, bytes.data(), std::min<std::size_t>(size, sizeof ss));
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

std::uint16_t SocketAddress::Port() const {
  sockaddr_storage ss{};
  std::memcpy(&ss, bytes.data(), std::min<std::size_t>(size, sizeof ss));
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

int SocketAddress::Family() const {
  // The bytes of an empty address are zero: AF_UNSPEC.
  return reinterpret_cast<const sockaddr*>(bytes.data())->sa_family;
}

bool SocketAddress::IsWildcard() const {
  if (Family() == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(bytes.data())->sin6_addr);
  }
  if (Family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(bytes.data())->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return false;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (Family() != other.Family()) return false;
  if (Family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(bytes.data());
    const auto* b = reinterpret_cast<const sockaddr_in*>(other.bytes.data());
    return a->sin_port == b->sin_port && std::memcmp(&a->sin_addr, &b->sin_addr, sizeof a->sin_addr) == 0;
  }
  if (Family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(bytes.data());
    const auto* b = reinterpret_cast<const sockaddr_in6*>(other.bytes.data());
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return size == other.size && std::memcmp(bytes.data(), other.bytes.data(), size) == 0;
}

SocketAddress AnyAddress(int family, std::uint16_t port) {
  SocketAddress out;
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(out.bytes.data());
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    out.size = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(out.bytes.data());
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    out.size = sizeof(sockaddr_in);
  }
  return out;
}

const SocketAddress& PreferIpv4(const std::vector<SocketAddress>& addresses) {
  for (const SocketAddress& a : addresses) {
    if (a.Family() == AF_INET) return a;
  }
  return addresses.front();
}

Result<std::vector<SocketAddress>> Resolve(Transport transport, std::string_view host,
                                           std::string_view port) {
  if (!EnsureWinsock()) return Error{"lookup " + std::string(host) + ": " + SystemErrorText(WSASYSNOTREADY)};
  if (!IsValidPort(port)) return Error{"address " + std::string(port) + ": invalid port"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  const std::string hostText(host);
  const std::string portText(port);
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(hostText.empty() ? nullptr : hostText.c_str(), portText.c_str(), &hints, &raw);
  AddrInfoList list(raw);
  if (rc != 0) {
    const std::string why = rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA ? "no such host" : SystemErrorText(rc);
    return Error{"lookup " + hostText + ": " + why};
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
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
  int len = static_cast<int>(a.bytes.size());
  if (getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(a.bytes.data()), &len) == 0) {
    a.size = static_cast<std::uint32_t>(len);
  }
  return a;
}

SocketAddress PeerAddressOf(NativeSocket handle) {
  SocketAddress a;
  int len = static_cast<int>(a.bytes.size());
  if (getpeername(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(a.bytes.data()), &len) == 0) {
    a.size = static_cast<std::uint32_t>(len);
  }
  return a;
}

ErrorKind SystemErrorKind(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return ErrorKind::Refused;
    case WSAETIMEDOUT:
      return ErrorKind::TimedOut;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return ErrorKind::Reset;
    case WSAEINVAL:
      return ErrorKind::InvalidArgument;
    default:
      return ErrorKind::Other;
  }
}

std::string SystemErrorText(int code) {
  // The failures a user meets most read as on Linux: one text for one
  // cause on both systems, and Wine has no texts for Winsock's codes.
  switch (code) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
      return "software caused connection abort";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAEMSGSIZE:
      return "message too long";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAEINVAL:
      return "invalid argument";
    default:
      break;
  }
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

}  // namespace raziviz::platform
