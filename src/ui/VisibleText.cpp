#include "ui/VisibleText.h"

namespace raziviz::ui {

VisibleText FindVisibleText(std::string_view text, float left, float clipLeft, float clipRight, float slack,
                            const Measure& measure) {
  VisibleText v;
  v.X = left;
  if (clipRight <= clipLeft) return v;
  if (clipLeft > left) {
    // Whole characters left of the clip are skipped; the one it cuts stays.
    std::size_t skipped = 0;
    v.X = left + measure(text, clipLeft - left, skipped);
    v.Begin = skipped;
  }
  std::size_t shown = 0;
  if (v.X < clipRight + slack) measure(text.substr(v.Begin), clipRight + slack - v.X, shown);
  v.End = v.Begin + shown;
  return v;
}

}  // namespace raziviz::ui
