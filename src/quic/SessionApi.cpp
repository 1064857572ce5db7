// The calls of application threads: they read the state the I/O thread
// publishes under stateMu_, and post work to the I/O thread through the
// inbox.

#include <future>

#include "quic/CloseText.h"
#include "quic/Inbox.h"
#include "quic/Session.h"
#include "quic/Stream.h"

namespace raziviz::quic {

// False means the session is dead and the command was dropped without running, so a caller that
// would wait for its result must return instead. The test of dead_ and the push share one hold of
// pendingMu_.
bool Session::post(Command command) {
  platform::MutexLock lock(pendingMu_);
  if (dead_) return false;
  commands_.push_back(std::move(command));
  schedule(true);
  return true;
}

// The callers here hold pendingMu_. While scheduled_ is set the session is not put in the inbox
// again; a later call can only add the wake. For example, StreamCredit with urgent false schedules
// without a wake, and a following post finds scheduled_ set and just calls Wake.
void Session::schedule(bool wake) {
  if (!scheduled_) {
    scheduled_ = true;
    inbox_->Schedule(shared_from_this(), wake);
  } else if (wake) {
    inbox_->Wake();
  }
}

Status Session::WaitEstablished() {
  platform::MutexLock lock(stateMu_);
  // The end is part of the condition because a connection that fails in the handshake never sets
  // established_, and the caller would block forever.
  stateCv_.Wait(lock, [&]() REQUIRES(stateMu_) { return established_ || end_.Ended(); });
  // Tested before the end, so a connection that was established and has since ended still gives
  // Ok.
  if (established_) return Status::Ok();
  return end_.AsError();
}

Result<std::shared_ptr<Stream>> Session::AcceptStream() {
  platform::MutexLock lock(stateMu_);
  stateCv_.Wait(lock, [&]() REQUIRES(stateMu_) { return !accepted_.empty() || end_.Ended(); });
  // Here the end is tested first: streams still waiting in accepted_ are no longer handed out once
  // the connection has ended.
  if (end_.Ended()) return end_.AsError();
  std::shared_ptr<Stream> s = std::move(accepted_.front());
  accepted_.pop_front();
  return s;
}

// Blocks until the I/O thread has run the command, so a call from the I/O thread itself would wait
// for its own work. The first check only spares a round trip; openStreamNow decides.
Result<std::shared_ptr<Stream>> Session::OpenStream() {
  {
    platform::MutexLock lock(stateMu_);
    if (end_.Ended()) return end_.AsError();
  }
  std::promise<Result<std::shared_ptr<Stream>>> done;
  auto result = done.get_future();
  // Capturing done by reference works because this frame stays in place until result.get()
  // returns.
  if (!post([this, &done](std::uint64_t) { done.set_value(openStreamNow()); })) {
    return End().AsError();
  }
  return result.get();
}

// Runs on the I/O thread and checks again, since the connection may have ended after OpenStream
// looked. pendingAppClose_ is tested separately because a close that waits for confirmation leaves
// phase_ unchanged.
Result<std::shared_ptr<Stream>> Session::openStreamNow() {
  if (phase_ != Phase::Open || pendingAppClose_) {
    std::string text = End().Text;
    return Error{text.empty() ? "connection is not open" : text};
  }
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_.get(), &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    return Error{"stream limit reached: the peer allows no more streams"};
  }
  if (rv != 0) return Error{std::string("QUIC error: ") + ngtcp2_strerror(rv)};
  return newStream(id)->stream;
}

// The reason is copied into the command, which may run after the caller's string is gone. A
// refused post is ignored: a dead session has nothing left to close.
void Session::CloseAsync(std::uint64_t code, const std::string& reason) {
  post([this, code, reason](std::uint64_t now) { appClose(code, reason, now); });
}

// Returns once appClose has run, not once the peer knows: on a client whose handshake is
// unconfirmed, the close packet may still be waiting to be sent.
void Session::Close(std::uint64_t code, const std::string& reason) {
  std::promise<void> done;
  auto finished = done.get_future();
  if (!post([this, code, reason, &done](std::uint64_t now) {
        appClose(code, reason, now);
        done.set_value();
      })) {
    return;
  }
  finished.wait();
}

// Ends the session without telling the peer: fail() records the end and goes straight to Dead, and
// no packet is written. Waits like Close.
void Session::Forget() {
  std::promise<void> done;
  auto finished = done.get_future();
  if (!post([this, &done](std::uint64_t) {
        if (phase_ != Phase::Dead) fail(ConnectionEnd::Cause::Application, Error{kForgottenText});
        done.set_value();
      })) {
    return;
  }
  finished.wait();
}

ConnectionEnd Session::End() const {
  platform::MutexLock lock(stateMu_);
  return end_;
}

PeerSettings Session::Peer() const {
  platform::MutexLock lock(stateMu_);
  return peer_;
}

// Takes no lock, so the counters are not one snapshot: a packet counted between two loads may show
// in BytesSent but not in PacketsSent.
ConnectionStats Session::Stats() const {
  ConnectionStats st;
  st.PacketsSent = packetsSent_.load(std::memory_order_relaxed);
  st.PacketsSentByWriters = packetsSentByWriters_.load(std::memory_order_relaxed);
  st.BytesSent = bytesSent_.load(std::memory_order_relaxed);
  st.PacketsReceived = packetsReceived_.load(std::memory_order_relaxed);
  st.PacketsReceivedByWriters = packetsReceivedByWriters_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < 4; ++i) {
    st.ReceivedByEcn[i] = receivedByEcn_[i].load(std::memory_order_relaxed);
  }
  return st;
}

std::vector<std::uint32_t> Session::OfferedVersions() const {
  platform::MutexLock lock(stateMu_);
  return offeredVersions_;
}

// The stream is queued first, then the calling thread tries to send by itself. pendingMu_ is
// released around sendNow, so dead_ has to be tested again before scheduling.
void Session::StreamReady(std::shared_ptr<Stream> stream) {
  {
    platform::MutexLock lock(pendingMu_);
    if (dead_) return;
    ready_.push_back(std::move(stream));
  }
  if (sendNow()) return;
  // Left for the loop (should it have taken the stream meanwhile, its next
  // turn finds nothing).
  platform::MutexLock lock(pendingMu_);
  if (dead_) return;
  schedule(true);
}

// A null stream queues no credit and only schedules the session. Without urgent, the loop is not
// woken for it.
void Session::StreamCredit(std::shared_ptr<Stream> stream, bool urgent) {
  platform::MutexLock lock(pendingMu_);
  if (dead_) return;
  if (stream) credit_.push_back(std::move(stream));
  schedule(urgent);
}

void Session::StreamReset(std::shared_ptr<Stream> stream, std::uint64_t code, std::uint64_t discarded) {
  post([this, stream = std::move(stream), code, discarded](std::uint64_t) {
    // Settled before the phase test, so the count of unread bytes stays right even when the
    // connection is ending and no credit can be given.
    const std::uint64_t credit = unread_.Settled(discarded);
    if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
    // A stream without a record any more is not shut down, but its bytes still go back to the
    // connection's window below.
    if (ioOf(*stream) != nullptr) ngtcp2_conn_shutdown_stream(conn_.get(), 0, stream->Id(), code);
    if (credit != 0) ngtcp2_conn_extend_max_offset(conn_.get(), credit);
  });
}

// The same settlement as in StreamReset, without a stream to shut down.
void Session::DiscardedCredit(std::uint64_t bytes) {
  post([this, bytes](std::uint64_t) {
    const std::uint64_t credit = unread_.Settled(bytes);
    if (credit != 0 && (phase_ == Phase::Handshake || phase_ == Phase::Open)) {
      ngtcp2_conn_extend_max_offset(conn_.get(), credit);
    }
  });
}

}  // namespace raziviz::quic
