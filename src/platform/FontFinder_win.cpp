#include "platform/FontFinder.h"

#include "platform/Environment.h"
#include "platform/FilePath.h"

namespace raziviz::platform {

namespace {

// envPath reads a variable as a path without going through the ANSI code
// page, so folders with non-ASCII names survive.
std::filesystem::path envPath(const char* name) {
  const std::optional<std::string> value = GetEnvironment(name);
  if (!value || value->empty()) return {};
  return PathFromUtf8(*value);
}

}  // namespace

std::vector<std::filesystem::path> FontFinder::FontFolders() {
  std::vector<std::filesystem::path> folders;
  if (auto windir = envPath("WINDIR"); !windir.empty()) folders.push_back(windir / L"Fonts");
  if (auto local = envPath("LOCALAPPDATA"); !local.empty()) {
    folders.push_back(local / L"Microsoft" / L"Windows" / L"Fonts");
  }
  return folders;
}

const std::vector<std::string_view>& FontFinder::PreferredNames() {
  static const std::vector<std::string_view> names{
      "Arial Unicode.ttf", "msyh.ttf", "simhei.ttf", "simsun.ttc", "simkai.ttf",
  };
  return names;
}

}  // namespace raziviz::platform
