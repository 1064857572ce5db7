#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <utility>

#include "platform/ByteSource.h"
#include "platform/FrameLock.h"
#include "quic/Stream.h"

namespace raziviz::net::handler {

// StreamWriter is the sending side of one server-opened stream, shared by
// every channel announced on it and by the keep-alive answers: one writer
// at a time holds a turn for all the pieces of its frame, so frames stay
// whole however many threads write.
//
// Data frames queue for their turn; a control frame (a KEEPALIVE answer, a
// DISCONNECTED) goes ahead of queued data, so it leaves right after the
// frame in progress. A frame in progress whose writer has been blocked
// inside one write for longer than the stuck-writer limit (the server
// grants no flow-control room) costs the stream: the control writer resets
// it instead of waiting, which also ends the stuck write. Thread-safe.
class StreamWriter {
 public:
  // kStuckWriterLimit is how long a control frame lets the frame in
  // progress sit in one blocked write before the stream is reset: the
  // client's idle timeout, after which a silent connection would be given
  // up too.
  static constexpr std::chrono::milliseconds kStuckWriterLimit{20000};

  explicit StreamWriter(std::shared_ptr<quic::Stream> stream,
                        std::chrono::milliseconds stuckWriterLimit = kStuckWriterLimit);
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;

  // Turn is one writer's hold on the stream, given back when it goes. An
  // empty Turn (false) was not granted.
  class Turn {
   public:
    // Turn adopts a turn already taken on writer (as DataTurn and
    // ControlTurn take it); nullptr for none.
    explicit Turn(StreamWriter* writer) : writer_(writer) {}
    Turn(Turn&& other) noexcept : writer_(std::exchange(other.writer_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    explicit operator bool() const { return writer_ != nullptr; }

    // Write writes bytes (or the pieces laid end to end) in one write,
    // telling the lock while it blocks, so that a control writer waiting
    // behind can give up on a write the server never lets through.
    platform::IoResult Write(std::span<const std::uint8_t> bytes);
    platform::IoResult Write(std::span<const std::span<const std::uint8_t>> pieces);
    // WriteInPlace is one write whose bytes fill puts straight into the
    // stream's send buffer (quic::Stream::WriteInPlace), told to the lock as
    // Write is.
    platform::IoResult WriteInPlace(std::size_t minBytes, std::size_t maxBytes, const quic::Stream::Fill& fill);

   private:
    // writer_ is the writer whose turn this is; nullptr when not granted.
    StreamWriter* writer_;
  };

  // DataTurn waits for a data frame's turn; empty when stop is requested
  // first (the channel closed).
  Turn DataTurn(std::stop_token stop);
  // ControlTurn waits for a control frame's turn, ahead of queued data.
  // When the frame in progress is stuck past the limit, the stream is reset
  // instead and the turn comes back empty.
  Turn ControlTurn();

  const std::shared_ptr<quic::Stream>& Stream() const { return stream_; }
  // Waiting is the number of writers waiting for a turn.
  int Waiting() const { return turns_.Waiting(); }

 private:
  const std::shared_ptr<quic::Stream> stream_;
  const std::chrono::milliseconds stuckWriterLimit_;
  // turns_ orders the writers: one holder, control frames ahead of data.
  platform::FrameLock turns_;
};

}  // namespace raziviz::net::handler
