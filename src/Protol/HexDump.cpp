/*
 * Walks the input in steps of 16 bytes and appends one finished text line per step to a single
 * string.
 */
#include "Protol/HexDump.h"

#include <algorithm>

namespace raziviz::protol {

namespace {

constexpr std::size_t kBytesPerLine = 16;
constexpr char kHexDigits[] = "0123456789abcdef";

// Writes at least 8 digits and adds more only for offsets that need them: 0x10 gives 00000010,
// 0x123456789 gives nine digits. The cap of 16 keeps the shift below 64 bits.
void appendOffset(std::string& out, std::size_t offset) {
  int digits = 8;
  while (digits < 16 && (offset >> (4 * digits)) != 0) ++digits;
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHexDigits[(offset >> (4 * i)) & 0xf]);
}

}  // namespace

std::string HexDump(std::span<const std::uint8_t> bytes) {
  std::string out;
  // A full line is 79 characters.
  out.reserve((bytes.size() + kBytesPerLine - 1) / kBytesPerLine * 79);
  for (std::size_t offset = 0; offset < bytes.size(); offset += kBytesPerLine) {
    auto line = bytes.subspan(offset, std::min(kBytesPerLine, bytes.size() - offset));
    appendOffset(out, offset);
    out.append("  ");
    for (std::size_t i = 0; i < kBytesPerLine; ++i) {
      if (i < line.size()) {
        out.push_back(kHexDigits[line[i] >> 4]);
        out.push_back(kHexDigits[line[i] & 0xf]);
        out.push_back(' ');
      } else {
        out.append("   ");
      }
      if (i == 7 || i == 15) out.push_back(' ');
    }
    out.push_back('|');
    // Each byte yields exactly one character, so a multi-byte UTF-8 character shows as several
    // dots.
    for (std::uint8_t b : line) out.push_back(b >= 0x20 && b <= 0x7e ? static_cast<char>(b) : '.');
    out.append("|\n");
  }
  return out;
}

}  // namespace raziviz::protol
