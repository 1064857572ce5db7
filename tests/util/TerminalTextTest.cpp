/*
 * Runs a table of strings through TerminalText and compares each result exactly: control
 * characters must come out as visible hex escapes, while line feeds, tabs and other text stay.
 */
#include "util/TerminalText.h"

#include <gtest/gtest.h>

namespace raziviz::util {
namespace {

TEST(TerminalText, EscapesControlCharactersAndKeepsTheRest) {
  struct Case {
    const char* name;
    // A std::string, not a char pointer, so that the NUL case can hold all 4 of its bytes; a
    // pointer would end at the first zero.
    std::string in;
    // Doubled backslashes are literal text: byte 0x07 becomes the four characters \x07.
    std::string out;
  } cases[] = {
      {"plain text and Chinese stay", "注册成功 ok", "注册成功 ok"},
      {"line feeds and tabs stay", "a\n\tb\n", "a\n\tb\n"},
      {"window title sequence", "\x1b]0;pwned\x07tip", "\\x1b]0;pwned\\x07tip"},
      {"clipboard write (OSC 52)", "\x1b]52;c;ZXZpbA==\x1b\\", "\\x1b]52;c;ZXZpbA==\\x1b\\"},
      {"carriage return cannot hide a line", "safe\rEVIL", "safe\\x0dEVIL"},
      {"CR LF is a line end", "\r\n+--+\r\n| a |\n", "\n+--+\n| a |\n"},
      {"CR before CR LF stays escaped", "a\r\r\nb", "a\\x0d\nb"},
      {"CR at the end stays escaped", "a\r", "a\\x0d"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control (CSI as U+009B)",
       "x\xc2\x9b"
       "31mred",
       "x\\x9b31mred"},
      {"U+00A0 is not a control",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"lone C2 at the end stays", "a\xc2", "a\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalText(c.in), c.out);
  }
}

}  // namespace
}  // namespace raziviz::util
