#include "quic/Stream.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/GatherCursor.h"
#include "quic/CloseText.h"
#include "quic/Session.h"

namespace raziviz::quic {

namespace {

// kSendLimit bounds the bytes a stream holds unacknowledged: Write blocks
// beyond it, which is how flow control and congestion reach the writer.
constexpr std::uint64_t kSendLimit = 4 * 1024 * 1024;
// kRefillRoom: a writer that found the send buffer full is woken once there
// is room for this much, rather than at every acknowledgement: a bulk writer
// costs one wake-up per kRefillRoom bytes, not one per write (a pump's
// writes are a read's worth, far less). A write whose rest fits in less
// room goes on with less once the stream is about to run out of bytes to
// send (fewer than kRefillRoom unsent: on a path whose window keeps most of
// the buffer in flight the connection would otherwise idle while the
// writer waits), or once nothing of it is in flight (the peer's credit
// holds the rest back: a peer that stops reading must not hold back a
// write that has room for its rest).
constexpr std::uint64_t kRefillRoom = kSendLimit / 4;
// kCreditBatch: credit goes back to the I/O thread in batches of this size
// (per stream, or summed over the connection) so a reader costs no wake-up
// per read; far below the windows, so the sender never stalls on it.
constexpr std::uint64_t kCreditBatch = 64 * 1024;
// kReservePieces bounds the chunks one round of a write fills (at 32 KiB
// each, more than the room a waiting writer is woken for).
constexpr std::size_t kReservePieces = 40;

}  // namespace

Stream::Stream(std::shared_ptr<Session> session, std::int64_t id) : id_(id), session_(std::move(session)) {}

Stream::~Stream() {
  // Bytes received but never read still count against the connection's
  // window; hand them back or the window shrinks for good.
  std::uint64_t unread = recv_.Size() + uncredited_;
  if (unread != 0) session_->DiscardedCredit(unread);
}

bool Stream::writableLocked() const { return send_.Held() < kSendLimit; }

bool Stream::refillableLocked() const {
  const std::uint64_t held = send_.Held();
  if (held >= kSendLimit) return false;
  const std::uint64_t room = kSendLimit - held;
  if (room >= kRefillRoom) return true;
  if (room < writerNeeds_) return false;
  const std::uint64_t acked = send_.End() - held;
  const std::uint64_t sent = std::max(sentTo_, acked);
  return send_.End() - sent < kRefillRoom || sent == acked;
}

platform::IoResult Stream::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return platform::IoResult::Bytes(0);
  platform::MutexLock lock(mu_);
  for (;;) {
    if (quickBusy_) {
      // The QuickReader has the front bytes: what it leaves is ours next.
      readerWaiting_ = true;
      readCv_.Wait(lock);
      readerWaiting_ = false;
      continue;
    }
    if (recv_.Size() > 0) {
      atBoundary_ = false;
      std::size_t n = recv_.Pop(buf);
      uncredited_ += n;
      std::uint64_t total = session_->uncreditedTotal_.fetch_add(n, std::memory_order_relaxed) + n;
      bool urgent = uncredited_ >= kCreditBatch || total >= kCreditBatch;
      bool queue = !creditQueued_;
      creditQueued_ = true;
      lock.Unlock();
      if (queue || urgent) session_->StreamCredit(queue ? shared_from_this() : nullptr, urgent);
      return platform::IoResult::Bytes(n);
    }
    // Every failure of a stream is its abandonment: a reset by either side,
    // a close without the FIN, or the connection's end.
    if (recvError_) return platform::IoResult::Fail(*recvError_, recvErrorKind_);
    if (recvFin_) return platform::IoResult::EndOfStream();
    readerWaiting_ = true;
    readCv_.Wait(lock);
    readerWaiting_ = false;
  }
}

void Stream::WaitReadable() {
  platform::MutexLock lock(mu_);
  while (quickBusy_ || (recv_.Size() == 0 && !recvError_ && !recvFin_)) {
    readerWaiting_ = true;
    readCv_.Wait(lock);
    readerWaiting_ = false;
  }
}

std::size_t Stream::Buffered() const {
  platform::MutexLock lock(mu_);
  return recv_.Size();
}

platform::IoResult Stream::Write(std::span<const std::uint8_t> buf) {
  const std::span<const std::uint8_t> one[] = {buf};
  return write(one, nullptr);
}

platform::IoResult Stream::WriteGather(std::span<const std::span<const std::uint8_t>> pieces) {
  return write(pieces, nullptr);
}

platform::IoResult Stream::WriteUntil(std::span<const std::uint8_t> buf,
                                      std::chrono::steady_clock::time_point deadline) {
  const std::span<const std::uint8_t> one[] = {buf};
  return write(one, &deadline);
}

platform::IoResult Stream::write(std::span<const std::span<const std::uint8_t>> pieces,
                                 const std::chrono::steady_clock::time_point* deadline) {
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  if (total == 0) return platform::IoResult::Bytes(0);
  std::lock_guard<std::mutex> writer(writerMu_);
  std::size_t done = 0;                   // bytes of all pieces queued
  platform::GatherCursor cursor(pieces);  // how far the pieces are queued
  do {
    platform::MutexLock lock(mu_);
    if (std::optional<platform::IoResult> ended = awaitRoomLocked(lock, 1, total - done, deadline)) return *ended;
    // As much as fits, piece after piece. The room is reserved under the
    // lock and filled without it: the I/O thread's looks at the stream
    // (unsent bytes, acknowledgements) need not wait for the copy.
    const std::uint64_t room = kSendLimit - send_.Held();
    std::array<std::span<std::uint8_t>, kReservePieces> dest;
    const std::size_t got = send_.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(room, total - done)), dest);
    lock.Unlock();
    for (std::span<std::uint8_t> d : dest) {
      while (!d.empty()) {
        cursor.Done();  // past empty pieces
        platform::GatherCursor::Piece next;
        cursor.Parts(std::span(&next, 1));
        const std::size_t n = std::min(next.size(), d.size());
        std::memcpy(d.data(), next.data(), n);
        d = d.subspan(n);
        cursor.Advance(n);
      }
    }
    lock.Lock();
    bool queue = false;
    if (std::optional<platform::IoResult> ended = commitLocked(got, queue)) return *ended;
    done += got;
    lock.Unlock();
    if (queue) session_->StreamReady(shared_from_this());
  } while (done < total);
  return platform::IoResult::Bytes(done);
}

std::optional<platform::IoResult> Stream::awaitRoomLocked(platform::MutexLock& lock, std::uint64_t minRoom,
                                                          std::uint64_t needs,
                                                          const std::chrono::steady_clock::time_point* deadline) {
  if (!sendError_ && !finRequested_ && send_.Held() + minRoom > kSendLimit) {
    writerWaiting_ = true;
    writerNeeds_ = needs;
    auto room = [&]() REQUIRES(mu_) { return sendError_ || finRequested_ || refillableLocked(); };
    bool roomy = true;
    if (deadline == nullptr) {
      writeCv_.Wait(lock, room);
    } else {
      // At the deadline any room will do.
      roomy = writeCv_.WaitUntil(lock, *deadline, room) || writableLocked();
    }
    writerWaiting_ = false;
    if (!roomy) {
      return platform::IoResult::Fail("write timed out: the peer grants no room on stream " + std::to_string(id_),
                                      ErrorKind::TimedOut);
    }
  }
  if (sendError_) return platform::IoResult::Fail(*sendError_, sendErrorKind_);
  if (finRequested_) {
    return platform::IoResult::Fail("write after the stream's sending side was closed", ErrorKind::Closed);
  }
  return std::nullopt;
}

std::optional<platform::IoResult> Stream::commitLocked(std::size_t n, bool& queue) {
  queue = false;
  if (sendError_ || finRequested_) {
    // Closed or reset while the room was filled: the bytes were never queued.
    send_.Abandon();
    if (sendError_) return platform::IoResult::Fail(*sendError_, sendErrorKind_);
    return platform::IoResult::Fail("write after the stream's sending side was closed", ErrorKind::Closed);
  }
  if (n == 0) {
    send_.Abandon();
    return std::nullopt;
  }
  send_.Commit(n);
  queue = !sendQueued_;
  sendQueued_ = true;
  return std::nullopt;
}

platform::IoResult Stream::WriteInPlace(std::size_t minBytes, std::size_t maxBytes, const Fill& fill) {
  // A waiting writer is woken once kRefillRoom is free: no more can be
  // promised.
  minBytes = std::min<std::size_t>(std::max<std::size_t>(minBytes, 1), kRefillRoom);
  maxBytes = std::max(maxBytes, minBytes);
  std::lock_guard<std::mutex> writer(writerMu_);
  platform::MutexLock lock(mu_);
  if (std::optional<platform::IoResult> ended = awaitRoomLocked(lock, minBytes, maxBytes, nullptr)) return *ended;
  // Reserved under the lock and filled without it, as Write's copy is.
  const std::uint64_t room = kSendLimit - send_.Held();
  std::array<std::span<std::uint8_t>, kReservePieces> dest;
  const std::size_t got = send_.Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(room, maxBytes)), dest);
  std::size_t pieces = 0;
  while (pieces < dest.size() && !dest[pieces].empty()) ++pieces;
  lock.Unlock();
  const std::size_t filled = std::min(got, fill(std::span<const std::span<std::uint8_t>>(dest.data(), pieces)));
  lock.Lock();
  bool queue = false;
  if (std::optional<platform::IoResult> ended = commitLocked(filled, queue)) return *ended;
  lock.Unlock();
  if (queue) session_->StreamReady(shared_from_this());
  return platform::IoResult::Bytes(filled);
}

Status Stream::CloseWrite() {
  // Not serialized with Write (writerMu_): a Write blocked on flow control
  // would hold the closer until the peer reads, perhaps never.
  bool queue;
  bool writerWaiting;
  {
    platform::MutexLock lock(mu_);
    if (finRequested_) return Status::Ok();
    if (sendError_) return Error{*sendError_, sendErrorKind_};
    finRequested_ = true;
    queue = !sendQueued_;
    sendQueued_ = true;
    writerWaiting = writerWaiting_;
  }
  if (writerWaiting) writeCv_.NotifyAll();
  if (queue) session_->StreamReady(shared_from_this());
  return Status::Ok();
}

void Stream::Reset(std::uint64_t code) {
  std::uint64_t discarded;
  {
    platform::MutexLock lock(mu_);
    discarded = recv_.Clear();
    if (!recvError_) recvError_ = "stream reset";
    if (!sendError_) sendError_ = "stream reset";
  }
  readCv_.NotifyAll();
  writeCv_.NotifyAll();
  session_->StreamReset(shared_from_this(), code, discarded);
}

// ------------------------------------------------------ the session's side

void Stream::SetQuickReader(QuickReader reader) {
  platform::MutexLock lock(mu_);
  quick_ = std::move(reader);
}

void Stream::AtBoundary() {
  platform::MutexLock lock(mu_);
  atBoundary_ = true;
}

Stream::Delivered Stream::Deliver(RecvBuffer& staged, bool fin, std::span<std::uint8_t> scratch) {
  Delivered d;
  platform::MutexLock lock(mu_);
  if (recvError_) {
    d.discarded = staged.Clear();
    return d;
  }
  recv_.Splice(staged);
  if (fin) recvFin_ = true;
  // The QuickReader sees the bytes a window of scratch at a time: a window
  // whose end cuts a frame starts the next at that frame.
  while (quick_ && atBoundary_ && readerWaiting_ && !recvFin_ && !recvError_ && recv_.Size() > 0) {
    const std::size_t n = recv_.Peek(scratch.first(std::min(kQuickBytes, scratch.size())));
    const bool more = recv_.Size() > n;  // bytes beyond this window
    // Outside the lock: the QuickReader may take locks of its own, and a
    // reader that wakes meanwhile waits for it (quickBusy_), so the reader
    // cannot replace it before it returns.
    quickBusy_ = true;
    const QuickReader* quick = &quick_;
    lock.Unlock();
    const QuickTake taken = (*quick)(std::span<const std::uint8_t>(scratch.data(), n));
    lock.Lock();
    quickBusy_ = false;
    // A reset meanwhile cleared the buffer: nothing is left to take.
    d.quick += recv_.Drop(std::min(taken.bytes, n));
    if (recvError_) break;
    if (recv_.Size() == 0) return d;
    if (!taken.restIsPart) break;  // the reader's
    if (!more) return d;           // the start of a frame waits for its rest
    if (taken.bytes == 0) break;   // a frame larger than a window
  }
  // Bytes left for the reader: the QuickReader waits until the reader has
  // handled them (a part of a frame it wrote is the reader's to finish).
  if (recv_.Size() > 0) atBoundary_ = false;
  d.wakeReader = readerWaiting_;
  return d;
}

bool Stream::ApplyAck(std::uint64_t ackedTo, std::uint64_t sentTo) {
  platform::MutexLock lock(mu_);
  send_.Ack(ackedTo);
  sentTo_ = sentTo;
  return writerWaiting_ && refillableLocked();
}

void Stream::LibraryClosed(bool appCodeSet, std::uint64_t code) {
  platform::MutexLock lock(mu_);
  if (!recvFin_ && !recvError_) {
    recvError_ = appCodeSet ? "stream reset (error code " + HexCode(code) + ")" : std::string("stream closed");
  }
  if (!sendError_) sendError_ = "stream closed";
  send_.Clear();
}

std::size_t Stream::PeerReset(std::uint64_t code) {
  platform::MutexLock lock(mu_);
  std::size_t dropped = recv_.Clear();
  if (!recvError_) recvError_ = "stream reset by peer (error code " + HexCode(code) + ")";
  return dropped;
}

void Stream::PeerStopSending(std::uint64_t code) {
  platform::MutexLock lock(mu_);
  if (!sendError_) sendError_ = "stream stopped by peer (error code " + HexCode(code) + ")";
}

void Stream::ConnectionEnded(const Error& end) {
  platform::MutexLock lock(mu_);
  if (!recvFin_ && !recvError_) {
    recvError_ = end.text;
    recvErrorKind_ = end.kind;
  }
  if (!sendError_) {
    sendError_ = end.text;
    sendErrorKind_ = end.kind;
  }
}

void Stream::DropUnsent() {
  platform::MutexLock lock(mu_);
  send_.Clear();
}

std::uint64_t Stream::TakeCredit() {
  platform::MutexLock lock(mu_);
  std::uint64_t n = uncredited_;
  uncredited_ = 0;
  creditQueued_ = false;
  return n;
}

void Stream::TakeReady() {
  platform::MutexLock lock(mu_);
  sendQueued_ = false;
}

void Stream::WakeWaiters(StreamWake whom) {
  if (Has(whom, StreamWake::Reader)) readCv_.NotifyAll();
  if (Has(whom, StreamWake::Writer)) writeCv_.NotifyAll();
}

SendSource::Unsent Stream::GatherUnsent(std::uint64_t from, std::span<SendBuffer::Piece> out, std::size_t maxBytes,
                                        bool finSent) {
  Unsent u;
  platform::MutexLock lock(mu_);
  u.pieces = send_.Gather(from, out, maxBytes);
  for (std::size_t i = 0; i < u.pieces; ++i) u.bytes += out[i].len;
  u.fin = finRequested_ && !finSent && from + u.bytes == send_.End();
  return u;
}

}  // namespace raziviz::quic
