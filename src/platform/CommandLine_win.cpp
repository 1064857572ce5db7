#include "platform/CommandLine.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "platform/WideText_win.h"

namespace raziviz::platform {

namespace {

struct LocalDeleter {
  void operator()(wchar_t** p) const { LocalFree(p); }
};

}  // namespace

std::vector<std::string> CommandLineArguments(int, char**) {
  int count = 0;
  std::unique_ptr<wchar_t*[], LocalDeleter> wide(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> out;
  if (!wide) return out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(Narrow(wide[i]));
  return out;
}

}  // namespace raziviz::platform
