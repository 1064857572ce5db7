/*
 * Pins the text layout of HexDump, first with whole expected dumps and then by measuring each line
 * for lengths from 1 to 50. Short lines are padded so that the text column starts at the same
 * place as in full ones, and an empty input gives an empty dump without even a newline.
 */
#include "Protol/HexDump.h"

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Protol/HexBytes.h"

namespace raziviz::protol {
namespace {

using raziviz::testing::HexBytes;

// Consecutive byte values from first on, so a swapped or missing byte shows in the dump; past 255
// they wrap to 0.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

struct DumpCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::string dump;
};

TEST(HexDumpTest, Layout) {
  const DumpCase cases[] = {
      {"empty", {}, ""},
      {"two bytes: the short line keeps the bar column", HexBytes("08 80"),
       "00000000  08 80" + std::string(45, ' ') + "|..|\n"},
      {"a full line", counting(16, 'A'),
       "00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"},
      {"seventeen bytes: a second line of one", counting(17, 'a'),
       "00000000  61 62 63 64 65 66 67 68  69 6a 6b 6c 6d 6e 6f 70  |abcdefghijklmnop|\n"
       "00000010  71" +
           std::string(48, ' ') + "|q|\n"},
      {"eight bytes: the extra space after the 8th place stays", counting(8, '0'),
       "00000000  30 31 32 33 34 35 36 37  " + std::string(25, ' ') + "|01234567|\n"},
      {"printable range is 0x20..0x7e", HexBytes("1F 20 7E 7F FF 00"),
       "00000000  1f 20 7e 7f ff 00" + std::string(33, ' ') + "|. ~...|\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexDump(c.bytes), c.dump);
  }
}

TEST(HexDumpTest, EveryLineHasItsBarInColumn60AndOffsetsCountUp) {
  for (std::size_t n = 1; n <= 50; ++n) {
    SCOPED_TRACE(n);
    std::string dump = HexDump(counting(n, 0x30));
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start < dump.size()) {
      std::size_t end = dump.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      std::string line = dump.substr(start, end - start);
      // Column 60 is 8 offset digits, 2 spaces, 23 characters for eight bytes, 2 spaces, 23 more
      // and 2 spaces.
      EXPECT_EQ(line.find('|'), 60u) << line;
      char offset[9];
      std::snprintf(offset, sizeof offset, "%08zx", lines * 16);
      EXPECT_EQ(line.substr(0, 8), offset);
      // After the 60 columns come two bars and one character per byte: for n = 17 the second line
      // has 60 + 2 + 1 = 63.
      EXPECT_EQ(line.size(), 60 + 2 + std::min<std::size_t>(16, n - lines * 16)) << line;
      ++lines;
      start = end + 1;
    }
    // Rounds up to whole lines: 16 bytes give 1, 17 give 2.
    EXPECT_EQ(lines, (n + 15) / 16);
  }
}

}  // namespace
}  // namespace raziviz::protol
