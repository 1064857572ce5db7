#include "platform/Log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace raziviz::platform {

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void WriteStderr(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
#ifdef _WIN32
    int n = _write(2, p, static_cast<unsigned>(left));
#else
    ssize_t n = ::write(2, p, left);
#endif
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void LogLine(std::string_view text) {
  std::string record = LogPrefix();
  record.append(text);
  if (record.empty() || record.back() != '\n') record.push_back('\n');
  WriteStderr(record);
}

}  // namespace raziviz::platform
