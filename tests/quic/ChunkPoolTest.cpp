#include "quic/ChunkPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/WaitFor.h"

namespace raziviz::quic {
namespace {

using namespace std::chrono_literals;
using Clock = ChunkPool::Clock;

std::vector<ChunkPool::Chunk> take(ChunkPool& pool, std::size_t n) {
  std::vector<ChunkPool::Chunk> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(pool.Take());
  return out;
}

void giveBack(ChunkPool& pool, std::vector<ChunkPool::Chunk>& chunks, Clock::time_point now) {
  for (auto& c : chunks) pool.Give(c.release(), now);
  chunks.clear();
}

// TrimLog counts the trims a pool asks for and notes the threads they ran on.
struct TrimLog {
  std::function<void()> Trim() {
    return [this] {
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
    };
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu);
    return threads;
  }

  std::mutex mu;
  std::vector<std::thread::id> threads;
};

// After a burst the pool keeps what recent use asked for; the rest goes back
// to the allocator, and the heap is trimmed for it, at most once per idle
// limit: a trim that falls due sooner waits.
TEST(ChunkPool, BlocksRecentUseDidNotNeedGoBackAndTheHeapIsTrimmedAtMostOncePerLimit) {
  TrimLog trims;
  ChunkPool pool(10s, trims.Trim());
  const Clock::time_point t0 = Clock::now();
  auto burst = take(pool, 8);
  giveBack(pool, burst, t0);
  EXPECT_EQ(pool.Idle(), 8u);

  // Steady use of two blocks at a time keeps those two fresh.
  auto steady = take(pool, 2);
  giveBack(pool, steady, t0 + 5s);
  EXPECT_EQ(pool.Tidy(t0 + 5s), t0 + 10s) << "the burst's blocks turn idle then";
  EXPECT_EQ(pool.Idle(), 8u);
  EXPECT_EQ(pool.Trims(), 0u) << "nothing has been idle for long yet";

  EXPECT_EQ(pool.Tidy(t0 + 11s), t0 + 15s);
  EXPECT_EQ(pool.Idle(), 2u) << "the six the burst alone needed went back";
  EXPECT_EQ(pool.Trims(), 1u);

  // The last two turn idle soon after: given back, but the heap was
  // trimmed a moment ago, so its trim comes 10 s after the last.
  EXPECT_EQ(pool.Tidy(t0 + 16s), t0 + 21s);
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(pool.Trims(), 1u);
  EXPECT_EQ(pool.Tidy(t0 + 21s), std::nullopt) << "nothing left to do";
  EXPECT_EQ(pool.Trims(), 2u);

  // A block taken and given back was kept: nothing went back, no trim.
  auto again = pool.Take();
  pool.Give(again.release(), t0 + 40s);
  auto once = pool.Take();
  EXPECT_EQ(pool.Tidy(t0 + 60s), std::nullopt);
  EXPECT_EQ(pool.Trims(), 2u);
  EXPECT_EQ(trims.Threads().size(), 2u);
}

// Take and Give are on the data path: whatever has been idle, they neither
// give it back nor trim; only Tidy does.
TEST(ChunkPool, TakeAndGiveLeaveIdleBlocksToTheTidier) {
  TrimLog trims;
  ChunkPool pool(10s, trims.Trim());
  const Clock::time_point t0 = Clock::now() - 1h;
  auto burst = take(pool, 6);
  giveBack(pool, burst, t0);

  auto one = pool.Take();
  pool.Give(one.release(), t0 + 30min);
  { auto dropped = pool.Take(); }  // back through the chunk's deleter, now
  EXPECT_EQ(pool.Idle(), 6u);
  EXPECT_TRUE(trims.Threads().empty());

  EXPECT_TRUE(pool.Tidy(Clock::now()).has_value()) << "one block is kept";
  EXPECT_EQ(pool.Idle(), 1u) << "the block given back last is fresh";
  EXPECT_EQ(trims.Threads().size(), 1u);
}

TEST(ChunkPool, KeepsAtMostItsLimitAndTrimsNothingInABurst) {
  TrimLog trims;
  ChunkPool pool(10s, trims.Trim());
  const Clock::time_point t0 = Clock::now();
  auto burst = take(pool, ChunkPool::kKeep + 10);
  giveBack(pool, burst, t0 + 1s);
  EXPECT_EQ(pool.Idle(), ChunkPool::kKeep);
  EXPECT_EQ(pool.Tidy(t0 + 2s), t0 + 11s);
  EXPECT_TRUE(trims.Threads().empty());

  // A quiet spell: all of them go back, with one trim.
  EXPECT_EQ(pool.Tidy(t0 + 30s), std::nullopt);
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(trims.Threads().size(), 1u);
}

// The tidier does the work on a thread of its own, wakes for blocks given
// back after it found the pool empty, and a stop ends its wait at once,
// however far off its next work is.
TEST(ChunkPool, TheTidierGivesBackAndTrimsOnItsOwnThread) {
  TrimLog trims;
  {
    ChunkPool pool(20ms, trims.Trim());
    ASSERT_TRUE(pool.StartTidier().ok());
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      auto blocks = take(pool, 4);
      blocks.clear();  // back through the chunks' deleter
      ASSERT_TRUE(testing::WaitFor([&] { return pool.Idle() == 0 && trims.Threads().size() == std::size_t(round); }))
          << pool.Idle() << " kept, " << trims.Threads().size() << " trims";
    }
    for (auto id : trims.Threads()) EXPECT_NE(id, std::this_thread::get_id());
  }
  ChunkPool slow(1h, trims.Trim());
  ASSERT_TRUE(slow.StartTidier().ok());
  { auto block = slow.Take(); }
  slow.StopTidier();
  EXPECT_EQ(slow.Idle(), 1u);
}

}  // namespace
}  // namespace raziviz::quic
