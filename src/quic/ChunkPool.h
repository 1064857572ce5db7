#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/Mutex.h"
#include "platform/Result.h"

namespace raziviz::quic {

// ChunkPool hands out the fixed-size blocks stream buffers are made of and
// takes them back for reuse. A block is typically filled on one thread and
// freed on another (written by the application, released by the I/O thread
// on acknowledgement); without the pool every such block is fresh memory
// from the allocator, faulted in page by page.
//
// The pool keeps what recent use needs, no more: a block that has sat in it
// for the idle limit without being asked for goes back to the allocator,
// which is then asked to return its free memory to the system (at most once
// per idle limit). So the blocks of a bulk transfer, or of a connection that
// has ended, do not stay resident once the traffic has passed. At most
// kKeep blocks are kept at any time.
//
// Giving back and trimming are the tidier's work, on a thread of the pool's
// own: Take and Give, which run on the I/O and relay threads, never free an
// idle block or walk the heap (a trim over a large heap takes milliseconds).
// The tidier sleeps until the oldest kept block turns idle, and without
// timeout while the pool is empty. Every member is safe from any thread.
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

  // A pool whose blocks go back after idleLimit, and which asks trim to
  // return the allocator's free memory to the system.
  explicit ChunkPool(Clock::duration idleLimit = kIdleLimit, std::function<void()> trim = nullptr);
  // Stops and joins the tidier, then frees the blocks kept; every block
  // handed out must be back.
  ~ChunkPool();
  ChunkPool(const ChunkPool&) = delete;
  ChunkPool& operator=(const ChunkPool&) = delete;

  // Get returns a block of kChunkSize bytes (contents undefined) from the
  // process-wide pool.
  static Chunk Get();
  // Shared is the process-wide pool, tidied by its own thread. The pool is
  // never destroyed (blocks may come back from threads still running at
  // exit); its tidier is stopped and joined when the process exits.
  static ChunkPool& Shared();

  // Take returns a block of this pool: the one given back last, or a new
  // one.
  Chunk Take() EXCLUDES(mu_);
  // Give takes block back at time now. Beyond kKeep blocks, the oldest one
  // goes back to the allocator at once.
  void Give(std::uint8_t* block, Clock::time_point now) EXCLUDES(mu_);

  // Tidy does the tidier's work on the caller's thread at time now: the
  // blocks kept for the idle limit go back to the allocator, and the heap
  // is trimmed when blocks went back, unless it was trimmed less than the
  // idle limit ago (then the trim waits for that). Returns when there is
  // work next, or nothing when the pool is empty and no trim is waiting.
  std::optional<Clock::time_point> Tidy(Clock::time_point now) EXCLUDES(mu_);

  // StartTidier runs Tidy on a thread of the pool's own whenever there is
  // work. Fails when the system cannot start a thread; the pool works
  // without one, it only keeps its blocks.
  Status StartTidier() EXCLUDES(mu_);
  // StopTidier wakes the tidier, wherever it waits, and joins it; the pool
  // goes on working untidied. Called by the pool's owner.
  void StopTidier() EXCLUDES(mu_);

  // Idle is the number of blocks kept for reuse.
  std::size_t Idle() const EXCLUDES(mu_);
  // Trims counts the times the pool asked for free memory to be returned.
  std::size_t Trims() const EXCLUDES(mu_);

 private:
  struct Kept {
    std::uint8_t* block;
    Clock::time_point since;  // when it came back
  };

  // nextWorkLocked is when the tidier has work next.
  std::optional<Clock::time_point> nextWorkLocked() const REQUIRES(mu_);
  // runTidier is the tidier thread: Tidy, then sleep until the next work or
  // until StopTidier.
  void runTidier() EXCLUDES(mu_);

  const Clock::duration idleLimit_;
  const std::function<void()> trim_;

  mutable platform::Mutex mu_;
  // kept_ holds the blocks for reuse, oldest at the front; Take uses the
  // back, so the front holds the blocks recent use did not need.
  std::deque<Kept> kept_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> lastTrim_ GUARDED_BY(mu_);
  // trimWaiting_ is true when blocks went back and no trim came since.
  bool trimWaiting_ GUARDED_BY(mu_) = false;
  std::size_t trims_ GUARDED_BY(mu_) = 0;
  // parked_ is true while the tidier sleeps without timeout (the pool was
  // empty): the next Give wakes it.
  bool parked_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  platform::CondVar wake_;
  // tidier_ is last: it uses every member above until joined.
  std::thread tidier_;
};

}  // namespace raziviz::quic
