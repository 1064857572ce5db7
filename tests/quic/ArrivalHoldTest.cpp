#include "quic/ArrivalHold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace raziviz::quic {
namespace {

constexpr std::uint64_t kUs = 1000;

// A steady flow: every turn reads perTurn datagrams that came spacingNs
// apart since the turn before.
struct Flow {
  const char* name;
  std::uint64_t spacingNs;
  std::size_t perTurn;
  bool drained;
  std::uint64_t expectHoldNs;
};

TEST(ArrivalHold, HoldFollowsTheFlowsRate) {
  const std::vector<Flow> cases = {
      // 1,252-byte packets: 100 MB/s is one every 12.5 us; its hold is the
      // longest allowed, as at 20 MB/s.
      {"100 MB/s", 12520, 40, true, ArrivalHold::kMaxNs},
      {"20 MB/s", 62600, 8, true, ArrivalHold::kMaxNs},
      // Faster, the hold is the time kPackets take to come.
      {"200 MB/s", 6260, 80, true, ArrivalHold::kPackets * 6260},
      // A flow of some 250 MB/s and more needs its acknowledgements as they
      // come, however short a hold its rate would give.
      {"400 MB/s", 3130, 48, true, 0},
      {"1 GB/s", 1250, 48, true, 0},
      // A conversation: a datagram or two per turn.
      {"two a turn", 50 * kUs, 2, true, 0},
      // A turn that left datagrams in the queue reads them at once.
      {"queue not emptied", 12520, 48, false, 0},
  };
  for (const Flow& f : cases) {
    ArrivalHold hold;
    std::uint64_t now = 1000 * kUs;
    for (int turn = 0; turn < 40; ++turn) {
      hold.Read(now, f.perTurn, f.drained);
      now += f.spacingNs * f.perTurn;
    }
    EXPECT_EQ(hold.NextNs(), f.expectHoldNs) << f.name;
  }
}

TEST(ArrivalHold, FirstTurnAndTurnsWithoutReadsHoldNothing) {
  ArrivalHold hold;
  // One turn gives no spacing yet.
  hold.Read(1000 * kUs, 40, true);
  EXPECT_EQ(hold.NextNs(), 0u);
  hold.Read(1500 * kUs, 40, true);
  EXPECT_EQ(hold.NextNs(), ArrivalHold::kMaxNs);
  // A timer or the inbox woke the loop and nothing was read: the wait after
  // it watches the socket again.
  hold.Skipped();
  EXPECT_EQ(hold.NextNs(), 0u);
  // The next reading turn counts its datagrams over the time since the
  // last one that read (here 50 us each): held again.
  hold.Read(3500 * kUs, 40, true);
  EXPECT_EQ(hold.SpacingNs(), (7 * 12500 + 50000) / 8);
  EXPECT_EQ(hold.NextNs(), ArrivalHold::kMaxNs);
}

TEST(ArrivalHold, SpeedingUpEndsTheHold) {
  ArrivalHold hold;
  std::uint64_t now = 1000 * kUs;
  for (int turn = 0; turn < 40; ++turn, now += 40 * 12520) hold.Read(now, 40, true);
  ASSERT_EQ(hold.NextNs(), ArrivalHold::kMaxNs);
  // The flow goes to full speed (a datagram every microsecond): within a
  // few turns it is no longer held.
  int turns = 0;
  while (hold.NextNs() != 0 && turns < 40) {
    hold.Read(now, 100, true);
    now += 100 * kUs;
    ++turns;
  }
  EXPECT_LT(turns, 20);
}

// A sender bounded by its window sends what the window allows at the start
// of a hold and then waits for the acknowledgements the hold keeps back; a
// paced one keeps coming until the hold ends.
TEST(ArrivalHold, AFlowThatStopsDuringTheHoldIsMeasuredAgainUnheld) {
  struct Case {
    const char* name;
    std::uint64_t quietNs;  // how long before the read the last datagram came
    bool heldAgain;
  };
  const std::vector<Case> cases = {
      {"kept coming", 100 * kUs, true},
      {"stopped after a quarter of the hold", 1500 * kUs, false},
  };
  for (const Case& c : cases) {
    ArrivalHold hold;
    std::uint64_t now = 1000 * kUs;
    for (int turn = 0; turn < 40; ++turn, now += 40 * 12520) hold.Read(now, 40, true);
    const std::uint64_t held = hold.NextNs();
    ASSERT_EQ(held, ArrivalHold::kMaxNs) << c.name;
    now += held;
    hold.Read(now, 160, true, held, c.quietNs);
    EXPECT_EQ(hold.NextNs() != 0, c.heldAgain) << c.name;
  }
  // Stopped: the turns after it, watching the socket, find a datagram every
  // microsecond while the window lasts, and the flow is not held again.
  ArrivalHold hold;
  std::uint64_t now = 1000 * kUs;
  for (int turn = 0; turn < 40; ++turn, now += 40 * 12520) hold.Read(now, 40, true);
  now += ArrivalHold::kMaxNs;
  hold.Read(now, 100, true, ArrivalHold::kMaxNs, 1800 * kUs);
  EXPECT_EQ(hold.SpacingNs(), 0u);
  for (int turn = 0; turn < 40; ++turn) {
    now += 50 * kUs;
    hold.Read(now, 50, true);
    EXPECT_EQ(hold.NextNs(), 0u) << "turn " << turn;
  }
}

}  // namespace
}  // namespace raziviz::quic
