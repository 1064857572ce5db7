#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace raziviz::ui {

// VisibleText is the part of one line of text that a clip range shows: the
// bytes [Begin, End) drawn from X. Drawing only them keeps the cost of a
// line (and the vertices the renderer reserves, one set per byte) bounded
// by the width shown, however long a line the server sent.
struct VisibleText {
  std::size_t Begin = 0;
  std::size_t End = 0;
  float X = 0;
};

// Measure gives the width of the longest prefix of text no wider than
// maxWidth and stores that prefix's length in bytes (whole characters only)
// in fitted.
using Measure = std::function<float(std::string_view text, float maxWidth, std::size_t& fitted)>;

// FindVisibleText finds what of text, drawn from x = left, falls inside
// [clipLeft, clipRight); slack widens the range on the right so that a
// character cut by the edge is still drawn.
VisibleText FindVisibleText(std::string_view text, float left, float clipLeft, float clipRight, float slack,
                            const Measure& measure);

}  // namespace raziviz::ui
