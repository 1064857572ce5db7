#include "platform/FilePath.h"

#include <fstream>
#include <iterator>

namespace raziviz::platform {

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  // The char8_t form is read as UTF-8 on every system.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

Result<std::string> ReadFileContents(std::string_view utf8Path) {
  std::ifstream in(PathFromUtf8(utf8Path), std::ios::binary);
  if (!in) return Error{"cannot read " + std::string(utf8Path)};
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error{"cannot read " + std::string(utf8Path)};
  return content;
}

}  // namespace raziviz::platform
