// raziviz-cli with far more stalled channels on one route than the tunnel
// takes unread: the client's memory stays bounded however many the server
// opens (the unread budget plus the connection's window, whatever the
// number of streams).

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "e2e/StallRoad.h"

namespace raziviz::tunneltest {
namespace {

constexpr std::size_t kChannels = 64;
constexpr std::uint64_t MiB = 1024 * 1024;

class CliStallLongTest : public StalledRoad {};

TEST_F(CliStallLongTest, SixtyFourStalledChannelsKeepTheClientsMemoryBounded) {
  StallingService service(kChannels, Stall::LocalService);
  ASSERT_TRUE(start(service));
  const std::uint64_t idle = ResidentBytes(cli_->Pid());
  const std::size_t stalled = stallChannels(service, Stall::LocalService, kChannels, 2s, true);
  const std::uint64_t resident = ResidentBytes(cli_->Pid());
  std::cout << kChannels << " channels pushed, " << stalled << " carried their first " << kReadFirst / MiB
            << " MiB; resident " << idle / MiB << " MiB idle, " << resident / MiB << " MiB with them stalled\n";
  EXPECT_GE(stalled, 8u);
  if (kMemoryIsOurs) {
    EXPECT_LT(resident, idle + 8 * 6 * MiB + 16 * MiB);
  }
}

}  // namespace
}  // namespace raziviz::tunneltest
