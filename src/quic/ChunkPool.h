#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace raziviz::quic {

// ChunkPool hands out the fixed-size blocks stream buffers are made of and
// takes them back for reuse, process-wide. A block is typically filled on
// one thread and freed on another (written by the application, released by
// the I/O thread on acknowledgement); without the pool every such block is
// fresh memory from the allocator, faulted in page by page. Up to kKeep
// blocks are kept; more go back to the allocator.
class ChunkPool {
 public:
  static constexpr std::size_t kChunkSize = 32 * 1024;
  static constexpr std::size_t kKeep = 512;  // 16 MiB

  struct Return {
    void operator()(std::uint8_t* block) const;
  };
  using Chunk = std::unique_ptr<std::uint8_t[], Return>;

  // Get returns a block of kChunkSize bytes (contents undefined). Any thread.
  static Chunk Get();
};

}  // namespace raziviz::quic
