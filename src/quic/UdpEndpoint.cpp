#include "quic/UdpEndpoint.h"

#include <algorithm>
#include <vector>

#include "quic/Clock.h"

// The parts of the endpoint that every platform shares: how packets the
// system had no room for are kept and retried, and how long a wait lasts.

namespace raziviz::quic {

namespace {

// kBlockedTimerSlackNs is how late a due timer may run while the socket
// refuses datagrams (see waitNs).
constexpr std::uint64_t kBlockedTimerSlackNs = 1000000;  // 1 ms

}  // namespace

std::uint64_t UdpEndpoint::waitNs(std::uint64_t deadlineNs) const {
  if (deadlineNs == UINT64_MAX) return UINT64_MAX;
  const std::uint64_t now = NowNs();
  const std::uint64_t wait = deadlineNs > now ? deadlineNs - now : 0;
  // While the socket refuses datagrams nothing can be sent, and a timer
  // already due (pacing, a pending acknowledgement) would only spin the
  // loop: wait for room, letting such a timer run late by at most the slack.
  return Blocked() ? std::max(wait, kBlockedTimerSlackNs) : wait;
}

void UdpEndpoint::keepPending(const platform::SocketAddress& from, const platform::SocketAddress& to,
                              std::span<const std::uint8_t> rest, std::size_t segment, std::uint8_t ecn) {
  pending_.assign(rest.begin(), rest.end());
  blocked_.store(true, std::memory_order_relaxed);
  pendingFrom_ = from;
  pendingTo_ = to;
  pendingSegment_ = segment;
  pendingEcn_ = ecn;
}

void UdpEndpoint::countSent(std::size_t bytes, std::size_t segment) {
  if (bytes == 0 || segment == 0) return;
  datagramsSent_.fetch_add((bytes + segment - 1) / segment, std::memory_order_relaxed);
  bytesSent_.fetch_add(bytes, std::memory_order_relaxed);
}

Status UdpEndpoint::Send(const platform::SocketAddress& from, const platform::SocketAddress& to,
                         std::span<const std::uint8_t> data, std::size_t segment, std::uint8_t ecn) {
  if (data.empty()) return Status::Ok();
  if (segment == 0 || segment > data.size()) segment = data.size();
  if (Blocked()) return Status::Ok();  // callers check Blocked first; count it lost
  std::size_t sent = 0;
  Status s = sendNow(from, to, data, segment, ecn, sent);
  countSent(sent, segment);
  if (s.ok() && sent < data.size()) keepPending(from, to, data.subspan(sent), segment, ecn);
  return s;
}

Status UdpEndpoint::FlushBlocked() {
  if (pending_.empty()) return Status::Ok();
  std::vector<std::uint8_t> batch;
  batch.swap(pending_);
  blocked_.store(false, std::memory_order_relaxed);
  std::size_t sent = 0;
  Status s = sendNow(pendingFrom_, pendingTo_, batch, pendingSegment_, pendingEcn_, sent);
  countSent(sent, pendingSegment_);
  if (s.ok() && sent < batch.size()) {
    keepPending(pendingFrom_, pendingTo_, std::span<const std::uint8_t>(batch).subspan(sent), pendingSegment_,
                pendingEcn_);
  }
  return s;
}

}  // namespace raziviz::quic
