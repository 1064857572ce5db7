/*
 * Stores stream bytes in fixed-size chunks found by stream offset, with base_ <= acked_ <= end_.
 * Append is a Reserve, a copy and a Commit; Gather hands out pointers into the chunks, and Ack
 * frees whole chunks from the front. Reserved room stays invisible until Commit raises used and
 * end_.
 */
#include "quic/SendBuffer.h"

#include <algorithm>
#include <cstring>

namespace raziviz::quic {

// Each round fills at most four pieces, so longer input takes several rounds.
void SendBuffer::Append(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    std::span<std::uint8_t> room[4];
    const std::size_t got = Reserve(bytes.size(), room);
    std::size_t at = 0;
    for (std::span<std::uint8_t> piece : room) {
      if (piece.empty()) break;  // the room's pieces used up
      std::memcpy(piece.data(), bytes.data() + at, piece.size());
      at += piece.size();
    }
    Commit(got);
    bytes = bytes.subspan(got);
  }
}

std::size_t SendBuffer::Gather(std::uint64_t from, std::span<Piece> out, std::size_t maxBytes) const {
  if (from < base_ || from >= end_) return 0;
  std::size_t index = static_cast<std::size_t>((from - base_) / kChunkSize);
  std::size_t offset = static_cast<std::size_t>((from - base_) % kChunkSize);
  std::size_t pieces = 0;
  while (pieces < out.size() && maxBytes > 0 && index < chunks_.size()) {
    const Chunk& c = chunks_[index];
    // A reserved chunk still has used 0, so the walk ends before it.
    if (offset >= c.used) break;
    std::size_t n = std::min(c.used - offset, maxBytes);
    out[pieces++] = Piece{c.data.get() + offset, n};
    maxBytes -= n;
    offset = 0;
    ++index;
  }
  return pieces;
}

void SendBuffer::Ack(std::uint64_t upTo) {
  if (upTo <= acked_) return;
  acked_ = std::min(upTo, end_);
  // Only whole chunks go: with one and a half chunks acknowledged, the first is freed, base_ moves
  // up by kChunkSize and the second stays.
  while (!chunks_.empty() && chunks_.front().used == kChunkSize && base_ + kChunkSize <= acked_) {
    chunks_.pop_front();
    base_ += kChunkSize;
  }
}

std::size_t SendBuffer::Reserve(std::size_t n, std::span<std::span<std::uint8_t>> out) {
  reserved_ = true;
  // Every chunk before the one holding End() is full.
  std::size_t index = static_cast<std::size_t>((end_ - base_) / kChunkSize);
  std::size_t got = 0;
  std::size_t pieces = 0;
  while (got < n && pieces < out.size()) {
    // When the last chunk is full, or there is none, index equals size() and a new chunk is added.
    if (index == chunks_.size()) chunks_.push_back(Chunk{ChunkPool::Get(), 0});
    Chunk& c = chunks_[index];
    const std::size_t len = std::min(n - got, kChunkSize - c.used);
    out[pieces++] = std::span<std::uint8_t>(c.data.get() + c.used, len);
    got += len;
    ++index;
  }
  return got;
}

// n must not exceed what Reserve returned. If Clear ran in between, the filled bytes are dropped
// and end_ does not move.
void SendBuffer::Commit(std::size_t n) {
  reserved_ = false;
  if (clearedMeanwhile_) {
    clearedMeanwhile_ = false;
    Clear();
    return;
  }
  // Computed afresh because an Ack since Reserve may have removed chunks from the front and moved
  // base_.
  std::size_t index = static_cast<std::size_t>((end_ - base_) / kChunkSize);
  end_ += n;
  while (n > 0) {
    Chunk& c = chunks_[index++];
    const std::size_t len = std::min(n, kChunkSize - c.used);
    c.used += len;
    n -= len;
  }
  Abandon();  // chunks reserved beyond what was filled
}

void SendBuffer::Abandon() {
  reserved_ = false;
  if (clearedMeanwhile_) {
    clearedMeanwhile_ = false;
    Clear();
    return;
  }
  while (!chunks_.empty() && chunks_.back().used == 0) chunks_.pop_back();
}

// end_ is kept, so later bytes continue at the same stream offset. Moving base_ and acked_ up to
// it makes Gather and Held report nothing at once, even while reserved chunks remain.
void SendBuffer::Clear() {
  base_ = end_;
  acked_ = end_;
  if (reserved_) {
    // A writer is filling reserved chunks: they go when it is done.
    clearedMeanwhile_ = true;
    return;
  }
  chunks_.clear();
}

}  // namespace raziviz::quic
