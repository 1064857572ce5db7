/*
 * Checks the parsers of Linux's /proc/meminfo and /proc/stat text against fixed samples, and the
 * live queries against the machine running the test. The samples allow exact figures. The live
 * values differ from run to run, so those tests demand only relations, such as available memory
 * not exceeding the total.
 */
#include "platform/SystemStats.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace raziviz::platform {
namespace {

// Free, buffers and cache add up to 9567600 kB here, not the 9617112 of MemAvailable, so the test
// can tell which of the two was used.
constexpr const char* kMeminfo =
    "MemTotal:       16303584 kB\n"
    "MemFree:         1146972 kB\n"
    "MemAvailable:    9617112 kB\n"
    "Buffers:          563744 kB\n"
    "Cached:          7856884 kB\n"
    "SwapCached:            0 kB\n"
    "HugePages_Total:       0\n";

TEST(ParseMeminfo, ReadsTotalAndAvailableInBytes) {
  // Without MemAvailable the expected figure is 100 + 20 + 300 = 420 kB; the 7 kB of SwapCached
  // must stay out although its name ends in "Cached".
  const struct {
    const char* name;
    std::string text;
    std::uint64_t total;
    std::uint64_t available;
  } cases[] = {
      {"current kernel", kMeminfo, 16303584ull * 1024, 9617112ull * 1024},
      {"without MemAvailable: free, buffers and cache",
       "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\nSwapCached: 7 kB\n", 1000 * 1024,
       420 * 1024},
      {"tabs and no final line feed", "MemAvailable:\t5 kB\nMemTotal:\t10 kB", 10 * 1024, 5 * 1024},
      {"a longer name that starts alike is not the field", "MemTotalX: 1 kB\nMemTotal: 2 kB\nMemAvailable: 1 kB\n",
       2 * 1024, 1 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<MemoryStatus> m = ParseMeminfo(c.text);
    ASSERT_TRUE(m.ok()) << m.error().text;
    EXPECT_EQ(m->Total, c.total);
    EXPECT_EQ(m->Available, c.available);
  }
  // The total is required: text without it fails even if other fields are present, and so does a
  // total with no number.
  for (const char* bad : {"", "MemFree: 1 kB\n", "MemTotal: kB\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMeminfo(bad).ok());
  }
}

TEST(ParseProcStat, ReadsTheAggregateLine) {
  // At 100 ticks a second, 10132153 ticks are 101321.53 seconds. The cpu0 line must not add a
  // second entry.
  const std::string text =
      "cpu  10132153 290696 3084719 46828483 16683 0 25195 0 175628 0\n"
      "cpu0 1393280 32966 572056 13343292 6130 0 17875 0 23933 0\n"
      "intr 199292 0 9 0\n";
  Result<std::vector<CpuTimes>> r = ParseProcStat(text, 100);
  ASSERT_TRUE(r.ok()) << r.error().text;
  ASSERT_EQ(r->size(), 1u);
  const CpuTimes& t = r.value()[0];
  EXPECT_DOUBLE_EQ(t.User, 101321.53);
  EXPECT_DOUBLE_EQ(t.Nice, 2906.96);
  EXPECT_DOUBLE_EQ(t.System, 30847.19);
  EXPECT_DOUBLE_EQ(t.Idle, 468284.83);
  EXPECT_DOUBLE_EQ(t.Iowait, 166.83);
  EXPECT_DOUBLE_EQ(t.Irq, 0);
  EXPECT_DOUBLE_EQ(t.Softirq, 251.95);
  EXPECT_DOUBLE_EQ(t.Steal, 0);
  EXPECT_DOUBLE_EQ(t.Guest, 1756.28);
  EXPECT_DOUBLE_EQ(t.GuestNice, 0);
}

TEST(ParseProcStat, OlderKernelsAndBrokenText) {
  // A tick rate of 1 leaves the numbers as they are. The seven values end at Softirq, and the
  // absent Steal reads as 0.
  Result<std::vector<CpuTimes>> old = ParseProcStat("cpu 1 2 3 4 5 6 7\n", 1);
  ASSERT_TRUE(old.ok());
  EXPECT_DOUBLE_EQ(old.value()[0].Softirq, 7);
  EXPECT_DOUBLE_EQ(old.value()[0].Steal, 0);
  const struct {
    const char* name;
    const char* text;
  } bad[] = {
      {"empty", ""},
      {"per-processor lines only", "cpu0 1 2 3 4\ncpu1 1 2 3 4\n"},
      {"fewer than four fields", "cpu 1 2 3\n"},
      {"not numbers", "cpu a b c d\n"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseProcStat(c.text, 100).ok());
  }
  // The tick rate is the divisor, so 0 has to be an error.
  EXPECT_FALSE(ParseProcStat("cpu 1 2 3 4\n", 0).ok()) << "no tick rate";
}

TEST(SystemStats, QueriesThisMachine) {
  Result<MemoryStatus> mem = QueryMemoryStatus();
  ASSERT_TRUE(mem.ok()) << mem.error().text;
  EXPECT_GT(mem->Total, 0u);
  EXPECT_LE(mem->Available, mem->Total);

  Result<std::vector<CpuTimes>> cpu = QueryCpuTimes();
  ASSERT_TRUE(cpu.ok()) << cpu.error().text;
  ASSERT_EQ(cpu->size(), 1u);
  EXPECT_GT(cpu.value()[0].Idle + cpu.value()[0].User + cpu.value()[0].System, 0);

  Result<ProcessMemory> own = QueryProcessMemory();
  ASSERT_TRUE(own.ok()) << own.error().text;
  EXPECT_GE(own->Obtained, own->Allocated);
}

// Both figures must grow by the full 64 MiB although only the first 4096 bytes are written, so
// they count what was asked for and not the pages in use.
TEST(SystemStats, ProcessMemoryCountsLargeBlocks) {
  // A block this large is mapped on its own; it must show in both figures.
  constexpr std::size_t kBlock = 64u << 20;
  Result<ProcessMemory> before = QueryProcessMemory();
  ASSERT_TRUE(before.ok());
  void* p = std::malloc(kBlock);
  ASSERT_NE(p, nullptr);
  std::memset(p, 1, 4096);
  Result<ProcessMemory> during = QueryProcessMemory();
  // Freed before the assertions, which would otherwise leave the test with the block still held.
  std::free(p);
  ASSERT_TRUE(during.ok());
  EXPECT_GE(during->Allocated, before->Allocated + kBlock);
  EXPECT_GE(during->Obtained, before->Obtained + kBlock);
}

}  // namespace
}  // namespace raziviz::platform
