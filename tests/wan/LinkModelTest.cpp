#include "wan/LinkModel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace raziviz::wan {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr std::size_t kPacket = 1500;
const Clock::time_point kT0 = Clock::time_point() + std::chrono::hours(1);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A sender far faster than the link: what leaves is paced at the rate, and
// what does not fit the queue is dropped at its tail.
TEST(LinkModelTest, PacesAtTheRateAndDropsWhatTheQueueCannotHold) {
  LinkSettings s;
  s.RateBytesPerSecond = 1e6;  // 1 MB/s: 1.5 ms per packet
  s.BurstBytes = kPacket;
  s.QueueBytes = 10 * kPacket;
  LinkModel m(s);
  std::vector<Clock::time_point> due;
  int dropped = 0;
  // 100 packets offered within 1 ms.
  for (int i = 0; i < 100; ++i) {
    const Decision d = m.Admit(kPacket, kT0 + microseconds(10 * i));
    if (d.What == Verdict::DropQueue) ++dropped;
    else {
      ASSERT_EQ(d.What, Verdict::Deliver);
      due.push_back(d.Due);
    }
  }
  // The queue holds ten packets' worth beyond the one the bucket lets pass.
  EXPECT_GE(due.size(), 10u);
  EXPECT_LE(due.size(), 12u);
  EXPECT_EQ(dropped + static_cast<int>(due.size()), 100);
  for (std::size_t i = 1; i < due.size(); ++i) {
    EXPECT_NEAR(seconds(due[i] - due[i - 1]), 0.0015, 1e-6) << "packet " << i;
  }
  // Once the queue has drained, a packet passes at once again.
  const Decision later = m.Admit(kPacket, kT0 + std::chrono::seconds(1));
  EXPECT_EQ(later.What, Verdict::Deliver);
  EXPECT_EQ(later.Due, kT0 + std::chrono::seconds(1));
}

// Over a long run at the rate a sender that keeps the queue non-empty gets
// exactly the link's rate.
TEST(LinkModelTest, LongRunDeliversTheRate) {
  LinkSettings s;
  s.RateBytesPerSecond = 12.5e6;  // 100 Mbit/s
  s.QueueBytes = 64 * kPacket;
  LinkModel m(s);
  Clock::time_point last{};
  std::size_t delivered = 0;
  // Offered at 200 Mbit/s for one second.
  for (int i = 0; i < 16667; ++i) {
    const Decision d = m.Admit(kPacket, kT0 + microseconds(60 * i));
    if (d.What == Verdict::Deliver) {
      delivered += kPacket;
      last = d.Due;
    }
  }
  EXPECT_NEAR(static_cast<double>(delivered) / seconds(last - kT0), 12.5e6, 12.5e6 * 0.01);
}

// Jitter moves due times within its bounds without letting a packet
// overtake an earlier one; reordering, when asked, does.
TEST(LinkModelTest, JitterStaysInOrderAndWithinBounds) {
  struct Case {
    const char* name;
    double reorder;
    bool expectOvertakes;
  };
  const Case cases[] = {{"in order", 0.0, false}, {"reordering", 0.1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkSettings s;
    s.Delay = milliseconds(60);
    s.Jitter = milliseconds(10);
    s.Reorder = c.reorder;
    s.ReorderGap = milliseconds(30);
    LinkModel m(s);
    Clock::time_point lastInOrder{};
    int overtaken = 0;
    Clock::time_point latestDue{};
    for (int i = 0; i < 2000; ++i) {
      const auto now = kT0 + milliseconds(i);
      const Decision d = m.Admit(kPacket, now);
      ASSERT_EQ(d.What, Verdict::Deliver);
      if (d.Due < latestDue) ++overtaken;
      latestDue = std::max(latestDue, d.Due);
      if (!d.Reordered) {
        EXPECT_GE(d.Due, lastInOrder);
        lastInOrder = d.Due;
        EXPECT_GE(d.Due - now, milliseconds(50));
        EXPECT_LE(d.Due - now, milliseconds(70));
      }
    }
    EXPECT_EQ(overtaken > 0, c.expectOvertakes);
  }
}

// The same seed loses the same packets; the share lost is the setting; a
// link that is down drops everything and loses nothing of its sequence.
TEST(LinkModelTest, SeededLossRepeatsAndOutagesDropAll) {
  LinkSettings s;
  s.Loss = 0.02;
  s.Seed = 42;
  auto run = [&](bool downForAWhile) {
    LinkModel m(s);
    std::vector<int> lost;
    for (int i = 0; i < 100000; ++i) {
      m.SetDown(downForAWhile && i >= 1000 && i < 2000);
      const Decision d = m.Admit(kPacket, kT0);
      if (i >= 1000 && i < 2000 && downForAWhile) {
        EXPECT_EQ(d.What, Verdict::DropDown);
        continue;
      }
      if (d.What == Verdict::DropLoss) lost.push_back(i);
    }
    return lost;
  };
  const auto a = run(false);
  EXPECT_EQ(a, run(false));
  EXPECT_NEAR(static_cast<double>(a.size()) / 100000, 0.02, 0.002);
  // Outside the outage the same packets are lost as without it.
  auto b = run(true);
  std::vector<int> aOutside;
  for (int i : a) {
    if (i < 1000 || i >= 2000) aOutside.push_back(i);
  }
  EXPECT_EQ(b, aOutside);
}

}  // namespace
}  // namespace raziviz::wan
