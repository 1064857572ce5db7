/*
 * Sends file names through the UTF-8 and native path conversions and back, then writes a file
 * under each name and compares the bytes read. All cases share one randomly named folder below the
 * system's temporary directory.
 */
#include "platform/FilePath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace raziviz::platform {
namespace {

using namespace std::string_literals;

// Files whose names the narrow code page of a Windows system cannot hold
// open all the same, and come back whole (bytes, not text).
TEST(FilePath, ReadsFilesWhateverTheirNames) {
  const std::string root =
      Utf8FromPath(std::filesystem::temp_directory_path()) + "/raziviz-paths-" + std::to_string(std::random_device{}());
  struct Case {
    const char* name;
    const char* relative;
  } cases[] = {
      {"plain", "plain/trust.pem"},
      {"Chinese folder and file", "证书/信任.pem"},
      {"beyond 16 bits", "\xF0\x9F\x98\x80/\xF0\xA0\x80\x8B.pem"},
  };
  // The s suffix keeps the NUL and the "end" after it, 15 bytes in all; a plain C string would
  // stop after "next".
  const std::string content = "line\r\nnext\n\0end"s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root + "/" + c.relative;
    EXPECT_EQ(Utf8FromPath(PathFromUtf8(path)), path);
    std::filesystem::create_directories(PathFromUtf8(path).parent_path());
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // it is read.
    std::ofstream(PathFromUtf8(path), std::ios::binary) << content;
    auto read = ReadFileContents(path);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, content);
  }
  // Removing the tree first makes the path of the second case a missing file for the check below.
  std::filesystem::remove_all(PathFromUtf8(root));
  auto missing = ReadFileContents(root + "/证书/信任.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot read " + root + "/证书/信任.pem: no such file or directory");
}

}  // namespace
}  // namespace raziviz::platform
