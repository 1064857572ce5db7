#include "util/SysInfo.h"

#include <cmath>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace raziviz::util {
namespace {

// The ull on the first factor makes the product 64-bit, as 16 * kGiB does not fit in 32 bits.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The two integer members must not pass through a double, which would round 18446744073709551615.
// The other three follow number formatting with an exponent from 1e21 on.
TEST(FormatSysInfo, WritesTheFiveMembersInOrder) {
  const struct {
    const char* name;
    bean::SysInfo info;
    const char* want;
  } cases[] = {
      {"all zero", {}, R"({"total":0,"useMem":0,"cpuRate":0,"plixTotalMem":0,"plixUseMem":0})"},
      {"16 GiB with 6 GiB available",
       {16 * kGiB, 10 * kGiB, 12.5, 4194304, 1048576},
       R"({"total":17179869184,"useMem":10737418240,"cpuRate":12.5,"plixTotalMem":4194304,"plixUseMem":1048576})"},
      {"largest integers",
       {UINT64_MAX, UINT64_MAX, 100, 1e21, 1.5},
       R"({"total":18446744073709551615,"useMem":18446744073709551615,"cpuRate":100,"plixTotalMem":1e+21,"plixUseMem":1.5})"},
      {"shortest round-trip rate",
       {1, 0, 100.0 / 3.0, 0, 0},
       R"({"total":1,"useMem":0,"cpuRate":33.333333333333336,"plixTotalMem":0,"plixUseMem":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatSysInfo(c.info), c.want);
  }
}

TEST(FormatSysInfo, NonNumbersGiveTheEmptyText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no form for these values. Each of the three floating-point members gets one in turn.
  const bean::SysInfo cases[] = {{1, 1, nan, 0, 0}, {1, 1, inf, 0, 0}, {1, 1, 0, -inf, 0}, {1, 1, 0, 0, nan}};
  for (const auto& info : cases) EXPECT_EQ(FormatSysInfo(info), "");
}

TEST(CpuRate, IsTheMeanBusyShareInPercent) {
  // Only Idle counts as not busy, so Iowait is busy time: 9 of 10 units give 90.
  platform::CpuTimes linux1;  // every field counts toward the total
  linux1.User = 1;
  linux1.Nice = 1;
  linux1.System = 1;
  linux1.Idle = 1;
  linux1.Iowait = 1;
  linux1.Irq = 1;
  linux1.Softirq = 1;
  linux1.Steal = 1;
  linux1.Guest = 1;
  linux1.GuestNice = 1;
  platform::CpuTimes windows;  // kernel 70 including idle 60, user 30
  windows.Idle = 60;
  windows.User = 30;
  // Idle is taken out of the kernel time so that it is not counted twice: 60 + 30 + 10 = 100, of
  // which 40 are busy.
  windows.System = 70 - 60;
  platform::CpuTimes idle;
  idle.Idle = 5;
  const struct {
    const char* name;
    std::vector<platform::CpuTimes> records;
    double want;
  } cases[] = {
      {"ten fields", {linux1}, 90},
      {"system times", {windows}, 40},
      {"all idle", {idle}, 0},
      {"mean of records", {linux1, windows}, 65},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(CpuRate(c.records), c.want);
  }
  EXPECT_TRUE(std::isnan(CpuRate({}))) << "no records";
  EXPECT_TRUE(std::isnan(CpuRate({platform::CpuTimes{}}))) << "no time at all";
  EXPECT_EQ(FormatSysInfo({1, 0, CpuRate({platform::CpuTimes{}}), 0, 0}), "");
}

TEST(SysInfo, ReportsThisMachine) {
  const std::string text = SysInfo();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find(' '), std::string::npos);
  // Members in the fixed order.
  std::size_t at = 0;
  for (const char* key : {"\"total\":", "\"useMem\":", "\"cpuRate\":", "\"plixTotalMem\":", "\"plixUseMem\":"}) {
    // Each search starts at the previous key, so a member out of order is not found. This is done
    // on the text because the parsed object sorts its keys.
    std::size_t found = text.find(key, at);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    at = found;
  }
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_GT(j["total"].get<std::uint64_t>(), 0u);
  EXPECT_LE(j["useMem"].get<std::uint64_t>(), j["total"].get<std::uint64_t>());
  EXPECT_GE(j["cpuRate"].get<double>(), 0);
  EXPECT_LE(j["cpuRate"].get<double>(), 100);
  EXPECT_GE(j["plixTotalMem"].get<double>(), j["plixUseMem"].get<double>());
}

// The first reports of a process, built by many threads at once (the
// control client's dials do this): each is whole, and the process's own
// heap figures are those of the allocator actually in use, so they are not
// zero.
TEST(SysInfo, FirstReportsFromManyThreadsAtOnce) {
  constexpr int kThreads = 16;
  std::latch start(kThreads);
  std::vector<std::string> texts(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      texts[i] = SysInfo();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& text : texts) {
    ASSERT_FALSE(text.empty());
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_GT(j["plixUseMem"].get<double>(), 0) << text;
    EXPECT_GE(j["plixTotalMem"].get<double>(), j["plixUseMem"].get<double>()) << text;
  }
}

}  // namespace
}  // namespace raziviz::util
