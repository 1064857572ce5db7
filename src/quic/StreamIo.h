#pragma once

#include <cstdint>
#include <memory>

#include "quic/RecvBuffer.h"
#include "quic/SendBuffer.h"
#include "quic/StreamWake.h"

namespace raziviz::quic {

class SendSource;
class Stream;

// StreamIo is the session's I/O-thread record of one stream: what arrived
// during the current loop turn, how far the stream has been sent and
// acknowledged, and which of the session's work lists it is on. Only the
// I/O thread touches it; the Stream itself keeps what application threads
// share (under its own lock).
struct StreamIo : std::enable_shared_from_this<StreamIo> {
  static constexpr std::size_t kMaxPieces = 8;

  StreamIo(std::int64_t id, std::shared_ptr<Stream> stream, SendSource* source)
      : Id(id), stream(std::move(stream)), source(source) {}

  const std::int64_t Id;
  // stream is the application's side; null only in the scheduler's tests.
  const std::shared_ptr<Stream> stream;
  // source is where unsent bytes are found: the stream itself, or a test's
  // fake; valid as long as this record.
  SendSource* const source;

  // Receiving. staged_ collects the bytes arriving during one turn of the
  // I/O loop; they move to the stream's reader buffer once per turn, not
  // once per packet.
  RecvBuffer staged;
  bool stagedFin = false;
  bool stagedQueued = false;  // on the session's staged list

  // Acknowledgements. ackedTo is the end of the bytes the peer has
  // acknowledged; applied to the stream's send buffer once per loop turn.
  std::uint64_t ackedTo = 0;
  bool ackQueued = false;  // on the session's acked list

  // Sending (the scheduler's).
  std::uint64_t sentOffset = 0;  // bytes handed to the library
  bool finSent = false;
  bool inSendQueue = false;
  bool dataBlocked = false;  // waiting for the peer's MAX_STREAM_DATA
  // gathered describes unsent bytes [gatherStart, gatherEnd) as found at the
  // last look; those bytes never move or change, so packets are cut from
  // them without asking the stream again.
  SendBuffer::Piece gathered[kMaxPieces] = {};
  std::size_t gatheredCount = 0;
  std::uint64_t gatherStart = 0;
  std::uint64_t gatherEnd = 0;
  bool gatherFin = false;   // FIN goes with the byte at gatherEnd
  std::uint64_t burst = 0;  // bytes sent since this stream's turn began

  bool notifyQueued = false;  // on the session's wake-up list
  // wake says whom the wake-up is for: a stream's reader and writer each
  // wait on their own, and a writer's refill must not wake a reader that
  // has nothing new to read (nor new bytes a writer that has no room).
  StreamWake wake = StreamWake::None;
  bool closedByLibrary = false;  // the library has forgotten the stream
};

}  // namespace raziviz::quic
