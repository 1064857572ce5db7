#include "quic/ChunkQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace raziviz::quic {
namespace {

// A model check: long runs of pushes at the back, pops at either end and
// swaps leave the queue holding what a deque would, in the same order,
// through every compaction of its spent front.
TEST(ChunkQueue, HoldsWhatADequeWouldThroughPopsAndSwaps) {
  ChunkQueue<std::unique_ptr<int>> queue;
  ChunkQueue<std::unique_ptr<int>> other;
  std::deque<int> model;
  std::deque<int> otherModel;
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % 100;
  };
  int value = 0;
  for (int step = 0; step < 20000; ++step) {
    const std::uint32_t op = next();
    if (op < 55) {
      queue.push_back(std::make_unique<int>(value));
      model.push_back(value++);
    } else if (op < 90 && !model.empty()) {
      queue.pop_front();
      model.pop_front();
    } else if (op < 97 && !model.empty()) {
      queue.pop_back();
      model.pop_back();
    } else if (op >= 97) {
      queue.swap(other);
      model.swap(otherModel);
    }
    ASSERT_EQ(queue.size(), model.size()) << "step " << step;
    ASSERT_EQ(queue.empty(), model.empty());
    if (!model.empty()) {
      ASSERT_EQ(*queue.front(), model.front()) << "step " << step;
      ASSERT_EQ(*queue.back(), model.back()) << "step " << step;
      const std::size_t middle = model.size() / 2;
      ASSERT_EQ(*queue[middle], model[middle]) << "step " << step;
    }
  }
  std::vector<int> seen;
  for (const auto& item : queue) seen.push_back(*item);
  EXPECT_EQ(seen, std::vector<int>(model.begin(), model.end()));
}

// The front element goes when it is popped, not when the vector is next
// compacted or emptied: a chunk's block must go back to its pool at once.
TEST(ChunkQueue, PopFrontDestroysTheFrontAtOnce) {
  ChunkQueue<std::shared_ptr<int>> queue;
  std::vector<std::weak_ptr<int>> watched;
  for (int i = 0; i < 40; ++i) {
    auto item = std::make_shared<int>(i);
    watched.push_back(item);
    queue.push_back(std::move(item));
  }
  for (int i = 0; i < 39; ++i) {
    queue.pop_front();
    EXPECT_TRUE(watched[i].expired()) << "element " << i << " outlived its pop";
    EXPECT_FALSE(watched[i + 1].expired());
  }
  EXPECT_EQ(*queue.front(), 39);
}

}  // namespace
}  // namespace raziviz::quic
