/*
 * Turns hex text into byte vectors and joins or repeats them, so that tests can spell out frames
 * byte by byte.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace raziviz::testing {

// HexBytes turns "00 00 27 0F" (spaces optional) into bytes.
inline std::vector<std::uint8_t> HexBytes(std::string_view hex) {
  // The text must hold only hex digits and spaces: whatever is not 0-9 or a-f is taken as an
  // upper-case digit, without a check.
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  // Two digits make a byte, high half first: "1F" gives 1 << 4 | 15 = 31. A lone last digit is
  // dropped.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
  }
  return out;
}

// Cat joins byte sequences.
inline std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline std::vector<std::uint8_t> Repeat(std::size_t n, std::uint8_t b) { return std::vector<std::uint8_t>(n, b); }

inline std::string AsString(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace raziviz::testing
