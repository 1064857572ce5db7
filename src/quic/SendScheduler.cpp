#include "quic/SendScheduler.h"

#include <algorithm>

#include "quic/SendSource.h"

namespace raziviz::quic {

void SendScheduler::Queue(const std::shared_ptr<StreamIo>& s) {
  if (s->inSendQueue || s->closedByLibrary) return;
  s->inSendQueue = true;
  queue_.push_back(s);
}

void SendScheduler::Unblocked(const std::shared_ptr<StreamIo>& s) {
  s->dataBlocked = false;
  Queue(s);
}

bool SendScheduler::Next(bool connBlocked, Pick& out) {
  for (auto it = queue_.begin(); it != queue_.end();) {
    StreamIo* s = it->get();
    if (s->closedByLibrary || s->dataBlocked) {
      s->inSendQueue = false;
      it = queue_.erase(it);
      continue;
    }
    if (s->sentOffset >= s->gatherEnd) {
      // The pieces described last time are used up: look at the stream's
      // buffer again (the only time sending takes the stream's lock).
      SendSource::Unsent u = s->source->GatherUnsent(s->sentOffset, s->gathered, kGatherBytes, s->finSent);
      s->gatheredCount = u.pieces;
      s->gatherStart = s->sentOffset;
      s->gatherEnd = s->sentOffset + u.bytes;
      s->gatherFin = u.fin;
    }
    bool hasData = s->sentOffset < s->gatherEnd;
    if (!hasData && !s->gatherFin) {
      s->inSendQueue = false;
      s->burst = 0;
      it = queue_.erase(it);
      continue;
    }
    if (hasData && connBlocked) {
      ++it;  // waits for connection credit; keeps its place
      continue;
    }
    // Describe [sentOffset, gatherEnd) from the remembered pieces.
    std::uint64_t skip = s->sentOffset - s->gatherStart;
    std::size_t n = 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < s->gatheredCount; ++i) {
      const SendBuffer::Piece& p = s->gathered[i];
      if (skip >= p.len) {
        skip -= p.len;
        continue;
      }
      out.vecs[n].base = const_cast<std::uint8_t*>(p.data) + skip;
      out.vecs[n].len = p.len - static_cast<std::size_t>(skip);
      total += out.vecs[n].len;
      ++n;
      skip = 0;
    }
    if (it != queue_.begin()) std::iter_swap(it, queue_.begin());
    out.stream = s;
    out.count = n;
    out.fin = s->gatherFin;
    out.offered = total;
    return true;
  }
  return false;
}

void SendScheduler::Advance(StreamIo& s, std::size_t sent, bool finOffered, std::size_t offered) {
  s.sentOffset += sent;
  if (finOffered && sent == offered) {
    s.finSent = true;
    s.gatherFin = false;
  }
  // The stream stays queued even when all it offered went out: bytes
  // appended since the last look are found by the next Next, which drops
  // the stream only when there is truly nothing left. s is at the front
  // (Next put it there).
  s.burst += sent;
  if (s.burst >= kBurst && queue_.size() > 1) {
    s.burst = 0;
    std::shared_ptr<StreamIo> front = std::move(queue_.front());
    queue_.pop_front();
    queue_.push_back(std::move(front));
  }
}

void SendScheduler::StreamBlocked() {
  StreamIo& s = *queue_.front();
  s.dataBlocked = true;
  s.inSendQueue = false;
  blocked_.push_back(std::move(queue_.front()));
  queue_.pop_front();
}

void SendScheduler::StreamGone() {
  queue_.front()->inSendQueue = false;
  queue_.pop_front();
}

void SendScheduler::Clear() {
  queue_.clear();
  blocked_.clear();
}

}  // namespace raziviz::quic
