#include "quic/UdpEndpoint.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <timeapi.h>

#include <algorithm>
#include <string>

#include "platform/SocketAddress.h"
#include "platform/WinSocket_win.h"
#include "quic/Wakeup.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

// Windows variant: plain sendto / recvfrom, one packet per call. Three
// things of the Linux variant are missing here, each costing speed or a
// server feature, never the client's correctness:
// - no segmentation offload and no batched receive;
// - no ECN marks: setting the TOS byte is not open to ordinary programs, so
//   packets leave unmarked and arrive reported as not ECN-capable (the QUIC
//   library then simply does without ECN);
// - no per-packet local addresses (used by a server on a wildcard address).

namespace raziviz::quic {

namespace {

constexpr std::size_t kBatch = 16;
constexpr std::size_t kMaxDatagram = 65536;
constexpr int kSocketBuffer = 4 * 1024 * 1024;

SOCKET handle(platform::NativeSocket fd) { return static_cast<SOCKET>(fd); }

// wsaText reads like the Linux variant's texts: call, colon, the system's
// reason with a lower-case first letter.
std::string wsaText(const char* call, int error) {
  std::string why = platform::SystemErrorText(error);
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return std::string(call) + ": " + why;
}

void setIntOption(SOCKET s, int level, int name, int value) {
  // Best effort, as on Linux: a missing option only costs speed.
  setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

Result<std::unique_ptr<UdpEndpoint>> UdpEndpoint::Open(const platform::SocketAddress& local, Ecn ecn,
                                                       LocalAddresses addresses) {
  if (addresses == LocalAddresses::PerPacket) {
    return Error{"socket: per-packet local addresses are not supported on this platform"};
  }
  if (!platform::EnsureWinsock()) return Error{wsaText("socket", WSASYSNOTREADY)};
  SOCKET s = socket(local.Family(), SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return Error{wsaText("socket", WSAGetLastError())};
  std::unique_ptr<UdpEndpoint> ep(new UdpEndpoint());
  ep->fd_ = static_cast<platform::NativeSocket>(s);
  ep->ecnMode_ = ecn;

  setIntOption(s, SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  setIntOption(s, SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  // Without this an ICMP "port unreachable" for an earlier datagram makes
  // the next receive fail; QUIC's timers are what notice a dead path.
  BOOL reportResets = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &reportResets, sizeof reportResets, nullptr, 0, &bytes, nullptr,
           nullptr);
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return Error{wsaText("ioctlsocket", WSAGetLastError())};

  if (bind(s, local.Raw(), static_cast<int>(local.size)) != 0) return Error{wsaText("bind", WSAGetLastError())};
  int localSize = sizeof ep->local_.bytes;
  if (getsockname(s, ep->local_.Raw(), &localSize) != 0) {
    return Error{wsaText("getsockname", WSAGetLastError())};
  }
  ep->local_.size = static_cast<std::uint32_t>(localSize);
  ep->gso_ = false;
  ep->rxBuf_.resize(kMaxDatagram);
  return ep;
}

UdpEndpoint::~UdpEndpoint() {
  if (fd_ != platform::kNoSocket) closesocket(handle(fd_));
}

std::size_t UdpEndpoint::Receive(DatagramSink& sink) {
  std::size_t delivered = 0;
  for (std::size_t i = 0; i < kBatch; ++i) {
    platform::SocketAddress peer;
    int peerSize = sizeof peer.bytes;
    int n = recvfrom(handle(fd_), reinterpret_cast<char*>(rxBuf_.data()), static_cast<int>(rxBuf_.size()), 0,
                     peer.Raw(), &peerSize);
    if (n < 0) {
      const int error = WSAGetLastError();
      // A reset or an oversized datagram concerns that datagram only.
      if (error == WSAECONNRESET || error == WSAEMSGSIZE) continue;
      break;
    }
    peer.size = static_cast<std::uint32_t>(peerSize);
    sink.OnDatagram(peer, local_, 0, std::span<const std::uint8_t>(rxBuf_.data(), static_cast<std::size_t>(n)));
    ++delivered;
  }
  return delivered;
}

void UdpEndpoint::setTos(std::uint8_t) {}

int UdpEndpoint::SentTos() const { return tos_; }

// sendOne sends one packet; returns 0 or the WSA error.
int UdpEndpoint::sendOne(const platform::SocketAddress&, const platform::SocketAddress& to, std::span<const std::uint8_t> data,
                         std::size_t) {
  int n = sendto(handle(fd_), reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                 to.Raw(), static_cast<int>(to.size));
  return n == SOCKET_ERROR ? WSAGetLastError() : 0;
}

Status UdpEndpoint::sendNow(const platform::SocketAddress& from, const platform::SocketAddress& to, std::span<const std::uint8_t> data,
                            std::size_t segment, std::uint8_t ecn, std::size_t& sent) {
  setTos(ecn);
  sent = 0;
  while (sent < data.size()) {
    std::size_t n = std::min(segment, data.size() - sent);
    int err = sendOne(from, to, data.subspan(sent, n), segment);
    if (err == WSAEWOULDBLOCK) return Status::Ok();
    if (err != 0 && err != WSAEMSGSIZE && err != WSAENOBUFS) return Error{wsaText("sendto", err)};
    // Sent, or too big for the path (a PMTU probe) or a passing shortage:
    // then the packet counts as lost and QUIC recovers.
    sent += n;
  }
  return Status::Ok();
}

UdpEndpoint::Readiness UdpEndpoint::Wait(const Wakeup& wake, std::uint64_t deadlineNs) {
  WSAPOLLFD fds[2] = {};
  fds[0].fd = handle(fd_);
  fds[0].events = static_cast<SHORT>(POLLRDNORM | (Blocked() ? POLLWRNORM : 0));
  fds[1].fd = handle(wake.Handle());
  fds[1].events = POLLRDNORM;
  INT timeoutMs = -1;
  if (std::uint64_t wait = waitNs(deadlineNs); wait != UINT64_MAX) {
    // The wait counts whole milliseconds: round up, so that a timer due
    // in a few microseconds does not turn the loop into a spin.
    std::uint64_t ms = (wait + 999999) / 1000000;
    timeoutMs = static_cast<INT>(std::min<std::uint64_t>(ms, 24 * 3600 * 1000));
  }
  Readiness r;
  int n = WSAPoll(fds, 2, timeoutMs);
  if (n <= 0) return r;
  r.readable = (fds[0].revents & (POLLRDNORM | POLLERR)) != 0;
  r.writable = (fds[0].revents & POLLWRNORM) != 0;
  r.woken = (fds[1].revents & POLLRDNORM) != 0;
  return r;
}

void UdpEndpoint::TuneIoThread(const char*) {
  // The system timer ticks every 15.6 ms by default, which would stretch
  // every timed wait (pacing, acknowledgements) to that; ask for 1 ms, once
  // per process. Waits shorter than that are rounded up (see Wait).
  static const bool fineTimer = timeBeginPeriod(1) == TIMERR_NOERROR;
  (void)fineTimer;
}

}  // namespace raziviz::quic
