#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quic/ChunkPool.h"
#include "quic/ChunkQueue.h"

namespace raziviz::quic {

// RecvBuffer holds a stream's received bytes in order until the reader
// takes them. Not locked itself; the stream's mutex guards it.
class RecvBuffer {
 public:
  static constexpr std::size_t kChunkSize = ChunkPool::kChunkSize;

  RecvBuffer() = default;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  // Push copies bytes to the end.
  void Push(std::span<const std::uint8_t> bytes);

  // Splice moves every byte of other to the end of this buffer; other ends
  // up empty. Well-filled blocks move without copying, sparse ones are
  // copied, so the blocks held stay in proportion to the bytes.
  void Splice(RecvBuffer& other);

  // Pop moves up to out.size() bytes out; returns how many.
  std::size_t Pop(std::span<std::uint8_t> out);

  // Peek copies up to out.size() bytes from the front, leaving them in
  // place; returns how many.
  std::size_t Peek(std::span<std::uint8_t> out) const;

  // Drop takes up to n bytes from the front unread; returns how many.
  std::size_t Drop(std::size_t n);

  std::size_t Size() const { return size_; }

  // Blocks is the number of blocks held: what the buffer costs in memory.
  std::size_t Blocks() const { return chunks_.size(); }

  // Clear drops every byte; returns how many there were.
  std::size_t Clear();

 private:
  struct Chunk {
    ChunkPool::Chunk data;
    std::size_t used = 0;
  };

  ChunkQueue<Chunk> chunks_;
  std::size_t head_ = 0;  // read position in chunks_.front()
  std::size_t size_ = 0;
};

}  // namespace raziviz::quic
