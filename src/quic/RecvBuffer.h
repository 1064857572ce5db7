#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>

namespace raziviz::quic {

// RecvBuffer holds a stream's received bytes in order until the reader
// takes them. Not locked itself; the stream's mutex guards it.
class RecvBuffer {
 public:
  static constexpr std::size_t kChunkSize = 32 * 1024;

  RecvBuffer() = default;
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  // Push copies bytes to the end.
  void Push(std::span<const std::uint8_t> bytes);

  // Pop moves up to out.size() bytes out; returns how many.
  std::size_t Pop(std::span<std::uint8_t> out);

  std::size_t Size() const { return size_; }

  // Clear drops every byte; returns how many there were.
  std::size_t Clear();

 private:
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t used = 0;
  };
  std::unique_ptr<std::uint8_t[]> newChunk();

  std::deque<Chunk> chunks_;
  std::size_t head_ = 0;  // read position in chunks_.front()
  std::size_t size_ = 0;
  // spare_ is one emptied chunk kept back for the next Push.
  std::unique_ptr<std::uint8_t[]> spare_;
};

}  // namespace raziviz::quic
