#include "platform/FilePath.h"

#include <cctype>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace raziviz::platform {

namespace {

// readError is the failure to read path, with the system's reason when the
// C library left one in errno (the streams open and read through it).
Error readError(std::string_view path, int code) {
  std::string text = "cannot read " + std::string(path);
  if (code == 0) return Error{std::move(text)};
  std::string reason = std::generic_category().message(code);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Error{text + ": " + reason};
}

}  // namespace

std::filesystem::path PathFromUtf8(std::string_view utf8) {
  // The char8_t form is read as UTF-8 on every system.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

Result<std::string> ReadFileContents(std::string_view utf8Path) {
  errno = 0;
  std::ifstream in(PathFromUtf8(utf8Path), std::ios::binary);
  if (!in) return readError(utf8Path, errno);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return readError(utf8Path, errno);
  return content;
}

}  // namespace raziviz::platform
