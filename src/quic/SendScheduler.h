#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "quic/StreamIo.h"

namespace raziviz::quic {

// SendScheduler decides which stream the next packet serves. Streams with
// something to send wait in a queue and take turns in bursts, so a message
// of a few kilobytes leaves whole instead of spread over packets
// interleaved with every other stream's; a stream out of stream credit
// waits aside until the peer raises its window. I/O thread only; it never
// calls the QUIC library, the session hands it what the library says.
class SendScheduler {
 public:
  // kGatherBytes: bytes of one stream offered to the library per packet
  // attempt; a packet holds far less, the rest is simply offered again.
  static constexpr std::size_t kGatherBytes = 64 * 1024;
  // kBurst: bytes a stream sends before the next stream's turn.
  static constexpr std::uint64_t kBurst = 16 * 1024;

  // Pick describes what the next packet may carry of one stream.
  struct Pick {
    StreamIo* stream = nullptr;
    ngtcp2_vec vecs[StreamIo::kMaxPieces] = {};
    std::size_t count = 0;    // vecs used
    std::size_t offered = 0;  // bytes they describe
    bool fin = false;         // FIN goes with the last of them
  };

  // Queue puts a stream in line unless it is there already or closed.
  void Queue(const std::shared_ptr<StreamIo>& s);

  // Next chooses the stream the next packet serves and puts it at the
  // front; false when no stream has anything to send. With connBlocked
  // (no connection credit) only a bare FIN can go; streams with data keep
  // their place.
  bool Next(bool connBlocked, Pick& out);

  // Advance records that `sent` bytes of the front stream's offer went into
  // a packet (and its FIN, when offered and everything offered went).
  void Advance(StreamIo& s, std::size_t sent, bool finOffered, std::size_t offered);

  // StreamBlocked moves the front stream aside until its window grows;
  // StreamGone drops it (its sending side is shut or the library forgot it).
  void StreamBlocked();
  void StreamGone();

  // Recheck puts back in line every blocked stream whose window has grown:
  // stillBlocked(s) tells one still waiting. The peer's MAX_STREAM_DATA
  // announces itself too (Unblocked), but a stream is never forgotten this
  // way.
  template <class StillBlocked>
  void Recheck(StillBlocked stillBlocked) {
    for (auto it = blocked_.begin(); it != blocked_.end();) {
      StreamIo* s = it->get();
      if (!s->closedByLibrary && s->dataBlocked && stillBlocked(*s)) {
        ++it;
        continue;
      }
      s->dataBlocked = false;
      Queue(*it);
      it = blocked_.erase(it);
    }
  }

  // Unblocked: the peer raised the stream's window.
  void Unblocked(const std::shared_ptr<StreamIo>& s);

  // Abandon empties the queue when the connection closes: nothing more is
  // sent. Clear drops every reference (the session's last turn).
  void Abandon() { queue_.clear(); }
  void Clear();

  std::size_t Queued() const { return queue_.size(); }
  std::size_t BlockedCount() const { return blocked_.size(); }

 private:
  std::deque<std::shared_ptr<StreamIo>> queue_;
  std::vector<std::shared_ptr<StreamIo>> blocked_;  // waiting for stream credit
};

}  // namespace raziviz::quic
