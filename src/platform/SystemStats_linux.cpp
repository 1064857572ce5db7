/*
 * Reads Linux's /proc files whole and hands their text to ParseMeminfo and ParseProcStat, which do
 * the interpreting.
 */
#include "platform/SystemStats.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <unistd.h>

namespace raziviz::platform {

namespace {

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Copies until end of file; files under /proc report a size of 0, so a buffer sized in advance
  // would stay empty.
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
  // sysconf gives -1 on failure, which ParseProcStat rejects as a tick rate.
  return ParseProcStat(*text, static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

}  // namespace raziviz::platform
