#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace raziviz::protol {

// HexDump renders bytes in lines of 16: an 8-digit hexadecimal offset, two
// spaces, the bytes in hexadecimal (an extra space after the 8th and the 16th
// place), then the printable characters between bars. A short last line is
// padded so its first bar stands in the same column as in full lines. Empty
// input gives an empty text.
std::string HexDump(std::span<const std::uint8_t> bytes);

}  // namespace raziviz::protol
