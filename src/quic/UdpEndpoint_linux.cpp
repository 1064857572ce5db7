/*
 * Drives one non-blocking UDP socket through Linux's batch calls: recvmmsg to read, sendmsg with
 * UDP_SEGMENT to write, ppoll to wait. The shared Send and FlushBlocked enter at sendNow, which
 * sets the ECN bits, passes the bytes to sendOne call by call and reports how far it got, so that
 * they can keep the rest. Receive goes the other way: it reads a batch into rxBuf_, takes address,
 * ECN, arrival stamp and segment size from the control messages, and cuts coalesced reads back
 * into datagrams for the sink. What the kernel supports is learnt partly in Open (coalescing) and
 * partly from the first refused send (segmentation), and is remembered in flags.
 */
#include "quic/UdpEndpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "quic/Wakeup.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace raziviz::quic {

namespace {

// kBatch is the datagrams one recvmmsg reads: what a held wait gathers at a
// moderate rate (up to some 160, see ArrivalHold) comes in a few calls, the
// last of which tells that no more wait.
constexpr std::size_t kBatch = 48;
// A slot this large holds any UDP payload, coalesced or not, so no read is cut short. With kBatch
// slots the receive buffer takes 48 * 64 KiB = 3 MiB per endpoint.
constexpr std::size_t kMaxDatagram = 65536;
// A request only: the kernel caps it at its configured maximum, and setIntOption ignores the
// result.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

// systemError is a failed call's error: the call, a colon and the system's
// reason, which reads alike whatever produced it ("sendmsg: invalid
// argument"), with the reason's kind.
Error systemError(const char* call, int err) {
  return Error{std::string(call) + ": " + platform::SystemErrorText(err), platform::SystemErrorKind(err)};
}

void setIntOption(int fd, int level, int name, int value) {
  // Best effort: an option the kernel lacks only costs speed or ECN.
  setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

Result<std::unique_ptr<UdpEndpoint>> UdpEndpoint::Open(const platform::SocketAddress& local, Ecn ecn,
                                                       LocalAddresses addresses, Offload offload) {
  int fd = socket(local.Family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return systemError("socket", errno);
  // From here ep owns fd: each later error return closes the socket through the destructor, after
  // errno has been read into the error.
  std::unique_ptr<UdpEndpoint> ep(new UdpEndpoint());
  ep->fd_ = fd;
  ep->ecnMode_ = ecn;

  setIntOption(fd, SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
  setIntOption(fd, SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
  if (local.Family() == AF_INET6) {
    setIntOption(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, 1);
    // Sets "don't fragment": a packet larger than the path MTU fails with EMSGSIZE, which sendNow
    // treats as a loss.
    setIntOption(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, IPV6_PMTUDISC_DO);
  }
  // Also on IPv6 sockets, for IPv4-mapped peers.
  setIntOption(fd, IPPROTO_IP, IP_RECVTOS, 1);
  setIntOption(fd, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO);
  int on = 1;
  if (offload == Offload::Refused) {
    ep->gso_ = false;
    ep->gsoAvailable_ = false;
  } else {
    // Only coalescing is asked for here. Segmentation is assumed (gso_ starts true) until sendNow
    // sees a send refused.
    ep->gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  ep->refuseSegmented_ = offload == Offload::RefusedOnSend;
  if (addresses == LocalAddresses::PerPacket) {
    ep->perPacket_ = true;
    if (local.Family() == AF_INET6) setIntOption(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    setIntOption(fd, IPPROTO_IP, IP_PKTINFO, 1);
  }

  if (bind(fd, local.Raw(), local.size) != 0) return systemError("bind", errno);
  socklen_t localSize = sizeof ep->local_.bytes;
  if (getsockname(fd, ep->local_.Raw(), &localSize) != 0) {
    return systemError("getsockname", errno);
  }
  // getsockname has replaced the buffer's capacity in localSize with the real address length. It
  // must run after bind, since only then is an ephemeral port known.
  ep->local_.size = localSize;
  ep->rxBuf_.resize(kBatch * kMaxDatagram);
  return ep;
}

UdpEndpoint::~UdpEndpoint() {
  if (fd_ >= 0) close(fd_);
}

std::size_t UdpEndpoint::Receive(DatagramSink& sink) {
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage from[kBatch];
  // Room for three int-sized values (TOS, traffic class, coalesced segment size), one packet-info
  // record of the larger family and one arrival stamp. An option that adds another control message
  // needs more space here, or the kernel truncates the list.
  alignas(cmsghdr) char
      control[kBatch][CMSG_SPACE(sizeof(int)) * 3 + CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(timespec))];
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovs[i] = iovec{rxBuf_.data() + i * kMaxDatagram, kMaxDatagram};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_control = control[i];
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  int n;
  do {
    n = recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // A failed call (n is -1, as when nothing waits) counts as drained too; only a full batch of 48
  // leaves this false.
  drained_ = n < static_cast<int>(kBatch);
  quietNs_ = 0;
  if (n <= 0) return 0;
  // latest is the last arrival among the datagrams read, by the stamps'
  // clock, whose time now is readAt.
  timespec latest{};
  timespec readAt{};
  // SO_TIMESTAMPNS stamps use the realtime clock, so the comparison must as well, not the
  // monotonic clock of the deadlines.
  if (stamps_) clock_gettime(CLOCK_REALTIME, &readAt);

  std::size_t delivered = 0;
  for (int i = 0; i < n; ++i) {
    const msghdr& h = msgs[i].msg_hdr;
    std::uint8_t ecn = 0;
    std::size_t segment = 0;
    platform::SocketAddress to = local_;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (perPacket_ && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && local_.Family() == AF_INET) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        // Only the address is replaced; the port stays the one copied from local_.
        reinterpret_cast<sockaddr_in*>(to.bytes.data())->sin_addr = info.ipi_addr;
        continue;
      }
      if (perPacket_ && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO && local_.Family() == AF_INET6) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        reinterpret_cast<sockaddr_in6*>(to.bytes.data())->sin6_addr = info.ipi6_addr;
        continue;
      }
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
        // ECN is the low two bits of the byte: 0xBA gives 2. IPv4 delivers a single byte here,
        // IPv6 an int, hence the two ways of reading.
        ecn = *reinterpret_cast<const unsigned char*>(CMSG_DATA(c)) & 0x3;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int tclass;
        std::memcpy(&tclass, CMSG_DATA(c), sizeof tclass);
        ecn = static_cast<std::uint8_t>(tclass & 0x3);
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at;
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        if (at.tv_sec > latest.tv_sec || (at.tv_sec == latest.tv_sec && at.tv_nsec > latest.tv_nsec)) latest = at;
      } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int gso;
        std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
        segment = static_cast<std::size_t>(gso);
      }
    }
    platform::SocketAddress peer;
    std::memcpy(peer.bytes.data(), &from[i], h.msg_namelen);
    peer.size = h.msg_namelen;
    const std::uint8_t* data = static_cast<const std::uint8_t*>(iovs[i].iov_base);
    std::size_t len = msgs[i].msg_len;
    // Without a UDP_GRO record the read is a single datagram.
    if (segment == 0) segment = len;
    // A coalesced read of 3000 bytes with segment 1200 yields datagrams of 1200, 1200 and 600
    // bytes. They share one peer, destination and ECN value.
    for (std::size_t off = 0; off < len; off += segment) {
      sink.OnDatagram(peer, to, ecn, std::span(data + off, std::min(segment, len - off)));
      ++delivered;
    }
  }
  if (stamps_ && latest.tv_sec != 0) {
    // The nanosecond difference may be negative and the seconds make up for it: read at 5 s + 200
    // ns, latest at 4 s + 999999900 ns gives 1000000000 - 999999700 = 300 ns.
    const std::int64_t ago = (static_cast<std::int64_t>(readAt.tv_sec) - latest.tv_sec) * 1000000000 +
                             (static_cast<std::int64_t>(readAt.tv_nsec) - latest.tv_nsec);
    // The realtime clock can be set back between stamp and reading; a negative age becomes 0
    // instead of wrapping to a huge unsigned value.
    quietNs_ = ago > 0 ? static_cast<std::uint64_t>(ago) : 0;
  }
  datagramsReceived_.fetch_add(delivered, std::memory_order_relaxed);
  return delivered;
}

// tos_ caches the last value set, so a run of batches with the same ECN mark costs no extra system
// calls. An IPv6 socket gets both options, the IPv4 one for IPv4-mapped peers.
void UdpEndpoint::setTos(std::uint8_t ecn) {
  int tos = ecnMode_ == Ecn::Off ? 0 : ecn;
  if (tos == tos_) return;
  if (local_.Family() == AF_INET6) setIntOption(fd_, IPPROTO_IPV6, IPV6_TCLASS, tos);
  setIntOption(fd_, IPPROTO_IP, IP_TOS, tos);
  tos_ = tos;
}

// Asks the kernel rather than returning tos_, so it shows what really took effect.
int UdpEndpoint::SentTos() const {
  int value = 0;
  socklen_t len = sizeof value;
  if (local_.Family() == AF_INET6) {
    getsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &value, &len);
  } else {
    getsockopt(fd_, IPPROTO_IP, IP_TOS, &value, &len);
  }
  return value;
}

// sendOne makes one sendmsg call: a GSO batch when data holds more than one
// segment, from the given source address when each packet names its own.
// Returns 0, or the errno of the failure.
int UdpEndpoint::sendOne(const platform::SocketAddress& from, const platform::SocketAddress& to,
                         std::span<const std::uint8_t> data, std::size_t segment) {
  // Fires once, and only for a segmented send, so sendNow's fallback runs exactly as after a real
  // refusal.
  if (refuseSegmented_ && data.size() > segment) {
    refuseSegmented_ = false;
    return EIO;  // what a device that cannot segment answers
  }
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr h{};
  h.msg_name = const_cast<sockaddr*>(to.Raw());
  h.msg_namelen = to.size;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  h.msg_control = control;
  // CMSG_FIRSTHDR and CMSG_NXTHDR check against this length, so it must be the full buffer while
  // messages are added; it shrinks to the used part before sending. The buffer is zeroed because
  // CMSG_NXTHDR may look at the next header's length.
  h.msg_controllen = sizeof control;
  std::size_t used = 0;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  // put adds one control message and moves on to the next slot.
  auto put = [&](int level, int type, const auto& value) {
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof value);
    std::memcpy(CMSG_DATA(c), &value, sizeof value);
    used += CMSG_SPACE(sizeof value);
    c = CMSG_NXTHDR(&h, c);
  };
  // The kernel expects the segment size as a 16-bit value.
  if (data.size() > segment) put(SOL_UDP, UDP_SEGMENT, static_cast<std::uint16_t>(segment));
  if (perPacket_ && from.Family() == AF_INET) {
    in_pktinfo info{};
    // On sending, ipi_spec_dst is the source address; the interface index stays 0, which leaves
    // the interface to routing.
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(from.bytes.data())->sin_addr;
    put(IPPROTO_IP, IP_PKTINFO, info);
  } else if (perPacket_ && from.Family() == AF_INET6) {
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(from.bytes.data())->sin6_addr;
    put(IPPROTO_IPV6, IPV6_PKTINFO, info);
  }
  h.msg_controllen = used;
  if (used == 0) h.msg_control = nullptr;
  for (;;) {
    // A UDP send takes all the bytes or none, so success needs no byte count.
    if (sendmsg(fd_, &h, 0) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

Status UdpEndpoint::sendNow(const platform::SocketAddress& from, const platform::SocketAddress& to,
                            std::span<const std::uint8_t> data, std::size_t segment, std::uint8_t ecn,
                            std::size_t& sent) {
  setTos(ecn);
  sent = 0;
  while (sent < data.size()) {
    std::span<const std::uint8_t> rest = data.subspan(sent);
    // For 3000 bytes in segments of 1200, this is one call of 3000 with segmentation, or calls of
    // 1200, 1200 and 600 without.
    std::size_t n = gso_ ? rest.size() : std::min(segment, rest.size());
    int err = sendOne(from, to, rest.first(n), segment);
    if (err == 0) {
      sent += n;
      continue;
    }
    // A full socket buffer is no error: Ok with sent below data.size() tells Send and FlushBlocked
    // to keep the remainder.
    if (err == EAGAIN || err == EWOULDBLOCK) return Status::Ok();
    if (n > segment && (err == EIO || err == EINVAL)) {
      // The device or kernel cannot segment: one packet per call from now on.
      gso_ = false;
      // Also cleared so that SetSegmentOffload(true) cannot turn segmentation back on. sent has
      // not moved, so the loop retries the same bytes, and n no longer exceeds segment, so this
      // branch cannot repeat.
      gsoAvailable_ = false;
      continue;
    }
    if (err == EMSGSIZE || err == ENOBUFS) {
      // Too big for the path (a PMTU probe) or a passing shortage: the
      // packets count as lost and QUIC recovers.
      sent += n;
      continue;
    }
    return systemError("sendmsg", err);
  }
  return Status::Ok();
}

const int UdpEndpoint::kReceiveRounds = 1;

bool UdpEndpoint::FineTimedWaits() { return true; }

// stamps_ records whether the kernel agreed; without it Receive leaves quietNs_ at 0.
void UdpEndpoint::StampArrivals() {
  int on = 1;
  stamps_ = setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

// Both settings apply to the calling thread alone, so the I/O thread must make this call itself.
// The slack is in nanoseconds.
void UdpEndpoint::TuneIoThread(const char* name) {
  // The default 50 us timer slack would stretch every pacing wait.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  prctl(PR_SET_NAME, name, 0UL, 0UL, 0UL);
}

UdpEndpoint::Readiness UdpEndpoint::Wait(const Wakeup& wake, std::uint64_t deadlineNs, bool watchArrivals) {
  pollfd fds[3];
  // POLLOUT is asked for only while packets are pending: a socket with room is writable nearly all
  // the time and would end each wait at once.
  fds[0] = pollfd{fd_, static_cast<short>((watchArrivals ? POLLIN : 0) | (Blocked() ? POLLOUT : 0)), 0};
  fds[1] = pollfd{wake.Handle(), POLLIN, 0};
  fds[2] = pollfd{wake.TimerHandle(), POLLIN, 0};
  timespec ts{};
  timespec* timeout = nullptr;
  if (std::uint64_t wait = waitNs(deadlineNs); wait != UINT64_MAX) {
    // A wait of 1500000000 ns becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
    ts.tv_sec = static_cast<time_t>(wait / 1000000000u);
    ts.tv_nsec = static_cast<long>(wait % 1000000000u);
    timeout = &ts;
  }
  Readiness r;
  int n = ppoll(fds, 3, timeout, nullptr);
  // A timeout and an interrupting signal look alike: nothing is ready, and the caller has to check
  // its deadlines itself.
  if (n <= 0) return r;
  // poll reports POLLERR even when not asked for. Counting it as readable leads to a Receive,
  // whose read collects the pending socket error; left there, it would make each later wait return
  // immediately.
  r.readable = (fds[0].revents & (POLLIN | POLLERR)) != 0;
  r.writable = (fds[0].revents & POLLOUT) != 0;
  r.woken = ((fds[1].revents | fds[2].revents) & POLLIN) != 0;
  return r;
}

}  // namespace raziviz::quic
