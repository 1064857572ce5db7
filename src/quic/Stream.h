#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/ByteSource.h"
#include "platform/Result.h"
#include "quic/RecvBuffer.h"
#include "quic/SendBuffer.h"

namespace raziviz::quic {

class Session;

// Stream is one bidirectional QUIC stream. Read and Write may run on
// different threads at once; any number of threads may write (each Write's
// bytes stay together). When the connection ends, every blocked call wakes
// with the connection's end text.
class Stream : public platform::ByteSource,
               public platform::ByteSink,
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

  // Write queues all of buf, blocking while the send buffer is full (flow
  // control or congestion holds the data back). Fails when the stream was
  // reset, its sending side closed, or the connection ended.
  platform::IoResult Write(std::span<const std::uint8_t> buf) override;

  // CloseWrite sends FIN after every queued byte. It never waits for a
  // Write blocked on a full send buffer: that Write fails at once, having
  // queued only part of its bytes (closing while writing abandons the
  // write). Fails when the stream can no longer send.
  Status CloseWrite();

  // Reset abandons both directions at once with an application error code:
  // queued bytes are dropped and unread ones discarded.
  void Reset(std::uint64_t code);

 private:
  friend class Session;

  // writable reports whether more bytes fit; mu_ held.
  bool writableLocked() const;

  const std::int64_t id_;
  // session_ drives this stream; the session drops its reference to the
  // stream when the stream or the connection closes.
  const std::shared_ptr<Session> session_;

  // writerMu_ serializes whole Write calls, so one call's bytes are never
  // interleaved with another's.
  std::mutex writerMu_;

  mutable std::mutex mu_;
  std::condition_variable readCv_;
  std::condition_variable writeCv_;

  // Receiving side (mu_).
  RecvBuffer recv_;
  bool recvFin_ = false;                   // the peer's FIN follows the buffered bytes
  std::optional<std::string> recvError_;   // reset or connection end
  bool readerWaiting_ = false;
  std::uint64_t uncredited_ = 0;           // read but not yet given back as credit
  bool creditQueued_ = false;              // on the session's credit list

  // Sending side (mu_).
  SendBuffer send_;
  bool finRequested_ = false;
  bool sendQueued_ = false;                // on the session's ready list
  std::optional<std::string> sendError_;
  bool writerWaiting_ = false;

  // I/O thread only.
  // staged_ collects the bytes arriving during one turn of the I/O loop;
  // they move to recv_ (under mu_) once per turn, not once per packet.
  RecvBuffer staged_;
  bool stagedFin_ = false;
  bool stagedQueued_ = false;      // on the session's staged list
  // ackedTo_ is the end of the bytes the peer has acknowledged; applied to
  // send_ once per loop turn.
  std::uint64_t ackedTo_ = 0;
  bool ackQueued_ = false;         // on the session's acked list
  std::uint64_t sentOffset_ = 0;   // bytes handed to the library
  bool finSent_ = false;
  bool inSendQueue_ = false;
  bool dataBlocked_ = false;       // waiting for the peer's MAX_STREAM_DATA
  bool notifyQueued_ = false;      // on the I/O thread's wake-up list
  bool closedByLibrary_ = false;
  // gathered_ describes unsent bytes [gatherStart_, gatherEnd_) as found at
  // the last look under mu_; those bytes never move or change, so packets
  // are cut from them without taking the lock again.
  static constexpr std::size_t kMaxPieces = 8;
  SendBuffer::Piece gathered_[kMaxPieces] = {};
  std::size_t gatheredCount_ = 0;
  std::uint64_t gatherStart_ = 0;
  std::uint64_t gatherEnd_ = 0;
  bool gatherFin_ = false;  // FIN goes with the byte at gatherEnd_
  std::uint64_t burst_ = 0;  // bytes sent since this stream's turn began
};

}  // namespace raziviz::quic
