#include "platform/SystemStats.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace raziviz::platform {

namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

Result<MemoryStatus> QueryMemoryStatus() {
  std::optional<std::string> text = readFile("/proc/meminfo");
  if (!text) return Error{"cannot read /proc/meminfo"};
  return ParseMeminfo(*text);
}

Result<std::vector<CpuTimes>> QueryCpuTimes() {
  std::optional<std::string> text = readFile("/proc/stat");
  if (!text) return Error{"cannot read /proc/stat"};
  return ParseProcStat(*text, static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

Result<ProcessMemory> QueryProcessMemory() {
#if defined(__GLIBC__)
  // mallinfo2 sums over every arena. Memory from the system: the arenas'
  // sbrk/mmap'd heaps plus the chunks mmap'd on their own (large blocks);
  // allocated: chunks in use in the arenas plus those mmap'd chunks.
  const struct mallinfo2 mi = ::mallinfo2();
  return ProcessMemory{mi.arena + mi.hblkhd, mi.uordblks + mi.hblkhd};
#else
  return Error{"no heap statistics in this C library"};
#endif
}

}  // namespace raziviz::platform
