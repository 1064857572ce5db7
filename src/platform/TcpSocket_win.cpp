#include "platform/TcpSocket.h"

#include <algorithm>

#include "platform/WinSocket_win.h"

#include <mstcpip.h>

#include "platform/GatherCursor.h"
#include "platform/SocketAddress.h"

namespace raziviz::platform {

namespace {

// tcp_keepalive counts in milliseconds, so this is 15000, used for both the idle time and the gap
// between probes.
constexpr ULONG kKeepAliveMilliseconds = 15 * 1000;

// Undoes the cast to NativeSocket that Dial makes, for use in Winsock calls.
SOCKET sock(NativeSocket handle) { return static_cast<SOCKET>(handle); }

// Keep-alive finds a dead peer on an idle connection; without it a control
// connection to a vanished server would look up for hours.
void setOptions(SOCKET s) {
  const BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = kKeepAliveMilliseconds;
  values.keepaliveinterval = kKeepAliveMilliseconds;
  // Without an OVERLAPPED structure WSAIoctl requires a place for the byte count, although nothing
  // reads it.
  DWORD returned = 0;
  WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

// Turns "[::1]" into "::1" and leaves a host without both brackets alone.
std::string stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// wsaBuffers fills buffers with what cursor has still to go; returns how
// many it filled. A WSABUF holds less than 4 GiB: a piece over 1 GiB goes
// in several calls, and nothing after it goes in this one.
DWORD wsaBuffers(const GatherCursor& cursor, WSABUF (&buffers)[GatherCursor::kMaxParts]) {
  GatherCursor::Piece parts[GatherCursor::kMaxParts];
  const std::size_t count = cursor.Parts(parts);
  DWORD used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = std::min<std::size_t>(parts[i].size(), 1 << 30);
    buffers[used].buf = const_cast<char*>(reinterpret_cast<const char*>(parts[i].data()));
    buffers[used].len = static_cast<ULONG>(len);
    ++used;
    if (len < parts[i].size()) break;
  }
  return used;
}

}  // namespace

TcpSocket::TcpSocket(NativeSocket handle)
    : handle_(handle), local_(LocalAddressOf(handle).ToString()), remote_(PeerAddressOf(handle).ToString()) {}

TcpSocket::~TcpSocket() { closesocket(sock(handle_)); }

Result<std::unique_ptr<TcpSocket>> TcpSocket::Dial(std::string_view host, std::string_view port) {
  auto addresses = Resolve(Transport::Tcp, stripBrackets(host), port);
  if (!addresses) return addresses.error().Prefixed("dial tcp: ");
  Error firstError;
  for (const SocketAddress& address : *addresses) {
    const int family = reinterpret_cast<const sockaddr*>(address.bytes.data())->sa_family;
    const SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      const int error = WSAGetLastError();
      if (firstError.text.empty()) {
        firstError =
            Error{"dial tcp " + address.ToString() + ": socket: " + SystemErrorText(error), SystemErrorKind(error)};
      }
      continue;
    }
    if (::connect(s, reinterpret_cast<const sockaddr*>(address.bytes.data()), static_cast<int>(address.size)) == 0) {
      setOptions(s);
      return std::unique_ptr<TcpSocket>(new TcpSocket(static_cast<NativeSocket>(s)));
    }
    const int error = WSAGetLastError();
    closesocket(s);
    if (firstError.text.empty()) {
      firstError =
          Error{"dial tcp " + address.ToString() + ": connect: " + SystemErrorText(error), SystemErrorKind(error)};
    }
  }
  return firstError;
}

Result<std::unique_ptr<TcpSocket>> TcpSocket::Dial(std::string_view address) {
  auto parts = SplitHostPort(address);
  if (!parts) return parts.error().Prefixed("dial tcp: ");
  return Dial(parts->host, parts->port);
}

// The returned object owns the handle from here on and closes it in its destructor.
std::unique_ptr<TcpSocket> TcpSocket::Adopt(NativeSocket handle) {
  setOptions(sock(handle));
  return std::unique_ptr<TcpSocket>(new TcpSocket(handle));
}

// Expects a Winsock error code, or the one WaitReadable returned, and gives "write tcp a->b:
// reason".
std::string TcpSocket::failText(const char* op, int code) const {
  return std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + SystemErrorText(code);
}

IoResult TcpSocket::Read(std::span<std::uint8_t> buf) {
  // Answered before the wait, so an empty buffer never blocks.
  if (buf.empty()) return IoResult::Bytes(0);
  // 0 means recv can be called, -1 that the socket was closed on this side, and other values are
  // error codes.
  const int wait = WaitReadable(sock(handle_), closed_);
  if (wait == -1) return IoResult::EndOfStream();
  if (wait != 0) return IoResult::Fail(failText("read", wait), SystemErrorKind(wait));
  // recv takes an int length. A 3 GiB buffer is offered as 1 GiB, which is harmless because a read
  // may always return less than asked.
  const int want = static_cast<int>(std::min<std::size_t>(buf.size(), 1 << 30));
  const int n = ::recv(sock(handle_), reinterpret_cast<char*>(buf.data()), want, 0);
  if (n > 0) return IoResult::Bytes(static_cast<std::size_t>(n));
  // closed_ is looked at again because Close can come between the wait and the recv.
  if (n == 0 || closed_.load(std::memory_order_acquire)) return IoResult::EndOfStream();
  const int error = WSAGetLastError();
  return IoResult::Fail(failText("read", error), SystemErrorKind(error));
}

IoResult TcpSocket::Write(std::span<const std::uint8_t> buf) {
  buf = buf.subspan(std::min(takeOwed(), buf.size()));
  std::size_t done = 0;
  while (done < buf.size()) {
    if (closed_.load(std::memory_order_acquire)) {
      return IoResult::Fail("write tcp " + local_ + "->" + remote_ + ": use of closed network connection",
                            ErrorKind::Closed);
    }
    const int want = static_cast<int>(std::min<std::size_t>(buf.size() - done, 1 << 30));
    const int n = ::send(sock(handle_), reinterpret_cast<const char*>(buf.data() + done), want, 0);
    if (n == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      return IoResult::Fail(failText("write", error), SystemErrorKind(error));
    }
    done += static_cast<std::size_t>(n);
  }
  return IoResult::Bytes(done);
}

IoResult TcpSocket::WriteGather(std::span<const std::span<const std::uint8_t>> pieces) {
  GatherCursor cursor(pieces, takeOwed());
  std::size_t total = 0;
  while (!cursor.Done()) {
    if (closed_.load(std::memory_order_acquire)) {
      IoResult r = IoResult::Fail("write tcp " + local_ + "->" + remote_ + ": use of closed network connection",
                                  ErrorKind::Closed);
      r.n = cursor.Index();
      return r;
    }
    WSABUF buffers[GatherCursor::kMaxParts];
    const DWORD count = wsaBuffers(cursor, buffers);
    DWORD sent = 0;
    if (::WSASend(sock(handle_), buffers, count, &sent, 0, nullptr, nullptr) == SOCKET_ERROR) {
      const int error = WSAGetLastError();
      IoResult r = IoResult::Fail(failText("write", error), SystemErrorKind(error));
      r.n = cursor.Index();
      return r;
    }
    total += sent;
    cursor.Advance(sent);
  }
  return IoResult::Bytes(total);
}

// A Windows socket waits or not for all its calls alike (FIONBIO), and the
// socket's other writers must wait: nothing goes out here.
std::size_t TcpSocket::sendNow(const GatherCursor&) { return 0; }

bool TcpSocket::SendsNow() { return false; }

// Reading without waiting per call is not to be had either: readers read as
// ever (Read).
ReadySource* TcpSocket::Ready() { return nullptr; }

IoResult TcpSocket::ReadReady(std::span<const std::span<std::uint8_t>>) { return IoResult::Bytes(0); }

void TcpSocket::WaitReady() {}

void TcpSocket::WaitGathered(std::uint64_t) {}

void TcpSocket::Close() {
  // The exchange lets one caller through to shutdown, however many threads call Close.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // The handle stays open until the destructor; the reader notices closed_
  // within one wait slice (see WaitReadable).
  ::shutdown(sock(handle_), SD_BOTH);
}

}  // namespace raziviz::platform
