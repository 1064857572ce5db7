/*
 * Tests that FindVisibleText picks only the byte range of a line that falls inside the clip, and
 * the x where that range starts. A fake measuring function replaces the font, so expected offsets
 * follow from simple arithmetic.
 */
#include "ui/VisibleText.h"

#include <gtest/gtest.h>

#include <string>

namespace raziviz::ui {
namespace {

// Every byte 10 units wide, as a fixed-pitch font would be.
float fixedPitch(std::string_view text, float maxWidth, std::size_t& fitted) {
  // The strict comparison leaves out a byte that ends exactly at maxWidth.
  fitted = 0;
  while (fitted < text.size() && (fitted + 1) * 10.0f < maxWidth) ++fitted;
  return static_cast<float>(fitted) * 10.0f;
}

TEST(VisibleText, DrawsOnlyWhatTheClipShowsHoweverLongTheLine) {
  const std::string huge(30'000'000, 'x');  // one line of a server's long message
  struct Case {
    const char* name;
    std::string_view text;
    float left, clipLeft, clipRight;
    // For the far-right case, 1,999,995 units lie left of the clip, so 199,999 whole bytes are
    // skipped and x becomes -5. From there 405 units plus 20 slack fit 42 bytes, ending at
    // 200,041.
    std::size_t begin, end;
    float x;
  } cases[] = {
      {"short line, all shown", "hello", 5, 0, 400, 0, 5, 5},
      {"long line: only the width shown (plus slack)", huge, 5, 0, 400, 0, 41, 5},
      {"scrolled far right: starts at the clip", huge, 5 - 2'000'000, 0, 400, 199'999, 200'041, -5},
      {"scrolled past the end: nothing", "hello", -1000, 0, 400, 5, 5, -950},
      {"empty clip: nothing", huge, 5, 100, 100, 0, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VisibleText v = FindVisibleText(c.text, c.left, c.clipLeft, c.clipRight, 20, fixedPitch);
    EXPECT_EQ(v.Begin, c.begin);
    EXPECT_EQ(v.End, c.end);
    EXPECT_FLOAT_EQ(v.X, c.x);
    EXPECT_LE(v.End - v.Begin, 45u) << "more bytes than the clip can show";
  }
}

}  // namespace
}  // namespace raziviz::ui
