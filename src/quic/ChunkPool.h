#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace raziviz::quic {

// ChunkPool hands out the fixed-size blocks stream buffers are made of and
// takes them back for reuse. A block is typically filled on one thread and
// freed on another (written by the application, released by the I/O thread
// on acknowledgement); without the pool every such block is fresh memory
// from the allocator, faulted in page by page.
//
// The pool keeps what recent use needs, no more: a block that has sat in it
// for kIdleLimit without being asked for goes back to the allocator, which
// is then asked to return its free memory to the system (at most once per
// kIdleLimit). So the blocks of a bulk transfer, or of a connection that
// has ended, do not stay resident once the traffic has passed. At most
// kKeep blocks are kept at any time. Every member is safe from any thread.
class ChunkPool {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kChunkSize = 32 * 1024;
  static constexpr std::size_t kKeep = 512;  // 16 MiB
  static constexpr std::chrono::seconds kIdleLimit{10};

  struct Return {
    // pool_ took the block out; it outlives every block it handed out.
    ChunkPool* pool_ = nullptr;
    void operator()(std::uint8_t* block) const;
  };
  using Chunk = std::unique_ptr<std::uint8_t[], Return>;

  ChunkPool() = default;
  // Frees the blocks kept; every block handed out must be back.
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // Get returns a block of kChunkSize bytes (contents undefined) from the
  // process-wide pool.
  static Chunk Get();
  // Shared is the process-wide pool. Never destroyed: blocks may come back
  // from threads still running at exit.
  static ChunkPool& Shared();

  // Take returns a block of this pool at time now: the one given back
  // last, or a new one.
  Chunk Take(Clock::time_point now);
  // Give takes block back at time now; blocks idle for longer than
  // kIdleLimit, or beyond kKeep, go back to the allocator.
  void Give(std::uint8_t* block, Clock::time_point now);

  // Idle is the number of blocks kept for reuse.
  std::size_t Idle() const;
  // Trims counts the times the pool asked for free memory to be returned.
  std::size_t Trims() const;

 private:
  struct Kept {
    std::uint8_t* block;
    Clock::time_point since;  // when it came back
  };

  // takeIdleLocked moves to out the blocks kept for longer than kIdleLimit
  // (oldest first) and says whether the heap is due for a trim; mu_ held.
  bool takeIdleLocked(Clock::time_point now, std::vector<std::uint8_t*>& out);
  // release frees blocks outside the lock, then trims the heap when due.
  static void release(const std::vector<std::uint8_t*>& blocks, bool trim);

  mutable std::mutex mu_;
  // kept_ holds the blocks for reuse, oldest at the front; Take uses the
  // back, so the front holds the blocks recent use did not need.
  std::deque<Kept> kept_;            // guarded by mu_
  Clock::time_point lastTrim_{};     // guarded by mu_
  std::size_t trims_ = 0;            // guarded by mu_
};

}  // namespace raziviz::quic
