#include "quic/UnreadCredit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "quic/ClientConfig.h"

namespace raziviz::quic {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

// A peer that sends whatever the connection's credit allows to a live
// stream that is read at once and to stalled streams that are never read,
// each until its own window is full; then every stalled stream is read to
// its end. What the ledger hands back is all the peer ever gets.
struct Case {
  const char* name;
  std::uint64_t budget;
  int stalled;
  std::uint64_t streamWindow;
  std::uint64_t connectionWindow;
  bool liveFlows;  // the live stream never waits for connection credit
};

class UnreadCreditRun : public ::testing::TestWithParam<Case> {};

TEST_P(UnreadCreditRun, CreditsEachByteOnceAndBoundsWhatWaitsUnread) {
  const Case c = GetParam();
  UnreadCredit ledger(c.budget);
  std::mt19937 rng(7);
  std::uint64_t limit = c.connectionWindow;  // the peer's connection limit
  std::uint64_t sent = 0;
  std::uint64_t credited = 0;
  std::uint64_t settled = 0;
  std::vector<std::uint64_t> held(static_cast<std::size_t>(c.stalled), 0);
  bool liveBlocked = false;
  auto give = [&](std::uint64_t n) {
    credited += n;
    limit += n;
  };
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t room = limit - sent;
    std::size_t k = rng() % (held.size() + 1);  // held.size(): the live stream
    if (k < held.size() && held[k] == c.streamWindow) k = held.size();
    if (room == 0) {
      liveBlocked = true;
      break;
    }
    const std::uint64_t n = std::min<std::uint64_t>(room, 1 + rng() % (64 * KiB));
    if (k < held.size()) {
      const std::uint64_t take = std::min(n, c.streamWindow - held[k]);
      sent += take;
      held[k] += take;
      give(ledger.Arrived(take));
    } else {
      sent += n;
      give(ledger.Arrived(n));
      give(ledger.Settled(n));  // the live stream's reader keeps up
      settled += n;
    }
    ASSERT_LE(ledger.Ahead(), c.budget);
    ASSERT_LE(ledger.Unsettled(), c.connectionWindow + c.budget) << "at step " << step;
    ASSERT_EQ(sent - settled, ledger.Unsettled());
  }
  EXPECT_EQ(!liveBlocked, c.liveFlows);
  // The stalled readers wake and read everything, in small reads.
  for (std::uint64_t& h : held) {
    while (h != 0) {
      const std::uint64_t n = std::min<std::uint64_t>(h, 1 + rng() % (16 * KiB));
      h -= n;
      give(ledger.Settled(n));
      settled += n;
    }
  }
  EXPECT_EQ(ledger.Unsettled(), 0u);
  EXPECT_EQ(ledger.Ahead(), 0u);
  EXPECT_EQ(credited, settled) << "each byte read must give back its credit exactly once";
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadCreditRun,
                         ::testing::Values(
                             // Eight full windows fit the budget: the connection stays open.
                             Case{"EightStalledWithinTheBudget", 16 * MiB, 8, 512 * KiB, 768 * KiB, true},
                             Case{"TwoGrownWindowsWithinTheBudget", 16 * MiB, 2, 6 * MiB, 768 * KiB, true},
                             // The defaults: eight windows grown to the most (6 MiB), with the
                             // connection's window grown too, still leave room for a ninth.
                             Case{"EightGrownWindowsWithTheDefaults", ClientConfig{}.UnreadBudget, 8,
                                  ClientConfig{}.MaxStreamWindow, ClientConfig{}.MaxConnectionWindow, true},
                             // More than the budget holds: the stall comes back, the bound holds.
                             Case{"SixtyFourStalledBeyondTheBudget", 16 * MiB, 64, 512 * KiB, 768 * KiB, false},
                             // No budget: credit only as bytes are read; two stalled windows
                             // use up the connection's.
                             Case{"NoBudget", 0, 2, 512 * KiB, 768 * KiB, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Once the budget is used up, a read gives back its credit at once, and
// as the unread bytes fall below the budget again the credit given ahead
// for them is not given twice.
TEST(UnreadCredit, BeyondTheBudgetReadsGiveBackTheirCredit) {
  UnreadCredit ledger(100);
  EXPECT_EQ(ledger.Arrived(150), 100u);  // 50 wait to be read
  EXPECT_EQ(ledger.Settled(40), 40u);    // still 110 unread: the budget's full
  EXPECT_EQ(ledger.Arrived(0), 0u);
  EXPECT_EQ(ledger.Settled(110), 10u);  // 100 of them were credited ahead
  EXPECT_EQ(ledger.Unsettled(), 0u);
  EXPECT_EQ(ledger.Ahead(), 0u);
}

// Settling bytes that never arrived is a mistake in the caller's counts:
// a debug build stops there; a release build settles only what arrived, so
// no credit is given for bytes the peer never sent.
TEST(UnreadCredit, SettlingMoreThanArrivedStopsADebugBuildAndIsClampedInRelease) {
  UnreadCredit ledger(0);
  EXPECT_EQ(ledger.Arrived(10), 0u);
#ifdef NDEBUG
  EXPECT_EQ(ledger.Settled(11), 10u);
  EXPECT_EQ(ledger.Unsettled(), 0u);
  EXPECT_EQ(ledger.Settled(1), 0u);
#else
  EXPECT_DEATH(ledger.Settled(11), "settled more bytes than arrived");
#endif
}

}  // namespace
}  // namespace raziviz::quic
