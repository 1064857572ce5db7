#include "platform/WideText_win.h"

#include <gtest/gtest.h>

#include <string>

namespace raziviz::platform {
namespace {

using namespace std::string_literals;

TEST(WideText, ConvertsBothWaysWithExplicitLengths) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"empty", ""s, L""s},
      {"Chinese", "设备", L"\u8bbe\u5907"},
      {"beyond 16 bits: a surrogate pair", "\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
      // No terminator is counted, and a NUL inside does not end the text.
      {"embedded NUL", "a\0设"s, L"a\0\u8bbe"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Widen(c.utf8), c.utf16);
    EXPECT_EQ(Narrow(c.utf16), c.utf8);
  }
}

TEST(WideText, IllFormedInputBecomesReplacementCharacters) {
  // A byte that never starts UTF-8 (GBK's lead bytes often do not); a lone
  // surrogate has no UTF-8 form.
  EXPECT_EQ(Widen("a\xFF"
                  "b"),
            L"a\xFFFD"
            L"b");
  EXPECT_EQ(Narrow(L"a\xD800"
                   L"b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace raziviz::platform
