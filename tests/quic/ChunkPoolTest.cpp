#include "quic/ChunkPool.h"

#include <gtest/gtest.h>

#include <vector>

namespace raziviz::quic {
namespace {

using namespace std::chrono_literals;
using Clock = ChunkPool::Clock;

std::vector<ChunkPool::Chunk> take(ChunkPool& pool, std::size_t n, Clock::time_point now) {
  std::vector<ChunkPool::Chunk> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(pool.Take(now));
  return out;
}

void giveBack(ChunkPool& pool, std::vector<ChunkPool::Chunk>& chunks, Clock::time_point now) {
  for (auto& c : chunks) pool.Give(c.release(), now);
  chunks.clear();
}

// After a burst the pool keeps what recent use asked for; the rest goes back
// to the allocator, and the heap is trimmed once for it.
TEST(ChunkPool, BlocksRecentUseDidNotNeedGoBackAndTheHeapIsTrimmedOnce) {
  ChunkPool pool;
  // Real time: a block dropped as a chunk comes back at Clock::now().
  const Clock::time_point t0 = Clock::now();
  auto burst = take(pool, 8, t0);
  giveBack(pool, burst, t0);
  EXPECT_EQ(pool.Idle(), 8u);

  // Steady use of two blocks at a time keeps those two fresh.
  auto steady = take(pool, 2, t0 + 5s);
  giveBack(pool, steady, t0 + 5s);
  EXPECT_EQ(pool.Trims(), 0u) << "nothing has been idle for long yet";

  auto one = pool.Take(t0 + 11s);
  EXPECT_EQ(pool.Idle(), 1u) << "the six the burst alone needed went back";
  EXPECT_EQ(pool.Trims(), 1u);

  // More idle blocks soon after: given back, but the heap was trimmed a
  // moment ago.
  pool.Give(one.release(), t0 + 12s);
  auto late = pool.Take(t0 + 16s);
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(pool.Trims(), 1u);

  pool.Give(late.release(), t0 + 16s);
  auto again = pool.Take(t0 + 40s);
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(pool.Trims(), 1u) << "the block taken was kept, nothing went back";
  pool.Give(again.release(), t0 + 40s);
  (void)pool.Take(t0 + 60s);
  EXPECT_EQ(pool.Trims(), 1u);
}

TEST(ChunkPool, KeepsAtMostItsLimitAndTrimsNothingInABurst) {
  ChunkPool pool;
  // Real time: a block dropped as a chunk comes back at Clock::now().
  const Clock::time_point t0 = Clock::now();
  auto burst = take(pool, ChunkPool::kKeep + 10, t0);
  giveBack(pool, burst, t0 + 1s);
  EXPECT_EQ(pool.Idle(), ChunkPool::kKeep);
  EXPECT_EQ(pool.Trims(), 0u);

  // Blocks come back from any thread through the chunk's own deleter.
  { auto c = pool.Take(t0 + 2s); }
  EXPECT_EQ(pool.Idle(), ChunkPool::kKeep);

  // A quiet spell, then one block asked for: all the others go back.
  auto one = pool.Take(t0 + 30s);
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(pool.Trims(), 1u);
}

}  // namespace
}  // namespace raziviz::quic
