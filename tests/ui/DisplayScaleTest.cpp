/*
 * Checks the choice between a scale forced as text and the one the monitor reports, and whether a
 * note is left about it.
 */
#include "ui/DisplayScale.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace raziviz::ui {
namespace {

TEST(DisplayScale, TheVariableWinsWhenItIsAUsableNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // forced is the variable's text, null when unset. A note is expected only for text that was
  // present but refused: "8" with content 1.5 gives 1.5 and a note, while a NaN content gives 1.0
  // and none.
  struct Case {
    const char* name;
    const char* forced;
    float content;
    float value;
    bool isForced;
    bool noted;
  } cases[] = {
      {"unset: the monitor's scale", nullptr, 1.5f, 1.5f, false, false},
      {"empty counts as unset", "", 2.0f, 2.0f, false, false},
      {"forced", "2", 1.0f, 2.0f, true, false},
      {"forced fraction", "1.25", 2.0f, 1.25f, true, false},
      {"forced bounds are usable", "4", 1.0f, 4.0f, true, false},
      {"too large: the monitor's", "8", 1.5f, 1.5f, false, true},
      {"not a number", "two", 1.0f, 1.0f, false, true},
      {"trailing junk", "2x", 1.0f, 1.0f, false, true},
      {"zero", "0", 1.0f, 1.0f, false, true},
      {"no usable monitor scale either", nullptr, 0.0f, 1.0f, false, false},
      {"a NaN from the monitor", nullptr, nan, 1.0f, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayScale s = DisplayScale::Choose(c.forced, c.content);
    EXPECT_FLOAT_EQ(s.Value, c.value);
    EXPECT_EQ(s.Forced, c.isForced);
    EXPECT_EQ(!s.Note.empty(), c.noted) << s.Note;
  }
}

}  // namespace
}  // namespace raziviz::ui
