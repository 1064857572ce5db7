#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/ThreadSet.h"

namespace raziviz::platform {
namespace {

TEST(ThreadSet, JoinAllWaitsForThreadsThatWorkersSpawn) {
  ThreadSet set;
  std::atomic<int> ran{0};
  // Each worker spawns the next, the way a connection's thread starts its
  // streams' threads.
  std::function<void(int)> chain = [&](int left) {
    ++ran;
    if (left > 0) {
      ASSERT_TRUE(set.Spawn([&, left] { chain(left - 1); }).ok());
    }
  };
  ASSERT_TRUE(set.Spawn([&] { chain(4); }).ok());
  set.JoinAll();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(set.Running(), 0u);
}

// Spawner spawns from its destructor, as the last reference to an object
// whose clean-up starts work can do when a worker's capture goes away.
struct Spawner {
  Spawner(ThreadSet* s, std::atomic<int>* r) : set(s), ran(r) {}
  ThreadSet* set;
  std::atomic<int>* ran;
  ~Spawner() {
    (void)set->Spawn([r = ran] { ++*r; });
  }
};

TEST(ThreadSet, CaptureWhoseDestructorSpawnsDoesNotDeadlockTheReaper) {
  ThreadSet set;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    auto s = std::make_shared<Spawner>(&set, &ran);
    ASSERT_TRUE(set.Spawn([s = std::move(s)] {}).ok());
  }
  set.JoinAll();
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace raziviz::platform
