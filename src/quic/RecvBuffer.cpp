#include "quic/RecvBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace raziviz::quic {

void RecvBuffer::Push(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (chunks_.empty() || chunks_.back().used == kChunkSize) {
      chunks_.push_back(Chunk{ChunkPool::Get(), 0});
    }
    Chunk& tail = chunks_.back();
    std::size_t n = std::min(bytes.size(), kChunkSize - tail.used);
    std::memcpy(tail.data.get() + tail.used, bytes.data(), n);
    tail.used += n;
    size_ += n;
    bytes = bytes.subspan(n);
  }
}

void RecvBuffer::Splice(RecvBuffer& other) {
  if (other.size_ == 0) return;
  if (chunks_.empty()) {
    chunks_.swap(other.chunks_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
    return;
  }
  // A block at least half full moves as it is; the bytes of a sparser one
  // (a loop turn that brought a packet or two) are copied behind the last
  // byte instead. A reader that falls behind thus holds at most about twice
  // the bytes waiting for it, never a whole block per turn.
  for (std::size_t i = 0; i < other.chunks_.size(); ++i) {
    Chunk& c = other.chunks_[i];
    const std::size_t begin = i == 0 ? other.head_ : 0;
    const std::size_t n = c.used - begin;
    if (begin == 0 && n >= kChunkSize / 2 && n > kChunkSize - chunks_.back().used) {
      chunks_.push_back(std::move(c));
      size_ += n;
    } else {
      Push(std::span<const std::uint8_t>(c.data.get() + begin, n));
    }
  }
  other.chunks_.clear();
  other.head_ = 0;
  other.size_ = 0;
}

std::size_t RecvBuffer::Pop(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size() && !chunks_.empty()) {
    Chunk& front = chunks_.front();
    std::size_t n = std::min(out.size() - got, front.used - head_);
    std::memcpy(out.data() + got, front.data.get() + head_, n);
    head_ += n;
    got += n;
    if (head_ == front.used) {
      chunks_.pop_front();
      head_ = 0;
    }
  }
  size_ -= got;
  return got;
}

std::size_t RecvBuffer::Peek(std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  std::size_t at = head_;
  for (const Chunk& c : chunks_) {
    if (got == out.size()) break;
    std::size_t n = std::min(out.size() - got, c.used - at);
    std::memcpy(out.data() + got, c.data.get() + at, n);
    got += n;
    at = 0;
  }
  return got;
}

std::size_t RecvBuffer::Drop(std::size_t n) {
  std::size_t dropped = 0;
  while (dropped < n && !chunks_.empty()) {
    Chunk& front = chunks_.front();
    std::size_t k = std::min(n - dropped, front.used - head_);
    head_ += k;
    dropped += k;
    if (head_ == front.used) {
      chunks_.pop_front();
      head_ = 0;
    }
  }
  size_ -= dropped;
  return dropped;
}

std::size_t RecvBuffer::Clear() {
  std::size_t n = size_;
  chunks_.clear();
  head_ = 0;
  size_ = 0;
  return n;
}

}  // namespace raziviz::quic
