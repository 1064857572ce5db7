/*
 * Builds each log record whole in memory, time prefix first, and passes it to standard error in a
 * single call.
 */
#include "platform/Log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/StandardStreams.h"

namespace raziviz::platform {

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  // A four-digit year gives 20 characters and the terminator, so 32 bytes hold the prefix.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void WriteStderr(std::string_view text) { WriteStandardStream(StandardStream::Error, text); }

void LogLine(std::string_view text) {
  std::string record = LogPrefix();
  record.append(text);
  // Empty text still gives a line, with the prefix alone.
  if (record.empty() || record.back() != '\n') record.push_back('\n');
  WriteStderr(record);
}

}  // namespace raziviz::platform
