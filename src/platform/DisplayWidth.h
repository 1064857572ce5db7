#pragma once

#include <cstddef>
#include <string_view>

namespace raziviz::platform {

// AmbiguousWidth says how wide East Asian ambiguous-width and private-use
// characters are drawn: one column in most consoles, two in CJK ones.
enum class AmbiguousWidth { Narrow, Wide };

// Utf8Step is one step of decoding UTF-8: the code point and the bytes it
// took. An ill-formed sequence decodes as U+FFFD over its maximal subpart
// (the longest prefix that could still have become a valid sequence, at
// least one byte), with valid false.
struct Utf8Step {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

// DecodeUtf8 decodes the sequence that starts at text[pos]; pos must be
// inside text.
Utf8Step DecodeUtf8(std::string_view text, std::size_t pos);

// CodePointWidth is the number of terminal columns one code point takes:
// 0 for control characters, combining marks and invisible format
// characters, 2 for wide and fullwidth ones, 2 or 1 for ambiguous-width and
// private-use ones depending on mode, 1 for the rest.
int CodePointWidth(char32_t codePoint, AmbiguousWidth mode);

// ColourSequenceLength is the length of the terminal colour sequence at the
// start of text (ESC "[" then optionally 1-3 digits in ";"-separated
// groups, then one of "m", "|" or "K"), or 0 when there is none.
std::size_t ColourSequenceLength(std::string_view text);

// DisplayWidth is the number of columns text takes in a terminal; colour
// sequences take none, ill-formed UTF-8 is counted as U+FFFD.
std::size_t DisplayWidth(std::string_view text, AmbiguousWidth mode);

// EastAsianModeFor decides the ambiguous width from the override variable's
// value (null when unset) and the console output code page (0 when there is
// no console): a non-empty override wins and means Wide exactly when it is
// "1"; otherwise the CJK code pages 932, 936, 949, 950 and 51932 mean Wide.
AmbiguousWidth EastAsianModeFor(const char* overrideValue, unsigned codePage);

// kEastAsianWidthVariable names the environment variable that overrides the
// console's code page in deciding the ambiguous width.
inline constexpr const char* kEastAsianWidthVariable = "RAZIVIZ_EAST_ASIAN_WIDTH";

// ProcessAmbiguousWidth is the mode of this process, decided once at start
// from the environment and the console; it never changes afterwards.
AmbiguousWidth ProcessAmbiguousWidth();

}  // namespace raziviz::platform
