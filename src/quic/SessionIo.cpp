// One turn of the I/O loop for a session: datagrams in, the work other
// threads left, packets out, timers, and waking the application threads
// whose streams changed. I/O thread.

#include <algorithm>
#include <cstring>

#include "quic/Clock.h"
#include "quic/CloseText.h"
#include "quic/Inbox.h"
#include "quic/Session.h"
#include "quic/Stream.h"
#include "quic/UdpEndpoint.h"

namespace raziviz::quic {

namespace {

// GSO takes at most 64 segments per call.
constexpr std::size_t kMaxGsoSegments = 64;
// kUnpacedLimit bounds the bytes of acknowledgement-only rounds left out of
// pacing (see Write): what the next round of data waits for them stays
// short (16 KiB at the pacing rate).
constexpr std::uint64_t kUnpacedLimit = 16 * 1024;
// kTimerGranularityNs is the loss timers' granularity: none of them is set
// closer than this to the packets it watches.
constexpr std::uint64_t kTimerGranularityNs = NGTCP2_MILLISECONDS;
// A write a writer sends itself counts towards a flow when it takes at least
// kFlowPackets packets (a conversation's messages take one or two). While
// such writes come at most kLendMaxNs apart, the loop leaves arrivals to
// them for up to kLendWrites of their spacing, at most kLendMaxNs: that is
// how long the stream's peer may wait for an answer the writers do not
// read for it, after the flow stops.
constexpr std::uint64_t kFlowPackets = 8;
constexpr std::uint64_t kLendWrites = 6;
constexpr std::uint64_t kLendMaxNs = 1000 * 1000;

ngtcp2_path pathOf(platform::SocketAddress& local, platform::SocketAddress& remote) {
  // ngtcp2_socklen is socklen_t on Linux, int on Windows.
  return ngtcp2_path{{local.Raw(), static_cast<ngtcp2_socklen>(local.size)},
                     {remote.Raw(), static_cast<ngtcp2_socklen>(remote.size)},
                     nullptr};
}

}  // namespace

void Session::OnPacket(const platform::SocketAddress& from, const platform::SocketAddress& to, std::uint8_t ecn,
                       std::span<const std::uint8_t> packet, std::uint64_t now) {
  assertIoThread();
  packetsReceived_.fetch_add(1, std::memory_order_relaxed);
  receivedByEcn_[ecn & 3].fetch_add(1, std::memory_order_relaxed);
  if (phase_ == Phase::Dead || phase_ == Phase::Draining) return;
  if (phase_ == Phase::Open && now >= idleDeadline()) {
    // The idle timeout passed before this packet was read: the loop did
    // not run meanwhile (the process was stopped, the machine slept). The
    // connection is over, as the peer sees it too; reading what waited in
    // the socket would restart the timer, and the acknowledgements in it
    // would sample a round trip as long as the pause.
    fail(ConnectionEnd::Cause::IdleTimeout, Error{kIdleTimeoutText, ErrorKind::TimedOut});
    return;
  }
  if (phase_ == Phase::Closing) {
    // The peer has not seen our close yet: say it again.
    if (!closePacket_.empty()) {
      [[maybe_unused]] Status st = host_->Endpoint().Send(local_, remote_, closePacket_, closePacket_.size(), 0);
    }
    return;
  }
  platform::SocketAddress peer = from;
  platform::SocketAddress here = to;
  ngtcp2_path path = pathOf(here, peer);
  ngtcp2_pkt_info pi{};
  pi.ecn = ecn;
  int rv = ngtcp2_conn_read_pkt(conn_.get(), &path, &pi, packet.data(), packet.size(), now);
  if (rv != 0) {
    readFailed(rv, now);
    return;
  }
  // Only a packet of this connection keeps it open, not any datagram.
  lastRxNs_ = now;
  afterRead(now);
}

void Session::afterRead(std::uint64_t now) {
  if (justCompleted_) {
    justCompleted_ = false;
    if (!alpnMismatch_.empty()) {
      closeTransport(NGTCP2_CRYPTO_ERROR | 120 /* no_application_protocol */, alpnMismatch_, now);
      return;
    }
    phase_ = Phase::Open;
    version_.store(ngtcp2_conn_get_negotiated_version(conn_.get()));
    // The effective idle timeout: the smaller of ours and the peer's, where
    // either is set.
    idleNs_ = localIdleNs_;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_.get());
    if (remote != nullptr && remote->max_idle_timeout != 0 && (idleNs_ == 0 || remote->max_idle_timeout < idleNs_)) {
      idleNs_ = remote->max_idle_timeout;
    }
    if (keepAliveNs_ != 0) {
      // PING at the configured period, or at half the effective idle
      // timeout when the server asked for a shorter one.
      std::uint64_t period = keepAliveNs_;
      if (idleNs_ != 0 && idleNs_ / 2 < period) period = idleNs_ / 2;
      ngtcp2_conn_set_keep_alive_timeout(conn_.get(), period);
    }
    PeerSettings peer = readPeerSettings();
    {
      platform::MutexLock lock(stateMu_);
      established_ = true;
      peer_ = std::move(peer);
    }
    stateCv_.NotifyAll();
    host_->HandshakeCompleted(*this);
  }
  if (pendingAppClose_ && handshakeConfirmed_) sendAppClose(now);
}

PeerSettings Session::readPeerSettings() const {
  PeerSettings p;
  if (const ngtcp2_transport_params* r = ngtcp2_conn_get_remote_transport_params(conn_.get())) {
    p.MaxIdleTimeoutNs = r->max_idle_timeout;
    p.MaxAckDelayNs = r->max_ack_delay;
    p.AckDelayExponent = r->ack_delay_exponent;
    p.InitialMaxStreamsBidi = r->initial_max_streams_bidi;
    p.InitialMaxStreamsUni = r->initial_max_streams_uni;
    p.InitialMaxStreamDataBidiLocal = r->initial_max_stream_data_bidi_local;
    p.InitialMaxStreamDataBidiRemote = r->initial_max_stream_data_bidi_remote;
    p.InitialMaxStreamDataUni = r->initial_max_stream_data_uni;
    p.InitialMaxData = r->initial_max_data;
    p.ActiveConnectionIdLimit = r->active_connection_id_limit;
    p.MaxDatagramFrameSize = r->max_datagram_frame_size;
    p.DisableActiveMigration = r->disable_active_migration != 0;
  }
  if (role_ == Role::Server) p.ServerName = RequestedServerName(tls_.get());
  return p;
}

void Session::RunPending(std::uint64_t now) { takePending(now, true); }

void Session::takePending(std::uint64_t now, bool fromInbox) {
  assertIoThread();
  {
    platform::MutexLock lock(pendingMu_);
    // A writer's own turn leaves the session on the inbox's list, if it is
    // there: the loop's later turn finds nothing, which does no harm.
    if (fromInbox) scheduled_ = false;
    readyTaken_.swap(ready_);
    creditTaken_.swap(credit_);
    commandsTaken_.swap(commands_);
  }
  bool live = (phase_ == Phase::Handshake || phase_ == Phase::Open) && !pendingAppClose_;
  for (auto& s : creditTaken_) {
    std::uint64_t n = s->TakeCredit();
    if (n == 0) continue;
    uncreditedTotal_.fetch_sub(n, std::memory_order_relaxed);
    const std::uint64_t connection = unread_.Settled(n);
    if (!live) continue;
    if (ioOf(*s) != nullptr) ngtcp2_conn_extend_max_stream_offset(conn_.get(), s->Id(), n);
    if (connection != 0) ngtcp2_conn_extend_max_offset(conn_.get(), connection);
  }
  creditTaken_.clear();
  for (auto& s : readyTaken_) {
    s->TakeReady();
    if (!live) continue;
    if (StreamIo* io = ioOf(*s)) scheduler_.Queue(io->shared_from_this());
  }
  readyTaken_.clear();
  for (Command& c : commandsTaken_) c(now);
  commandsTaken_.clear();
}

bool Session::idle() const {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_.get(), &info);
  return info.bytes_in_flight == 0;
}

bool Session::sendNow() {
  Inbox::Turn turn = inbox_->TryTurn();
  if (!turn.owns_lock()) return false;
  // The turn makes the I/O thread's state ours until EndTurn.
  if (host_ == nullptr || phase_ != Phase::Open || pendingAppClose_) {
    inbox_->EndTurn(turn, UINT64_MAX, false);
    return false;
  }
  // What the loop left for the writers comes first: the acknowledgement
  // of the last write, above all, which makes the connection idle again.
  const std::uint64_t received = packetsReceived_.load(std::memory_order_relaxed);
  const bool read = host_->TakeLentArrivals() != 0;
  packetsReceivedByWriters_.fetch_add(packetsReceived_.load(std::memory_order_relaxed) - received,
                                      std::memory_order_relaxed);
  if (read && (phase_ != Phase::Open || pendingAppClose_ || !idle())) {
    // Read, but the connection is busy: the loop is woken (StreamReady) to
    // answer what came and send.
    NotifyWaiters();
    inbox_->EndTurn(turn, Expiry(), phase_ == Phase::Dead);
    return false;
  }
  if (!idle()) {
    inbox_->EndTurn(turn, UINT64_MAX, false);
    return false;
  }
  const std::uint64_t before = packetsSent_.load(std::memory_order_relaxed);
  const std::uint64_t now = NowNs();
  takePending(now, false);
  Write(now);
  NotifyWaiters();
  const std::uint64_t sent = packetsSent_.load(std::memory_order_relaxed) - before;
  packetsSentByWriters_.fetch_add(sent, std::memory_order_relaxed);
  if (sent >= kFlowPackets) {
    const std::uint64_t gap = now - writerFlowNs_;
    if (writerFlowNs_ == 0 || gap > kLendMaxNs) {
      writerSpacingNs_ = 0;
    } else {
      writerSpacingNs_ = writerSpacingNs_ == 0 ? gap : (writerSpacingNs_ * 3 + gap) / 4;
    }
    writerFlowNs_ = now;
  }
  // The packets sent set timers (loss detection, pacing) that the loop's
  // wait may not cover; a send that found the socket full, or a failure
  // that ended the session, is the loop's to handle now. With nothing left
  // to send the pacing time concerns nobody, and a wake-up for it would
  // cost the loop a context switch per message: the loop is asked to wake
  // no sooner than the timer granularity, which no other timer of packets
  // sent from an idle connection undercuts (the loss timer is at least
  // that far; the acknowledgements went out with these packets).
  std::uint64_t expiry = Expiry();
  if (scheduler_.Queued() == 0) expiry = std::max(expiry, now + kTimerGranularityNs);
  inbox_->EndTurn(turn, expiry, phase_ == Phase::Dead || host_->Endpoint().Blocked());
  return true;
}

void Session::queueNotify(StreamIo* s, StreamWake whom) {
  s->wake = s->wake | whom;
  if (s->notifyQueued) return;
  s->notifyQueued = true;
  notify_.push_back(s->shared_from_this());
}

void Session::NotifyWaiters() {
  assertIoThread();
  flushStaged();
  flushAcked();
  for (auto& s : notify_) {
    s->notifyQueued = false;
    const StreamWake whom = s->wake;
    s->wake = StreamWake::None;
    s->stream->WakeWaiters(whom);
  }
  notify_.clear();
}

bool Session::flushBatch(std::span<const std::uint8_t> data, std::size_t segment, std::uint8_t ecn) {
  if (data.empty()) return true;
  Status st = host_->Endpoint().Send(local_, remote_, data, segment, ecn);
  packetsSent_.fetch_add((data.size() + segment - 1) / segment, std::memory_order_relaxed);
  bytesSent_.fetch_add(data.size(), std::memory_order_relaxed);
  if (!st.ok()) {
    fail(ConnectionEnd::Cause::Network, st.error());
    return false;
  }
  return true;
}

void Session::Write(std::uint64_t now) {
  assertIoThread();
  // A pacing deadline of an earlier round is over whether or not this round
  // sends (a blocked socket returns at once): left set, a past deadline
  // would wake the loop on every turn.
  paceWakeNs_ = UINT64_MAX;
  wroteStream_ = false;
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  UdpEndpoint& ep = host_->Endpoint();
  if (ep.Blocked()) return;
  scheduler_.Recheck(
      [this](const StreamIo& s) { return ngtcp2_conn_get_max_stream_data_left(conn_.get(), s.Id) == 0; });
  std::span<std::uint8_t> buf = host_->TxBuffer();
  const std::size_t pktMax = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_.get());
  // Each packet gets room for the largest the library may write: its path
  // MTU probes are larger than the path's packets so far, and it writes one
  // only where it fits (with room for the path's size alone the path would
  // stay at 1200 bytes for good). Other packets keep to the path's size.
  const std::size_t room = std::max(pktMax, ngtcp2_conn_get_max_tx_udp_payload_size(conn_.get()));
  std::size_t maxPkts =
      std::min({ngtcp2_conn_get_send_quantum(conn_.get()) / pktMax, buf.size() / pktMax, kMaxGsoSegments});
  if (maxPkts == 0) maxPkts = 1;

  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::size_t used = 0;     // bytes of the batch being built
  std::size_t batched = 0;  // packets in it
  std::size_t total = 0;    // packets written in this call
  std::size_t segment = 0;
  std::uint8_t batchEcn = 0;
  SendScheduler::Pick pick;

  const std::uint64_t bytesBefore = bytesSent_.load(std::memory_order_relaxed);
  bool sentStreamData = false;
  for (;;) {
    pick.stream = nullptr;
    pick.count = 0;
    pick.offered = 0;
    pick.fin = false;
    // A paced connection sends stream data while its bucket holds any;
    // acknowledgements and other frames go out regardless.
    const bool paced = pacer_.Limited() && pacer_.Allowance(now) == 0;
    if (!pendingAppClose_ && !paced) {
      bool connBlocked = ngtcp2_conn_get_max_data_left(conn_.get()) == 0;
      scheduler_.Next(connBlocked, pick);
    }
    StreamIo* s = pick.stream;
    bool fin = pick.fin;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_.get(), &ps.path, &pi, buf.data() + used, room, &ndatalen,
                                                    flags, s != nullptr ? s->Id : -1, pick.vecs, pick.count, now);
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        sentStreamData = true;
        scheduler_.Advance(*s, static_cast<std::size_t>(ndatalen), fin, pick.offered);
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          scheduler_.StreamBlocked();
        } else {
          scheduler_.StreamGone();
        }
        continue;
      }
      if (!flushBatch(buf.first(used), segment, batchEcn)) return;
      closeWithError(static_cast<int>(nwrite), std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(nwrite)),
                     now);
      return;
    }
    if (s != nullptr && ndatalen >= 0) {
      sentStreamData = true;
      scheduler_.Advance(*s, static_cast<std::size_t>(ndatalen), fin, pick.offered);
    }
    if (nwrite == 0) {
      if (paced && scheduler_.Queued() != 0) paceWakeNs_ = pacer_.ReadyAt(1, now);
      break;
    }

    std::size_t len = static_cast<std::size_t>(nwrite);
    pacer_.Spend(len);
    if (batched > 0 && (pi.ecn != batchEcn || len > segment)) {
      // Only equal-sized packets (the last may be shorter) with the same
      // ECN mark share a GSO batch.
      if (!flushBatch(buf.first(used), segment, batchEcn)) return;
      std::memmove(buf.data(), buf.data() + used, len);
      used = 0;
      batched = 0;
    }
    if (batched == 0) {
      segment = len;
      batchEcn = pi.ecn;
    }
    used += len;
    ++batched;
    ++total;
    if (len < segment || total >= maxPkts || used + room > buf.size()) {
      if (!flushBatch(buf.first(used), segment, batchEcn)) return;
      used = 0;
      batched = 0;
      if (total >= maxPkts || ep.Blocked()) break;
    }
  }
  if (!flushBatch(buf.first(used), segment, batchEcn)) return;
  // Pacing spaces the next packets by what this round sent. The library
  // counts the bytes sent until this call, so it follows every round that
  // carried stream data: a round left out would have its bytes paced with
  // the next one's, all at once, and a bulk transfer stall for them. A round
  // of acknowledgements alone, with no stream waiting, is left to the next
  // one (up to kUnpacedLimit bytes of them): pacing those few bytes would
  // set a timer a few nanoseconds ahead that concerns no packet, and the
  // loop would go round once more for it after every acknowledgement.
  wroteStream_ = sentStreamData;
  const std::uint64_t roundBytes = bytesSent_.load(std::memory_order_relaxed) - bytesBefore;
  if (roundBytes == 0) return;
  unpacedBytes_ += roundBytes;
  if (!sentStreamData && scheduler_.Queued() == 0 && unpacedBytes_ < kUnpacedLimit) return;
  unpacedBytes_ = 0;
  ngtcp2_conn_update_pkt_tx_time(conn_.get(), now);
}

std::uint64_t Session::LendUntil(std::uint64_t now) const {
  if (phase_ != Phase::Open || wroteStream_ || scheduler_.Queued() != 0 || writerSpacingNs_ == 0) return 0;
  const std::uint64_t until = std::min(writerFlowNs_ + kLendWrites * writerSpacingNs_, now + kLendMaxNs);
  return until > now ? until : 0;
}

std::uint64_t Session::Expiry() const {
  switch (phase_) {
    case Phase::Dead:
      return UINT64_MAX;
    case Phase::Closing:
    case Phase::Draining:
      return closeDeadline_;
    default:
      break;
  }
  std::uint64_t e = ngtcp2_conn_get_expiry(conn_.get());
  if (role_ == Role::Client && !handshakeCompleted_ && silenceNs_ != 0) {
    e = std::min(e, lastRxNs_ + silenceNs_);
  }
  if (phase_ == Phase::Open) e = std::min(e, idleDeadline());
  if (pendingAppClose_) e = std::min(e, pendingCloseDeadline_);
  return std::min(e, paceWakeNs_);
}

std::uint64_t Session::idleDeadline() const {
  if (idleNs_ == 0) return UINT64_MAX;
  // Three probe timeouts where they are longer than the idle timeout (a
  // path of long round trips), as the library allows; its PTO here is
  // without the back-off of unanswered probes, and the deadline counts
  // from the last packet received, whatever was sent since.
  const std::uint64_t allowed = std::max(idleNs_, 3 * ngtcp2_conn_get_pto(conn_.get()));
  return lastRxNs_ >= UINT64_MAX - allowed ? UINT64_MAX : lastRxNs_ + allowed;
}

void Session::OnExpiry(std::uint64_t now) {
  assertIoThread();
  if (phase_ == Phase::Dead) return;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (now >= closeDeadline_) phase_ = Phase::Dead;
    return;
  }
  if (role_ == Role::Client && !handshakeCompleted_ && silenceNs_ != 0 && now >= lastRxNs_ + silenceNs_) {
    fail(ConnectionEnd::Cause::IdleTimeout, Error{kIdleTimeoutText, ErrorKind::TimedOut});
    return;
  }
  if (pendingAppClose_ && now >= pendingCloseDeadline_) {
    sendAppClose(now);
    return;
  }
  if (phase_ == Phase::Open && now >= idleDeadline()) {
    // Closed as the library's idle timer closes it: silently.
    fail(ConnectionEnd::Cause::IdleTimeout, Error{kIdleTimeoutText, ErrorKind::TimedOut});
    return;
  }
  if (now < ngtcp2_conn_get_expiry(conn_.get())) return;
  int rv = ngtcp2_conn_handle_expiry(conn_.get(), now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    fail(ConnectionEnd::Cause::IdleTimeout, Error{kIdleTimeoutText, ErrorKind::TimedOut});
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    fail(ConnectionEnd::Cause::HandshakeTimeout, Error{kHandshakeTimeoutText, ErrorKind::TimedOut});
  } else {
    closeWithError(rv, std::string("QUIC error: ") + ngtcp2_strerror(rv), now);
  }
}

void Session::flushStream(StreamIo* s) {
  s->stagedQueued = false;
  if (s->staged.Size() == 0 && !s->stagedFin) return;
  const std::size_t arrived = s->staged.Size();
  Stream::Delivered d = s->stream->Deliver(s->staged, s->stagedFin, host_->QuickScratch());
  s->stagedFin = false;
  if (!conn_.get()) return;
  if (d.discarded != 0) {
    // Bytes for a stream the application abandoned still used the window.
    ngtcp2_conn_extend_max_offset(conn_.get(), d.discarded);
  } else {
    std::uint64_t connection = unread_.Arrived(arrived);
    if (d.quick != 0) {
      // Read on the spot: the stream's credit goes back at once.
      ngtcp2_conn_extend_max_stream_offset(conn_.get(), s->Id, d.quick);
      connection += unread_.Settled(d.quick);
    }
    if (connection != 0) ngtcp2_conn_extend_max_offset(conn_.get(), connection);
  }
  if (d.wakeReader) queueNotify(s, StreamWake::Reader);
}

void Session::flushStaged() {
  for (auto& s : staged_) {
    if (s->stagedQueued) flushStream(s.get());
  }
  staged_.clear();
}

void Session::flushAcked() {
  for (auto& s : acked_) {
    s->ackQueued = false;
    if (s->stream->ApplyAck(s->ackedTo, s->sentOffset)) queueNotify(s.get(), StreamWake::Writer);
  }
  acked_.clear();
}

}  // namespace raziviz::quic
