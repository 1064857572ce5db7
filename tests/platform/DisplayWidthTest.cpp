#include "platform/DisplayWidth.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/Environment.h"

namespace raziviz::platform {
namespace {

// Two expected widths pin a class from both sides: 'a' gives 1 and 1, U+00E9 gives 1 and 2, U+4E2D
// gives 2 and 2. Zero width takes precedence over the other classes: U+0301 is also ambiguous and
// U+3099 lies inside a wide block, yet both stay 0 in either mode.
TEST(CodePointWidth, FollowsTheWidthClasses) {
  const struct {
    const char* name;
    char32_t cp;
    int narrow;
    int wide;
  } cases[] = {
      {"ASCII letter", U'a', 1, 1},
      {"space", U' ', 1, 1},
      {"tilde, last printable ASCII", U'~', 1, 1},
      {"NUL", 0x00, 0, 0},
      {"BEL", 0x07, 0, 0},
      {"ESC", 0x1B, 0, 0},
      {"DEL", 0x7F, 0, 0},
      {"C1 NEL", 0x85, 0, 0},
      {"C1 APC", 0x9F, 0, 0},
      {"no-break space", 0xA0, 1, 1},
      {"a umlaut (neutral)", 0xE4, 1, 1},
      {"e acute (ambiguous)", 0xE9, 1, 2},
      {"middle dot (ambiguous)", 0xB7, 1, 2},
      {"soft hyphen keeps its width", 0xAD, 1, 2},
      {"Greek alpha (ambiguous)", 0x3B1, 1, 2},
      {"combining acute (Mn, also ambiguous)", 0x301, 0, 0},
      {"combining enclosing circle (Me)", 0x20DD, 0, 0},
      {"Devanagari sign virama (Mn)", 0x94D, 0, 0},
      {"zero-width space", 0x200B, 0, 0},
      {"zero-width non-joiner", 0x200C, 0, 0},
      {"zero-width joiner", 0x200D, 0, 0},
      {"left-to-right mark", 0x200E, 0, 0},
      {"right-to-left mark", 0x200F, 0, 0},
      {"word joiner", 0x2060, 0, 0},
      {"byte-order mark", 0xFEFF, 0, 0},
      {"variation selector 16 (Mn)", 0xFE0F, 0, 0},
      {"Hangul choseong kiyeok (wide)", 0x1100, 2, 2},
      {"Hangul jungseong (neutral)", 0x1160, 1, 1},
      {"ideographic space", 0x3000, 2, 2},
      {"ideographic variation indicator", 0x303E, 2, 2},
      {"ideographic half fill space (neutral)", 0x303F, 1, 1},
      {"combining katakana voiced mark (Mn inside a wide block)", 0x3099, 0, 0},
      {"CJK ideograph", 0x4E2D, 2, 2},
      {"Yijing hexagram (neutral between wide blocks)", 0x4DC0, 1, 1},
      {"Hangul syllable", 0xAC00, 2, 2},
      {"last Hangul syllable", 0xD7A3, 2, 2},
      {"private use (BMP)", 0xE000, 1, 2},
      {"private use, last of BMP", 0xF8FF, 1, 2},
      {"fullwidth A", 0xFF21, 2, 2},
      {"halfwidth katakana (neutral)", 0xFF76, 1, 1},
      {"replacement character (ambiguous)", 0xFFFD, 1, 2},
      {"grinning face", 0x1F600, 2, 2},
      {"shaking face (new in 15.0)", 0x1FAE8, 2, 2},
      {"CJK extension B", 0x20000, 2, 2},
      {"CJK extension H (new in 15.0)", 0x31350, 2, 2},
      {"variation selector supplement (Mn)", 0xE0100, 0, 0},
      {"tag character", 0xE0041, 0, 0},
      {"private use plane 15", 0xF0000, 1, 2},
      {"private use plane 16, last", 0x10FFFD, 1, 2},
  };
  for (const auto& c : cases) {
    // The checks sit in a loop, so a failure would point at the same line for any row; the trace
    // adds the row's name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodePointWidth(c.cp, AmbiguousWidth::Narrow), c.narrow);
    EXPECT_EQ(CodePointWidth(c.cp, AmbiguousWidth::Wide), c.wide);
  }
}

TEST(DisplayWidth, CountsColumnsOfText) {
  const struct {
    const char* name;
    std::string text;
    std::size_t narrow;
    std::size_t wide;
  } cases[] = {
      {"empty", "", 0, 0},
      {"ASCII", "127.0.0.1:80", 12, 12},
      {"header", "远端服务", 8, 8},
      {"mixed", "a中b", 4, 4},
      {"ambiguous",
       "\xC2\xB1"
       "1",
       2, 3},
      {"combining sequence", "e\xCC\x81", 1, 1},
      {"colour sequence", "\x1b[31mred\x1b[0m", 3, 3},
      {"colour sequence with groups", "\x1b[1;31;42mX\x1b[K", 1, 1},
      {"colour sequence without digits", "\x1b[mX\x1b[|", 1, 1},
      {"four digits is no colour sequence", "\x1b[1234m", 6, 6},
      {"dangling group is no colour sequence", "\x1b[1;m", 4, 4},
      {"other escape: only ESC and BEL are invisible", "\x1b]0;t\x07", 4, 4},
      {"lone ESC at the end", "ab\x1b", 2, 2},
      {"ESC [ at the end", "ab\x1b[", 3, 3},
      {"ill-formed UTF-8 counts as U+FFFD",
       "a\xFF"
       "b",
       3, 4},
      {"truncated sequence is one U+FFFD", "\xE4\xB8", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayWidth(c.text, AmbiguousWidth::Narrow), c.narrow);
    EXPECT_EQ(DisplayWidth(c.text, AmbiguousWidth::Wide), c.wide);
  }
}

TEST(DecodeUtf8, ReplacesMaximalSubparts) {
  const struct {
    const char* name;
    std::string text;
    char32_t cp;
    std::size_t length;
    bool valid;
  } cases[] = {
      {"ASCII", "A", U'A', 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "\xE4\xB8\xAD", 0x4E2D, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"highest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"lone continuation", "\x80", 0xFFFD, 1, false},
      {"overlong lead C0", "\xC0\xAF", 0xFFFD, 1, false},
      {"overlong three bytes", "\xE0\x80\x80", 0xFFFD, 1, false},
      {"encoded surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0xFFFD, 1, false},
      {"F5 lead", "\xF5\x80", 0xFFFD, 1, false},
      {"truncated after two of three", "\xE4\xB8", 0xFFFD, 2, false},
      {"broken by ASCII",
       "\xF0\x9F\x98"
       "A",
       0xFFFD, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Utf8Step step = DecodeUtf8(c.text, 0);
    EXPECT_EQ(step.codePoint, c.cp);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
  }
}

TEST(EastAsianModeFor, OverrideFirstThenCodePage) {
  const struct {
    const char* name;
    // A null pointer means the variable is not set, and then the code page decides.
    const char* value;
    unsigned codePage;
    AmbiguousWidth want;
  } cases[] = {
      {"Japanese code page", nullptr, 932, AmbiguousWidth::Wide},
      {"Simplified Chinese code page", nullptr, 936, AmbiguousWidth::Wide},
      {"Korean code page", nullptr, 949, AmbiguousWidth::Wide},
      {"Traditional Chinese code page", nullptr, 950, AmbiguousWidth::Wide},
      {"EUC-JP code page", nullptr, 51932, AmbiguousWidth::Wide},
      {"UTF-8 code page", nullptr, 65001, AmbiguousWidth::Narrow},
      {"no console", nullptr, 0, AmbiguousWidth::Narrow},
      {"empty override is no override", "", 936, AmbiguousWidth::Wide},
      {"override 1 without a CJK code page", "1", 437, AmbiguousWidth::Wide},
      {"override 0 beats a CJK code page", "0", 936, AmbiguousWidth::Narrow},
      {"any other override means narrow", "true", 936, AmbiguousWidth::Narrow},
      {"override 1 with spaces is not 1", " 1", 0, AmbiguousWidth::Narrow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The override is compared as exact text and not read as a number or a truth value, so "true"
    // and " 1" both give narrow, even where the code page alone would give wide.
    EXPECT_EQ(EastAsianModeFor(c.value, c.codePage), c.want);
  }
}

TEST(ProcessAmbiguousWidth, IsFixedAtStart) {
  const AmbiguousWidth before = ProcessAmbiguousWidth();
  // Picks the override that EastAsianModeFor turns into the opposite mode, so a value read again
  // from the environment would show up as a change.
  const char* flipped = before == AmbiguousWidth::Wide ? "0" : "1";
  const char* old = std::getenv(kEastAsianWidthVariable);
  // Copied before the variable is set, since changing the environment may invalidate the pointer
  // from getenv. After this, old is only tested for null.
  const std::string saved = old ? old : "";
  ASSERT_TRUE(SetEnvironment(kEastAsianWidthVariable, flipped));
  // A non-fatal check, so the restore below still runs when it fails.
  EXPECT_EQ(ProcessAmbiguousWidth(), before);
  // The saved text is empty both for an unset and for an empty variable; only the pointer tells
  // whether to set it again or remove it.
  if (old) {
    SetEnvironment(kEastAsianWidthVariable, saved.c_str());
  } else {
    UnsetEnvironment(kEastAsianWidthVariable);
  }
}

}  // namespace
}  // namespace raziviz::platform
