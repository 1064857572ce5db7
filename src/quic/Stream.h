#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/ByteSource.h"
#include "platform/Mutex.h"
#include "platform/Result.h"
#include "quic/RecvBuffer.h"
#include "quic/SendBuffer.h"
#include "quic/SendSource.h"
#include "quic/StreamWake.h"
#include "util/FunctionRef.h"

namespace raziviz::quic {

class Session;

// Stream is one bidirectional QUIC stream. Read and Write may run on
// different threads at once; any number of threads may write (each Write's
// bytes stay together). When the connection ends, every blocked call wakes
// with the connection's end text.
class Stream : public platform::ByteSource,
               public platform::ByteSink,
               public SendSource,
               public std::enable_shared_from_this<Stream> {
 public:
  // Made by the session only (see Session::newStream).
  Stream(std::shared_ptr<Session> session, std::int64_t id);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::int64_t Id() const { return id_; }

  // Read blocks until bytes arrive; then it returns at most buf.size() of
  // them. After the peer's FIN and the last byte it returns EndOfStream.
  // Fails with a text when the stream was reset or the connection ended
  // (bytes already received are handed out first).
  platform::IoResult Read(std::span<std::uint8_t> buf) override;

  // Buffered is the bytes received and waiting for the reader.
  std::size_t Buffered() const;

  // WaitReadable blocks, as Read does, until a Read would return at once
  // (bytes, the end or a failure), taking nothing: a reader that gives its
  // buffer back while the stream is quiet waits here without one. The
  // reader's thread only; a QuickReader runs during the wait as during a
  // Read's.
  void WaitReadable();

  // Write queues all of buf, blocking while the send buffer is full (flow
  // control or congestion holds the data back). Fails when the stream was
  // reset, its sending side closed, or the connection ended.
  platform::IoResult Write(std::span<const std::uint8_t> buf) override;

  // WriteGather is Write of the pieces laid end to end, in one call: they
  // stay together as one Write's bytes do (a frame's header and its
  // payload, without copying them into one buffer first).
  platform::IoResult WriteGather(std::span<const std::span<const std::uint8_t>> pieces) override;

  // WriteUntil is Write that waits for room in the send buffer no later
  // than deadline: when the deadline comes first it fails with kind
  // TimedOut, having queued only what fit, so the stream no longer carries
  // whole frames and its caller resets it. Like Write it takes its turn
  // after any Write in progress.
  platform::IoResult WriteUntil(std::span<const std::uint8_t> buf, std::chrono::steady_clock::time_point deadline);

  // Fill puts bytes into the room it is given (pieces laid end to end) and
  // returns how many of the room's first bytes it filled. It refers to the
  // caller's callable, so a write in place allocates nothing for it.
  using Fill = util::FunctionRef<std::size_t(std::span<const std::span<std::uint8_t>>)>;
  // WriteInPlace lets fill put the bytes of one Write straight into the
  // send buffer instead of copying them there: it waits until room for at
  // least minBytes (at most 1 MiB) is free (woken as a blocked Write is), reserves room for
  // up to maxBytes (at least minBytes, less than maxBytes when less fits),
  // calls fill once with it, on this thread and without the stream's lock,
  // and queues the bytes fill says it filled (room past them is given
  // back). Returns how many bytes were queued, 0 when fill filled none;
  // fails as Write does, and when the stream was closed or reset while
  // fill ran (its bytes are then dropped).
  platform::IoResult WriteInPlace(std::size_t minBytes, std::size_t maxBytes, const Fill& fill);

  // CloseWrite sends FIN after every queued byte. It never waits for a
  // Write blocked on a full send buffer: that Write fails at once, having
  // queued only part of its bytes (closing while writing abandons the
  // write). Fails when the stream can no longer send.
  Status CloseWrite();

  // Reset abandons both directions at once with an application error code:
  // queued bytes are dropped and unread ones discarded.
  void Reset(std::uint64_t code);

  // A QuickReader takes the whole messages that start the bytes given,
  // where they arrive, and says how many bytes of them it has dealt with
  // (0: none; the rest goes to the stream's reader as ever), and whether
  // what it left is only the first part of a message it will take once the
  // rest has come (then the reader is not woken for it: the part waits in
  // the stream, uncredited, for the next delivery). It runs on the I/O
  // thread, so it must never block and never call into the session; it
  // runs only while the reader waits in Read at a message boundary (see
  // AtBoundary), so the two never take bytes at once.
  struct QuickTake {
    std::size_t bytes = 0;
    bool restIsPart = false;
  };
  using QuickReader = std::function<QuickTake(std::span<const std::uint8_t>)>;
  // SetQuickReader installs reader before the first Read (the reader's
  // thread). A conversation's messages then cost the reader no wake-up, and
  // neither do the bursts of a busy stream while its reader keeps up: the
  // reader handles what the QuickReader leaves.
  void SetQuickReader(QuickReader reader);
  // AtBoundary tells the stream that its reader holds no bytes it has not
  // handled (the reader's thread, before a Read); the next bytes start a
  // message. It lasts until Read next returns bytes.
  void AtBoundary();
  // kQuickBytes bounds the bytes one delivery may hand a QuickReader (a
  // loop turn's worth of a busy stream: a few coalesced receives).
  static constexpr std::size_t kQuickBytes = 256 * 1024;

  // ---- the session's side, I/O thread ----
  // These move what the I/O thread learned into the state application
  // threads share, under this stream's lock; none of them wakes anyone
  // (WakeWaiters does, once per loop turn).

  struct Delivered {
    bool wakeReader = false;
    std::size_t discarded = 0;  // bytes dropped: the reader is gone
    std::size_t quick = 0;      // bytes the QuickReader took: read, so credit
  };
  // Deliver moves every staged byte (and a FIN after them) to the reader,
  // or, when the reader waits at a boundary, first offers them to the
  // QuickReader, copied into scratch a window of up to kQuickBytes at a
  // time (the I/O thread's buffer, SessionHost::QuickScratch).
  Delivered Deliver(RecvBuffer& staged, bool fin, std::span<std::uint8_t> scratch);
  // ApplyAck frees the bytes before ackedTo (sentTo: the end of the bytes
  // handed to the library so far); true when a blocked writer now finds
  // room enough to go on.
  bool ApplyAck(std::uint64_t ackedTo, std::uint64_t sentTo);
  // LibraryClosed: the QUIC library has closed the stream (both sides
  // done, or reset with an application code) and touches none of its bytes
  // again.
  void LibraryClosed(bool appCodeSet, std::uint64_t code);
  // PeerReset: the peer abandoned its sending side; returns the unread
  // bytes dropped.
  std::size_t PeerReset(std::uint64_t code);
  void PeerStopSending(std::uint64_t code);
  // ConnectionEnded fails both sides with the connection's end, its text
  // and kind (bytes received before it are still read first).
  void ConnectionEnded(const Error& end);
  // DropUnsent forgets every queued byte (the session's last turn).
  void DropUnsent();
  // TakeCredit returns the bytes read since the last call and takes the
  // stream off the session's credit list.
  std::uint64_t TakeCredit();
  // TakeReady takes the stream off the session's ready list.
  void TakeReady();
  // WakeWaiters wakes the reader, the writer or both (see StreamWake).
  void WakeWaiters(StreamWake whom);

  // SendSource.
  Unsent GatherUnsent(std::uint64_t from, std::span<SendBuffer::Piece> out, std::size_t maxBytes,
                      bool finSent) override;

 private:
  // writable reports whether more bytes fit; mu_ held.
  bool writableLocked() const REQUIRES(mu_);
  // refillableLocked reports whether the writer waiting for room may go
  // on: there is room for a good part of the buffer, or for the rest of its
  // write when little is left unsent or nothing sent waits for an
  // acknowledgement; mu_ held.
  bool refillableLocked() const REQUIRES(mu_);
  // awaitRoomLocked waits while fewer than minRoom bytes fit, until a
  // write that still needs `needs` bytes (at least minRoom) may queue more
  // (see refillableLocked), the deadline (when not null) passes, or the
  // sending side ends; returns the failure that ends the write instead, if
  // any.
  std::optional<platform::IoResult> awaitRoomLocked(platform::MutexLock& lock, std::uint64_t minRoom,
                                                    std::uint64_t needs,
                                                    const std::chrono::steady_clock::time_point* deadline)
      REQUIRES(mu_);
  // commitLocked queues the first n bytes of the reserved room and gives
  // the rest back (all of it when n is 0); queue tells whether the stream
  // must go on the session's ready list (after mu_ is let go). Returns the
  // failure instead when the stream was closed or reset meanwhile,
  // dropping the room.
  std::optional<platform::IoResult> commitLocked(std::size_t n, bool& queue) REQUIRES(mu_);
  // write is WriteGather, with a deadline for each wait for room when
  // deadline is not null.
  platform::IoResult write(std::span<const std::span<const std::uint8_t>> pieces,
                           const std::chrono::steady_clock::time_point* deadline);

  const std::int64_t id_;
  // session_ drives this stream; the session drops its reference to the
  // stream when the stream or the connection closes.
  const std::shared_ptr<Session> session_;

  // writerMu_ serializes whole Write calls, so one call's bytes are never
  // interleaved with another's.
  std::mutex writerMu_;

  mutable platform::Mutex mu_;
  platform::CondVar readCv_;
  platform::CondVar writeCv_;

  // Receiving side.
  RecvBuffer recv_ GUARDED_BY(mu_);
  bool recvFin_ GUARDED_BY(mu_) = false;                        // the peer's FIN follows the buffered bytes
  std::optional<std::string> recvError_ GUARDED_BY(mu_);        // reset or connection end
  ErrorKind recvErrorKind_ GUARDED_BY(mu_) = ErrorKind::Reset;  // the connection end's, or Reset
  bool readerWaiting_ GUARDED_BY(mu_) = false;
  bool atBoundary_ GUARDED_BY(mu_) = false;       // the reader holds nothing unhandled
  bool quickBusy_ GUARDED_BY(mu_) = false;        // the QuickReader has the front bytes
  QuickReader quick_ GUARDED_BY(mu_);             // set before the first Read
  std::uint64_t uncredited_ GUARDED_BY(mu_) = 0;  // read but not yet given back as credit
  bool creditQueued_ GUARDED_BY(mu_) = false;     // on the session's credit list

  // Sending side.
  SendBuffer send_ GUARDED_BY(mu_);
  bool finRequested_ GUARDED_BY(mu_) = false;
  bool sendQueued_ GUARDED_BY(mu_) = false;  // on the session's ready list
  std::optional<std::string> sendError_ GUARDED_BY(mu_);
  ErrorKind sendErrorKind_ GUARDED_BY(mu_) = ErrorKind::Reset;  // the connection end's, or Reset
  bool writerWaiting_ GUARDED_BY(mu_) = false;
  std::uint64_t writerNeeds_ GUARDED_BY(mu_) = 0;  // bytes the waiting writer has yet to queue
  std::uint64_t sentTo_ GUARDED_BY(mu_) = 0;       // bytes handed to the library, as of the last ApplyAck
};

}  // namespace raziviz::quic
