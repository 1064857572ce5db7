/*
 * Starts Winsock, waits for sockets in short slices, resolves names to address values, and
 * translates Winsock error codes. Resolve calls EnsureWinsock before the lookup because Winsock
 * calls fail until WSAStartup has succeeded, then converts both texts to UTF-16 and copies the
 * IPv4 and IPv6 results out of the system's list. Its failures draw on SystemErrorText and
 * SystemErrorKind, which accept the same WSA numbers.
 */
#include "platform/SocketAddress.h"

#include "platform/WideText_win.h"
#include "platform/WinSocket_win.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace raziviz::platform {

namespace {

// 100,000 microseconds is 0.1 s, about the longest WaitReadable takes to notice that closed was
// set while it waits.
constexpr long kWaitSliceMicroseconds = 100 * 1000;

struct AddrInfoDeleter {
  void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};
using AddrInfoList = std::unique_ptr<ADDRINFOW, AddrInfoDeleter>;

}  // namespace

bool EnsureWinsock() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failed start is remembered too, so later calls return false without trying again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Returns 0 when handle is readable, -1 when closed was set, or else the WSA error of select. The
// flag is tested before each slice, so a socket already marked closed gives -1 even if data is
// waiting.
int WaitReadable(SOCKET handle, const std::atomic<bool>& closed) {
  for (;;) {
    if (closed.load(std::memory_order_acquire)) return -1;
    fd_set readable;
    // select rewrites the set, leaving it empty after a timeout, so it has to be filled again on
    // every round.
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval slice{0, kWaitSliceMicroseconds};
    const int n = select(0, &readable, nullptr, nullptr, &slice);
    // Readable also covers a peer that has closed its side, so the read that follows may return 0
    // bytes. A result of 0 here is a timeout and starts the next slice.
    if (n > 0) return 0;
    if (n == SOCKET_ERROR) return WSAGetLastError();
  }
}

Result<std::vector<SocketAddress>> Resolve(Transport transport, std::string_view host, std::string_view port) {
  if (!EnsureWinsock()) {
    return Error{"lookup " + std::string(host) + ": " + SystemErrorText(WSASYSNOTREADY),
                 SystemErrorKind(WSASYSNOTREADY)};
  }
  if (!IsValidPort(port)) return Error{"address " + std::string(port) + ": invalid port", ErrorKind::Malformed};
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = transport == Transport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  const std::string hostText(host);
  const std::string portText(port);
  // The wide form takes the host as Unicode (an internationalised name
  // included); the narrow one would read it in the ANSI code page.
  const std::wstring wideHost = Widen(hostText);
  const std::wstring widePort = Widen(portText);
  ADDRINFOW* raw = nullptr;
  const int rc = GetAddrInfoW(hostText.empty() ? nullptr : wideHost.c_str(), widePort.c_str(), &hints, &raw);
  // Owned from here on, so the error returns and the normal one all release the list through
  // FreeAddrInfoW.
  AddrInfoList list(raw);
  if (rc != 0) {
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return Error{"lookup " + hostText + ": no such host"};
    // GetAddrInfoW returns WSA error numbers directly, so rc can go to both translators without a
    // call to WSAGetLastError.
    return Error{"lookup " + hostText + ": " + SystemErrorText(rc), SystemErrorKind(rc)};
  }
  std::vector<SocketAddress> out;
  for (const ADDRINFOW* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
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
  // Winsock refuses this call for a socket that is not yet bound; size then stays 0 and the caller
  // gets an empty address.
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
  // In UTF-16, then UTF-8: the narrow form would give the text in the ANSI
  // code page (GBK on a Chinese system) inside the UTF-8 log.
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, hence the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 as they are,
  // since no arguments are passed.
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n > 0 && text != nullptr ? Narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  // System messages usually end in a full stop and a line break, which would split an error text
  // that continues after it: a tail of ".\r\n" loses all three characters.
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
}

}  // namespace raziviz::platform
