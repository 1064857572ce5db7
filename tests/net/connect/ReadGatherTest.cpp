#include "net/connect/ReadGather.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace raziviz::net::connect {
namespace {

constexpr std::uint64_t kUs = 1000;

// Each case is a service writing `bytes` every `gapUs`, `writes` times, and
// a pump that reads all that has come each time it reads: when a write
// comes, or when its hold ends. What matters is the hold after the last
// read.
struct Case {
  std::string name;
  std::size_t bytes;
  std::uint64_t gapUs;
  int writes;
  bool holds;
};

TEST(ReadGather, OnlyASteadyFlowOfLargeWritesGathers) {
  const Case cases[] = {
      // 16 KiB every 164 us: 100 MB/s. 32 KiB come in some 330 us.
      {"100 MB/s of 16 KiB writes", 16 * 1024, 164, 200, true},
      {"400 MB/s of 16 KiB writes", 16 * 1024, 41, 800, true},
      // 32 KiB would take 1.6 ms: longer than a flow's bytes may wait.
      {"20 MB/s of 16 KiB writes", 16 * 1024, 820, 50, false},
      // 32 KiB would come in 32 us: a bulk flow fills the reads itself, and
      // a timed wait would only add a wake-up per read.
      {"1 GB/s of 64 KiB writes", 64 * 1024, 64, 400, false},
      // A conversation's messages, however fast they come.
      {"64-byte messages", 64, 50, 50, false},
      {"4 KiB messages", 4096, 20, 50, false},
      // A large write on its own: no rate known.
      {"a lone large write", 64 * 1024, 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadGather g;
    const std::uint64_t start = 1000 * 1000 * kUs;
    std::uint64_t hold = 0;
    int read = 0;  // writes read so far
    std::uint64_t now = start;
    while (read < c.writes) {
      // Writes made by now (the first at start), all read at once.
      const int made =
          std::min<int>(c.writes, c.gapUs == 0 ? c.writes : 1 + static_cast<int>((now - start) / (c.gapUs * kUs)));
      const std::size_t bytes = static_cast<std::size_t>(made - read) * c.bytes;
      read = made;
      hold = g.AfterShortRead(bytes, now);
      // The next read: when the hold ends, or else when the next write comes.
      const std::uint64_t next = start + static_cast<std::uint64_t>(read) * c.gapUs * kUs;
      now = hold != 0 ? now + hold : std::max(now, next);
      if (hold == 0 && c.gapUs == 0) break;
    }
    if (c.holds) {
      EXPECT_GT(hold, 0u);
      EXPECT_LE(hold, ReadGather::kMaxNs);
    } else {
      EXPECT_EQ(hold, 0u);
    }
  }
}

TEST(ReadGather, AFlowThatPausesOrShrinksStopsGatheringAtOnce) {
  ReadGather g;
  std::uint64_t now = 1000 * 1000 * kUs;
  for (int i = 0; i < 10; ++i, now += 164 * kUs) g.AfterShortRead(16 * 1024, now);
  ASSERT_GT(g.AfterShortRead(16 * 1024, now), 0u);
  // A small read (an answer after the flow) waits for nothing...
  now += 164 * kUs;
  EXPECT_EQ(g.AfterShortRead(100, now), 0u);
  // ...nor does the first large write after a pause.
  for (int i = 0; i < 10; ++i) g.AfterShortRead(16 * 1024, now += 164 * kUs);
  now += 50 * 1000 * kUs;
  EXPECT_EQ(g.AfterShortRead(16 * 1024, now), 0u);
}

}  // namespace
}  // namespace raziviz::net::connect
