#include "quic/UdpEndpoint.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <timeapi.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/SocketAddress.h"
#include "platform/WinSocket_win.h"
#include "quic/Wakeup.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
// The UDP offload options of Windows 10 version 2004 and later (ws2ipdef.h
// of the Windows SDK), which MinGW-w64's headers lack: the segment size of
// sends, the largest coalesced read, and the control message that gives a
// coalesced read's segment size.
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif
#ifndef UDP_RECV_MAX_COALESCED_SIZE
#define UDP_RECV_MAX_COALESCED_SIZE 3
#endif
#ifndef UDP_COALESCED_INFO
#define UDP_COALESCED_INFO 3
#endif

// Windows variant: WSASendMsg and WSARecvMsg. Against the Linux variant:
// - segmentation offload (USO) where the stack takes UDP_SEND_MSG_SIZE: a
//   batch of equal packets leaves in one WSASendMsg. The size is a socket
//   option, set when a batch's segment size differs from the last one's;
//   where the option is refused (older systems, Wine) one packet per call.
//   Only the option set on the socket is trusted, never the same value as a
//   control message: a stack that ignores the control message (Wine does)
//   would send the whole batch as one oversized datagram;
// - receive coalescing (URO) where the stack takes
//   UDP_RECV_MAX_COALESCED_SIZE: one read may carry several datagrams of
//   one peer, split by the segment size its UDP_COALESCED_INFO gives; reads
//   are one WSARecvMsg each (Winsock has no batch read), up to kBatch a call;
// - ECN as on Linux, through IP_TOS / IPV6_TCLASS and their received
//   control messages. Windows itself leaves the TOS byte to the system
//   unless an administrator allows programs to set it: there packets leave
//   unmarked, the QUIC library's ECN validation fails and it does without;
// - per-packet local addresses (a server on a wildcard address) through
//   IP_PKTINFO / IPV6_PKTINFO. The client, bound to one address, sends no
//   control data.

namespace raziviz::quic {

namespace {

constexpr std::size_t kBatch = 16;
constexpr std::size_t kMaxDatagram = 65536;
// kMaxCoalesced is the largest coalesced read asked for: the most a UDP
// length field can carry.
constexpr DWORD kMaxCoalesced = 65535 - 8;
constexpr int kSocketBuffer = 4 * 1024 * 1024;

SOCKET handle(platform::NativeSocket fd) { return static_cast<SOCKET>(fd); }

// systemError reads like the Linux variant's errors: call, colon, the
// system's reason with a lower-case first letter; and the reason's kind.
Error systemError(const char* call, int error) {
  std::string why = platform::SystemErrorText(error);
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return Error{std::string(call) + ": " + why, platform::SystemErrorKind(error)};
}

void setIntOption(SOCKET s, int level, int name, int value) {
  // Best effort, as on Linux: a missing option only costs speed.
  setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

// recvMsgOf is Winsock's WSARecvMsg, which is reached through the socket
// (an extension function of its provider); null when the provider has none.
LPFN_WSARECVMSG recvMsgOf(SOCKET s) {
  GUID id = WSAID_WSARECVMSG;
  LPFN_WSARECVMSG fn = nullptr;
  DWORD bytes = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr, nullptr) != 0) {
    return nullptr;
  }
  return fn;
}

// recvMsg is WSARecvMsg, looked up once with the first socket: every UDP
// socket of the process has the same provider.
LPFN_WSARECVMSG recvMsg(SOCKET s) {
  static const LPFN_WSARECVMSG fn = recvMsgOf(s);
  return fn;
}

// kControlSpace holds a packet-info record of either family, a
// TOS / traffic class value and a coalesced read's segment size.
constexpr std::size_t kControlSpace =
    WSA_CMSG_SPACE(sizeof(IN6_PKTINFO)) + WSA_CMSG_SPACE(sizeof(int)) + WSA_CMSG_SPACE(sizeof(DWORD));

// udpOption sets one DWORD option of IPPROTO_UDP; returns 0 or the WSA error.
int udpOption(SOCKET s, int name, DWORD value) {
  return setsockopt(s, IPPROTO_UDP, name, reinterpret_cast<const char*>(&value), sizeof value) == 0 ? 0
                                                                                                    : WSAGetLastError();
}

// refusesSegmenting is whether a segmented send's error says the stack
// cannot segment (rather than that the packets could not go).
bool refusesSegmenting(int error) { return error == WSAEINVAL || error == WSAEOPNOTSUPP || error == WSAENOPROTOOPT; }

// putControl writes one control message carrying info into msg's control
// buffer (its first) and sets the buffer's length to it.
template <typename Info>
void putControl(WSAMSG& msg, int level, int type, const Info& info) {
  WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg);
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = WSA_CMSG_LEN(sizeof info);
  std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
  msg.Control.len = WSA_CMSG_SPACE(sizeof info);
}

}  // namespace

Result<std::unique_ptr<UdpEndpoint>> UdpEndpoint::Open(const platform::SocketAddress& local, Ecn ecn,
                                                       LocalAddresses addresses, Offload offload) {
  if (!platform::EnsureWinsock()) return systemError("socket", WSASYSNOTREADY);
  SOCKET s = socket(local.Family(), SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return systemError("socket", WSAGetLastError());
  std::unique_ptr<UdpEndpoint> ep(new UdpEndpoint());
  ep->fd_ = static_cast<platform::NativeSocket>(s);
  ep->ecnMode_ = ecn;

  setIntOption(s, SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  setIntOption(s, SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  // Without this an ICMP "port unreachable" for an earlier datagram makes
  // the next receive fail; QUIC's timers are what notice a dead path.
  BOOL reportResets = FALSE;
  DWORD bytes = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &reportResets, sizeof reportResets, nullptr, 0, &bytes, nullptr, nullptr);
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) return systemError("ioctlsocket", WSAGetLastError());
  if (recvMsg(s) == nullptr) return Error{"socket: no WSARecvMsg"};
  if (local.Family() == AF_INET6) {
    setIntOption(s, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
    setIntOption(s, IPPROTO_IPV6, IPV6_DONTFRAG, 1);
  }
  // Also on IPv6 sockets, for IPv4-mapped peers. Never fragmented: a path
  // MTU probe that does not fit is lost, as on Linux.
  setIntOption(s, IPPROTO_IP, IP_RECVTOS, 1);
  setIntOption(s, IPPROTO_IP, IP_DONTFRAGMENT, 1);
  if (addresses == LocalAddresses::PerPacket) {
    // Without the destination of each datagram a wildcard server would
    // answer from whatever address the system picks, which a client that
    // dialled another one drops: refuse plainly instead.
    const bool v6 = local.Family() == AF_INET6;
    DWORD on = 1;
    if (setsockopt(s, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_PKTINFO : IP_PKTINFO,
                   reinterpret_cast<const char*>(&on), sizeof on) != 0) {
      return systemError("setsockopt", WSAGetLastError()).Prefixed("socket: per-packet local addresses: ");
    }
    ep->perPacket_ = true;
  }

  if (bind(s, local.Raw(), static_cast<int>(local.size)) != 0) return systemError("bind", WSAGetLastError());
  int localSize = sizeof ep->local_.bytes;
  if (getsockname(s, ep->local_.Raw(), &localSize) != 0) {
    return systemError("getsockname", WSAGetLastError());
  }
  ep->local_.size = static_cast<std::uint32_t>(localSize);
  // Both offloads are tried once: an option the stack does not know is
  // refused here, and the endpoint does without for good. Setting the
  // segment size to 0 (no segmentation, the default) asks only whether
  // the option exists; each batch sets its own size (see sendOne).
  // Offload::RefusedOnSend takes segmentation as accepted without asking
  // (its first segmented send is refused anyway), so that the refusal on
  // sending is also tried where the option is refused at open.
  ep->gsoAvailable_ =
      offload == Offload::RefusedOnSend || (offload == Offload::Auto && udpOption(s, UDP_SEND_MSG_SIZE, 0) == 0);
  ep->gso_ = ep->gsoAvailable_;
  ep->gro_ = offload != Offload::Refused && udpOption(s, UDP_RECV_MAX_COALESCED_SIZE, kMaxCoalesced) == 0;
  ep->refuseSegmented_ = offload == Offload::RefusedOnSend;
  ep->rxBuf_.resize(kMaxDatagram);
  return ep;
}

UdpEndpoint::~UdpEndpoint() {
  if (fd_ != platform::kNoSocket) closesocket(handle(fd_));
}

std::size_t UdpEndpoint::Receive(DatagramSink& sink) {
  const LPFN_WSARECVMSG readMsg = recvMsg(handle(fd_));
  std::size_t delivered = 0;
  // Drained once a read finds the queue empty: the loop then reads no more
  // this turn (a read that would fail costs a system call).
  drained_ = false;
  for (std::size_t i = 0; i < kBatch; ++i) {
    platform::SocketAddress peer;
    alignas(WSACMSGHDR) char control[kControlSpace];
    WSABUF buf{static_cast<ULONG>(rxBuf_.size()), reinterpret_cast<char*>(rxBuf_.data())};
    WSAMSG msg{};
    msg.name = peer.Raw();
    msg.namelen = sizeof peer.bytes;
    msg.lpBuffers = &buf;
    msg.dwBufferCount = 1;
    msg.Control = WSABUF{sizeof control, control};
    DWORD n = 0;
    if (readMsg(handle(fd_), &msg, &n, nullptr, nullptr) != 0) {
      const int error = WSAGetLastError();
      // A reset or an oversized datagram concerns that datagram only.
      if (error == WSAECONNRESET || error == WSAEMSGSIZE) continue;
      drained_ = error == WSAEWOULDBLOCK;
      break;
    }
    peer.size = static_cast<std::uint32_t>(msg.namelen);
    platform::SocketAddress to = local_;
    std::uint8_t ecn = 0;
    std::size_t segment = 0;
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
      if (perPacket_ && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && local_.Family() == AF_INET) {
        IN_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
        reinterpret_cast<sockaddr_in*>(to.bytes.data())->sin_addr = info.ipi_addr;
      } else if (perPacket_ && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                 local_.Family() == AF_INET6) {
        IN6_PKTINFO info;
        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
        reinterpret_cast<sockaddr_in6*>(to.bytes.data())->sin6_addr = info.ipi6_addr;
      } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) ||
                 (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
        // An int, or a single byte where the system writes it so.
        int value = 0;
        const std::size_t size = std::min<std::size_t>(c->cmsg_len - WSA_CMSG_LEN(0), sizeof value);
        std::memcpy(&value, WSA_CMSG_DATA(c), size);
        ecn = static_cast<std::uint8_t>(value & 0x3);
      } else if (gro_ && c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_COALESCED_INFO) {
        DWORD size = 0;
        std::memcpy(&size, WSA_CMSG_DATA(c), sizeof size);
        segment = size;
      }
    }
    // A coalesced read holds datagrams of segment bytes, the last one
    // maybe shorter; a read without the record holds one datagram.
    const std::size_t len = n;
    if (segment == 0) segment = len;
    std::size_t off = 0;
    do {  // once at least: an empty datagram is one too
      const std::size_t size = std::min(segment, len - off);
      sink.OnDatagram(peer, to, ecn, std::span<const std::uint8_t>(rxBuf_.data() + off, size));
      ++delivered;
      off += size;
    } while (off < len);
  }
  datagramsReceived_.fetch_add(delivered, std::memory_order_relaxed);
  return delivered;
}

void UdpEndpoint::setTos(std::uint8_t ecn) {
  int tos = ecnMode_ == Ecn::Off ? 0 : ecn;
  if (tos == tos_) return;
  if (local_.Family() == AF_INET6) setIntOption(handle(fd_), IPPROTO_IPV6, IPV6_TCLASS, tos);
  setIntOption(handle(fd_), IPPROTO_IP, IP_TOS, tos);
  tos_ = tos;
}

int UdpEndpoint::SentTos() const {
  int value = 0;
  int len = sizeof value;
  if (local_.Family() == AF_INET6) {
    getsockopt(handle(fd_), IPPROTO_IPV6, IPV6_TCLASS, reinterpret_cast<char*>(&value), &len);
  } else {
    getsockopt(handle(fd_), IPPROTO_IP, IP_TOS, reinterpret_cast<char*>(&value), &len);
  }
  return value;
}

// sendOne makes one WSASendMsg call: a segmented batch when data holds
// more than one segment, from the given source address when each packet
// names its own. Returns 0 or the WSA error.
int UdpEndpoint::sendOne(const platform::SocketAddress& from, const platform::SocketAddress& to,
                         std::span<const std::uint8_t> data, std::size_t segment) {
  if (refuseSegmented_ && data.size() > segment) {
    refuseSegmented_ = false;
    return WSAEINVAL;  // what a stack that cannot segment answers
  }
  // The socket's segment size must cut this call as meant: a batch into
  // its segments, a lone packet not at all (a size of 0, or one no smaller
  // than the packet, leaves it whole).
  std::size_t size = sendSize_;
  if (data.size() > segment) {
    size = segment;
  } else if (sendSize_ != 0 && data.size() > sendSize_) {
    size = 0;
  }
  if (size != sendSize_) {
    if (int err = udpOption(handle(fd_), UDP_SEND_MSG_SIZE, static_cast<DWORD>(size)); err != 0) return err;
    sendSize_ = size;
  }
  WSABUF buf{static_cast<ULONG>(data.size()), reinterpret_cast<char*>(const_cast<std::uint8_t*>(data.data()))};
  WSAMSG msg{};
  msg.name = const_cast<sockaddr*>(to.Raw());
  msg.namelen = static_cast<INT>(to.size);
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  alignas(WSACMSGHDR) char control[kControlSpace] = {};
  if (perPacket_ && (from.Family() == AF_INET || from.Family() == AF_INET6)) {
    msg.Control = WSABUF{sizeof control, control};
    if (from.Family() == AF_INET) {
      IN_PKTINFO info{};
      info.ipi_addr = reinterpret_cast<const sockaddr_in*>(from.bytes.data())->sin_addr;
      putControl(msg, IPPROTO_IP, IP_PKTINFO, info);
    } else {
      IN6_PKTINFO info{};
      info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(from.bytes.data())->sin6_addr;
      putControl(msg, IPPROTO_IPV6, IPV6_PKTINFO, info);
    }
  }
  DWORD sent = 0;
  return WSASendMsg(handle(fd_), &msg, 0, &sent, nullptr, nullptr) == SOCKET_ERROR ? WSAGetLastError() : 0;
}

Status UdpEndpoint::sendNow(const platform::SocketAddress& from, const platform::SocketAddress& to,
                            std::span<const std::uint8_t> data, std::size_t segment, std::uint8_t ecn,
                            std::size_t& sent) {
  setTos(ecn);
  sent = 0;
  while (sent < data.size()) {
    std::span<const std::uint8_t> rest = data.subspan(sent);
    std::size_t n = gso_ ? rest.size() : std::min(segment, rest.size());
    int err = sendOne(from, to, rest.first(n), segment);
    if (err == WSAEWOULDBLOCK) return Status::Ok();
    if (n > segment && refusesSegmenting(err)) {
      // The stack took the option but cannot segment after all: one packet
      // per call from now on, starting with this batch.
      gso_ = false;
      gsoAvailable_ = false;
      continue;
    }
    if (err != 0 && err != WSAEMSGSIZE && err != WSAENOBUFS) return systemError("sendmsg", err);
    // Sent, or too big for the path (a PMTU probe) or a passing shortage:
    // then the packets count as lost and QUIC recovers.
    sent += n;
  }
  return Status::Ok();
}

UdpEndpoint::Readiness UdpEndpoint::Wait(const Wakeup& wake, std::uint64_t deadlineNs, bool watchArrivals) {
  WSAPOLLFD fds[2] = {};
  fds[0].fd = handle(fd_);
  fds[0].events = static_cast<SHORT>((watchArrivals ? POLLRDNORM : 0) | (Blocked() ? POLLWRNORM : 0));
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

const int UdpEndpoint::kReceiveRounds = 4;

bool UdpEndpoint::FineTimedWaits() { return false; }

// Arrivals are not stamped here: QuietNs stays 0 (the loop does not hold
// arrivals where timed waits are coarse).
void UdpEndpoint::StampArrivals() {}

void UdpEndpoint::TuneIoThread(const char*) {
  // The system timer ticks every 15.6 ms by default, which would stretch
  // every timed wait (pacing, acknowledgements) to that; ask for 1 ms, once
  // per process. Waits shorter than that are rounded up (see Wait).
  static const bool fineTimer = timeBeginPeriod(1) == TIMERR_NOERROR;
  (void)fineTimer;
}

}  // namespace raziviz::quic
