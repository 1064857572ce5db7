/*
 * Checks a string-keyed map that threads share: first single calls from one thread, then walks
 * whose visitor changes the map, then writers and a walker running at once. The walk tests assume
 * no visiting order, so they hold whichever key comes first. The last test checks its totals only
 * after its threads are joined, when the map no longer changes.
 */
#include "util/ConcurrentMap.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace raziviz::util {
namespace {

TEST(ConcurrentMap, StoreReplacesAndLoadFinds) {
  ConcurrentMap<int> m;
  EXPECT_FALSE(m.Load("a").has_value());
  EXPECT_FALSE(m.Contains("a"));
  m.Store("a", 1);
  m.Store("a", 2);
  EXPECT_EQ(m.Load("a"), 2);
  EXPECT_TRUE(m.Contains("a"));
  EXPECT_EQ(m.Size(), 1u);
  m.Store("", 3);  // the empty key is a key like any other
  EXPECT_EQ(m.Load(""), 3);
  EXPECT_EQ(m.Size(), 2u);
}

TEST(ConcurrentMap, SwapHandsBackWhatItReplaced) {
  ConcurrentMap<std::string> m;
  // An empty result means there was nothing to replace, yet the value is stored all the same: the
  // next Swap returns "first".
  EXPECT_FALSE(m.Swap("k", "first").has_value());
  EXPECT_EQ(m.Swap("k", "second"), "first");
  EXPECT_EQ(m.Load("k"), "second");
}

TEST(ConcurrentMap, DeleteAndCompareAndDelete) {
  ConcurrentMap<std::shared_ptr<int>> m;
  auto mine = std::make_shared<int>(1);
  // Both objects hold 1, so a comparison of the pointed-to values would remove the entry.
  // Comparing shared_ptrs compares addresses, which tells them apart.
  auto theirs = std::make_shared<int>(1);
  m.Store("k", mine);
  EXPECT_FALSE(m.CompareAndDelete("k", theirs)) << "an equal value that is another object stays";
  EXPECT_TRUE(m.Contains("k"));
  EXPECT_TRUE(m.CompareAndDelete("k", mine));
  EXPECT_FALSE(m.Contains("k"));
  EXPECT_FALSE(m.CompareAndDelete("k", mine));
  m.Store("x", mine);
  m.Delete("x");
  m.Delete("x");  // deleting what is gone is no error
  EXPECT_EQ(m.Size(), 0u);
  EXPECT_EQ(mine.use_count(), 1) << "the map keeps no reference to removed values";
}

TEST(ConcurrentMap, RangeVisitsEachKeyOnceAndMayRemoveIt) {
  ConcurrentMap<int> m;
  for (int i = 0; i < 20; ++i) m.Store("k" + std::to_string(i), i);
  // A multiset keeps repeats: a key visited twice would make this 21 long, while the set built
  // from it below would still have 20.
  std::multiset<std::string> seen;
  m.Range([&](const std::string& key, const int& value) {
    seen.insert(key);
    EXPECT_EQ("k" + std::to_string(value), key);
    // Both calls enter the map again from inside Range, so they would hang if Range held a lock
    // that they need.
    m.Delete(key);
    m.Store("new-" + key, value);  // stores during the walk are not visited
    return true;
  });
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 20u) << "each key once";
  EXPECT_EQ(m.Size(), 20u);
  EXPECT_FALSE(m.Contains("k0"));
  EXPECT_TRUE(m.Contains("new-k0"));
}

TEST(ConcurrentMap, RangeSkipsKeysRemovedBeforeItGetsThere) {
  ConcurrentMap<int> m;
  for (const char* k : {"a", "b", "c", "d"}) m.Store(k, 0);
  int visits = 0;
  m.Range([&](const std::string& key, const int&) {
    ++visits;
    for (const char* k : {"a", "b", "c", "d"}) {
      // Whichever key comes first removes the other three, so one visit is the right count in any
      // order.
      if (key != k) m.Delete(k);
    }
    return true;
  });
  EXPECT_EQ(visits, 1);
}

TEST(ConcurrentMap, RangeStopsWhenTheVisitorSaysSo) {
  ConcurrentMap<int> m;
  for (int i = 0; i < 10; ++i) m.Store(std::to_string(i), i);
  int visits = 0;
  // Returns true for visits 1 and 2 and false for visit 3, which is still counted.
  m.Range([&](const std::string&, const int&) { return ++visits < 3; });
  EXPECT_EQ(visits, 3);
  m.Clear();
  EXPECT_EQ(m.Size(), 0u);
  m.Range([&](const std::string&, const int&) {
    ADD_FAILURE() << "an empty map has nothing to visit";
    return true;
  });
}

TEST(ConcurrentMap, ConcurrentStoresDeletesAndWalks) {
  ConcurrentMap<std::shared_ptr<int>> m;
  constexpr int kWriters = 4;
  constexpr int kKeys = 500;
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string own = "w" + std::to_string(t) + "-" + std::to_string(i);
        m.Store(own, std::make_shared<int>(i));
        (void)m.Swap("shared-" + std::to_string(i % 10), std::make_shared<int>(t));
        // No other thread touches a writer's own keys, so their final state is known whatever the
        // timing.
        if (i % 2 == 1) m.Delete(own);
        if (i % 3 == 0) (void)m.Load("shared-" + std::to_string((i + t) % 10));
      }
    });
  }
  std::thread walker([&] {
    for (int round = 0; round < 200 && writing.load(); ++round) {
      m.Range([&](const std::string& key, const std::shared_ptr<int>& value) {
        EXPECT_NE(value, nullptr) << key;
        // A writer may have swapped in a new object since the walk read this one; the key then
        // stays, because the values differ.
        if (key.rfind("shared-", 0) == 0) (void)m.CompareAndDelete(key, value);
        return true;
      });
    }
  });
  for (auto& w : writers) w.join();
  // Cleared only once the writers are done, so that walks overlap the writes; the walker ends
  // after its current round, or earlier at its cap of 200.
  writing = false;
  walker.join();

  // Every writer's even keys survive; odd ones were removed by their writer.
  for (int t = 0; t < kWriters; ++t) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string own = "w" + std::to_string(t) + "-" + std::to_string(i);
      ASSERT_EQ(m.Contains(own), i % 2 == 0) << own;
    }
  }
  std::size_t shared = 0;
  m.Range([&](const std::string& key, const std::shared_ptr<int>&) {
    if (key.rfind("shared-", 0) == 0) ++shared;
    return true;
  });
  // 4 * 500 / 2 = 1000 own keys, plus the 0 to 10 shared keys that outlived the walker.
  EXPECT_EQ(m.Size(), kWriters * kKeys / 2 + shared);
}

}  // namespace
}  // namespace raziviz::util
