/*
 * Checks table-driven that a RecentList holds at most its capacity, dropping the oldest entries
 * first, while Total() still counts what was dropped.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/RecentList.h"

namespace raziviz::server {
namespace {

TEST(RecentList, KeepsTheLatestEntriesAndCountsThemAll) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int added;  // entries 1..added
    std::vector<int> kept;
  };
  const Case cases[] = {
      {"below capacity", 3, 2, {1, 2}},
      {"at capacity", 3, 3, {1, 2, 3}},
      {"past capacity the oldest go first", 3, 7, {5, 6, 7}},
      {"capacity zero keeps nothing", 0, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecentList<int> list(c.capacity);
    // With capacity 3 and 7 added, 5, 6 and 7 remain in insertion order, size() is 3 and Total()
    // is 7.
    for (int i = 1; i <= c.added; ++i) list.Add(i);
    EXPECT_THAT(list, ::testing::ElementsAreArray(c.kept));
    EXPECT_EQ(list.Total(), static_cast<std::uint64_t>(c.added));
    EXPECT_LE(list.size(), c.capacity);
  }
}

}  // namespace
}  // namespace raziviz::server
