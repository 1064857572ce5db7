#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "platform/ThreadSet.h"
#include "platform/ThreadStackProbe.h"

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

// A thread spawned with a stack size gets that stack where the system lets
// it be chosen; without one, the system's default. Each thread also joins
// and leaves the set empty.
TEST(ThreadSet, SpawnGivesTheThreadTheStackAskedFor) {
  struct Case {
    std::size_t asked;
    std::size_t least;  // smallest size reported
    std::size_t most;   // largest size reported
  };
  constexpr std::size_t kKiB = 1024;
  // A sanitizer's runtime adds room of its own to every stack it starts
  // (ThreadSanitizer some 640 KiB), still far below the default's 8 MiB.
  const Case cases[] = {
      {256 * kKiB, 256 * kKiB, 1280 * kKiB},
      {1024 * kKiB, 1024 * kKiB, 2048 * kKiB},
      {0, 1, static_cast<std::size_t>(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    ThreadSet set;
    std::atomic<std::size_t> seen{0};
    ASSERT_TRUE(set.Spawn([&seen] { seen = CurrentThreadStackSize(); }, c.asked).ok());
    set.JoinAll();
    EXPECT_EQ(set.Running(), 0u);
    if (seen == 0) continue;  // this system does not say
    EXPECT_GE(seen.load(), c.least);
    EXPECT_LE(seen.load(), c.most);
  }
}

}  // namespace
}  // namespace raziviz::platform
