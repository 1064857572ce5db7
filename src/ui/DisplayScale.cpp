/*
 * Picks the window's scale by trying the forced text first, then the monitor's value, and leaves
 * the default of 1 when neither is in range.
 */
#include "ui/DisplayScale.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace raziviz::ui {

namespace {

bool usable(float scale) { return std::isfinite(scale) && scale >= DisplayScale::kMin && scale <= DisplayScale::kMax; }

}  // namespace

DisplayScale DisplayScale::Choose(const char* forced, float contentScale) {
  DisplayScale scale;
  if (forced != nullptr && *forced != '\0') {
    const std::string_view text(forced);
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && usable(value)) {
      scale.Value = value;
      scale.Forced = true;
      return scale;
    }
    // Falls through to the monitor: forced "5" with a content scale of 1.5 gives Value 1.5, Forced
    // false and this note.
    scale.Note = std::string(kScaleVariable) + " is not a scale from 0.5 to 4, ignored: " + std::string(text);
  }
  if (usable(contentScale)) scale.Value = contentScale;
  return scale;
}

}  // namespace raziviz::ui
