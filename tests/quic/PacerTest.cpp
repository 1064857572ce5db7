#include "quic/Pacer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace raziviz::quic {
namespace {

constexpr std::uint64_t kUs = 1000;

TEST(Pacer, UnlimitedLetsEverythingThrough) {
  Pacer p;
  EXPECT_FALSE(p.Limited());
  p.Spend(1 << 30);
  EXPECT_EQ(p.Allowance(0), UINT64_MAX);
  EXPECT_EQ(p.ReadyAt(1, 5), 5u);
}

// Each step spends what the allowance then was, at the step's time; the
// bytes let through over a span must follow the rate, whatever the steps.
struct Schedule {
  const char* name;
  std::uint64_t rate;   // bytes per second
  std::uint64_t burst;  // bytes
  std::uint64_t stepNs;
  int steps;
  std::uint64_t expectMin;  // bytes through after the full bucket
  std::uint64_t expectMax;
};

TEST(Pacer, BytesThroughFollowTheRate) {
  const std::vector<Schedule> cases = {
      // 100 MB/s for 10 ms: 1,000,000 bytes, in steps of 1 us and of 7 us
      // (steps shorter than a byte's time must not lose the fractions).
      {"fine steps", 100000000, 10000, 1 * kUs, 10000, 999990, 1000010},
      {"odd steps", 100000000, 10000, 7 * kUs, 1429, 1000290, 1000310},
      // 20 MB/s with steps longer than the burst's worth: the bucket tops
      // out, so only a burst per step goes through.
      {"capped by the burst", 20000000, 2504, 1000 * kUs, 10, 25040, 25040},
  };
  for (const Schedule& c : cases) {
    Pacer p(c.rate, c.burst, 0);
    const std::uint64_t full = p.Allowance(0);
    EXPECT_EQ(full, c.burst) << c.name;
    p.Spend(full);
    std::uint64_t through = 0;
    for (int i = 1; i <= c.steps; ++i) {
      const std::uint64_t n = p.Allowance(static_cast<std::uint64_t>(i) * c.stepNs);
      p.Spend(n);
      through += n;
    }
    EXPECT_GE(through, c.expectMin) << c.name;
    EXPECT_LE(through, c.expectMax) << c.name;
  }
}

TEST(Pacer, OverspendingIsPaidBackBeforeMoreGoesOut) {
  // 1,000 bytes per millisecond; a 1,252-byte packet on a 100-byte bucket
  // leaves it 1,152 below: nothing more for 1.152 ms, then the next byte.
  Pacer p(1000000, 100, 0);
  p.Spend(1252);
  EXPECT_EQ(p.Allowance(0), 0u);
  EXPECT_EQ(p.Allowance(1152 * kUs), 0u);
  EXPECT_EQ(p.ReadyAt(1, 0), 1153 * kUs);
  EXPECT_EQ(p.Allowance(1153 * kUs), 1u);
}

TEST(Pacer, ReadyAtAsksNoMoreThanTheBurst) {
  Pacer p(1000000, 100, 0);
  p.Spend(100);
  // Wanting a packet larger than the bucket holds waits for a full bucket,
  // not forever.
  EXPECT_EQ(p.ReadyAt(1252, 0), 100 * kUs);
  EXPECT_EQ(p.ReadyAt(1, 0), 1 * kUs);
  // A clock that goes back changes nothing.
  EXPECT_EQ(p.Allowance(50 * kUs), 50u);
  EXPECT_EQ(p.Allowance(40 * kUs), 50u);
}

}  // namespace
}  // namespace raziviz::quic
