// raziviz-cli with channels that stall: a local service that stops reading
// while remote users keep pushing, or remote users that stop reading while
// the local service keeps sending. Each stalled channel holds only what its
// own stream may hold: the tunnel goes on carrying the route's other
// channels, and the client's memory stays bounded.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "e2e/StallRoad.h"

namespace raziviz::tunneltest {
namespace {

constexpr std::size_t kStalled = 8;
constexpr std::uint64_t MiB = 1024 * 1024;

class CliStallTest : public StalledRoad, public ::testing::WithParamInterface<Stall> {};

TEST_P(CliStallTest, EightStalledChannelsLeaveTheRouteToTheNext) {
  const Stall stall = GetParam();
  StallingService service(kStalled, stall);
  ASSERT_TRUE(start(service));
  const std::uint64_t idle = ResidentBytes(cli_->Pid());
  const std::size_t stalled = stallChannels(service, stall, kStalled, kWait);
  ASSERT_EQ(stalled, kStalled) << "channel " << stalled + 1 << " could not carry its first " << kReadFirst / MiB
                               << " MiB: the stalled channels hold the tunnel's credit";
  std::chrono::steady_clock::duration took{};
  EXPECT_TRUE(echoes(took)) << "no echo past " << kStalled << " stalled channels";
  const std::uint64_t resident = ResidentBytes(cli_->Pid());
  std::cout << "first echo after " << kStalled
            << " stalled channels: " << std::chrono::duration_cast<std::chrono::microseconds>(took).count() / 1000.0
            << " ms; resident " << idle / MiB << " MiB idle, " << resident / MiB << " MiB stalled\n";
  // Each stalled stream holds at most its grown window (6 MiB).
  if (kMemoryIsOurs) {
    EXPECT_LT(resident, idle + kStalled * 6 * MiB + 16 * MiB);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, CliStallTest, ::testing::Values(Stall::LocalService, Stall::RemoteUser),
                         [](const ::testing::TestParamInfo<Stall>& info) {
                           return std::string(info.param == Stall::LocalService ? "LocalServiceStopsReading"
                                                                                : "RemoteUsersStopReading");
                         });

}  // namespace
}  // namespace raziviz::tunneltest
