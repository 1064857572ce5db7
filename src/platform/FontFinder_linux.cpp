#include <cstdlib>

#include "platform/FontFinder.h"

namespace raziviz::platform {

std::vector<std::filesystem::path> FontFinder::FontFolders() {
  std::vector<std::filesystem::path> folders{"/usr/share/fonts", "/usr/local/share/fonts"};
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    folders.push_back(std::filesystem::path(home) / ".local/share/fonts");
    folders.push_back(std::filesystem::path(home) / ".fonts");
  }
  return folders;
}

const std::vector<std::string_view>& FontFinder::PreferredNames() {
  // The Windows names first (a Linux machine may carry copies of them), then
  // the common free CJK families, regular weights only so a Black or Thin
  // cut that sorts first is not picked for the whole interface.
  static const std::vector<std::string_view> names{
      "Arial Unicode.ttf",
      "msyh.ttf",
      "simhei.ttf",
      "simsun.ttc",
      "simkai.ttf",
      "wqy-microhei.ttc",
      "wqy-zenhei.ttc",
      "NotoSansCJK-Regular.ttc",
      "NotoSansCJKsc-Regular.otf",
      "NotoSansSC-Regular.otf",
      "NotoSansSC-Regular.ttf",
      "DroidSansFallbackFull.ttf",
      "DroidSansFallback.ttf",
  };
  return names;
}

}  // namespace raziviz::platform
