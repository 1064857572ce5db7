#include "quic/RecvBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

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
  if (other.head_ != 0) {
    // Only a buffer nobody read from moves block by block.
    std::vector<std::uint8_t> rest(other.size_);
    other.Pop(rest);
    Push(rest);
    return;
  }
  for (Chunk& c : other.chunks_) chunks_.push_back(std::move(c));
  size_ += other.size_;
  other.chunks_.clear();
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

std::size_t RecvBuffer::Clear() {
  std::size_t n = size_;
  chunks_.clear();
  head_ = 0;
  size_ = 0;
  return n;
}

}  // namespace raziviz::quic
