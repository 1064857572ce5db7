#include "platform/Environment.h"

#include <gtest/gtest.h>

#include <string>

namespace raziviz::platform {
namespace {

// Values as users' systems have them: paths with Chinese folder names (which
// a Western Windows' ANSI code page cannot hold), letters outside the
// Chinese code page too, and characters beyond the 16-bit range.
TEST(Environment, ValuesComeBackAsTheSameUtf8) {
  std::string longValue;
  for (int i = 0; i < 300; ++i) longValue += "长";
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"plain", "C:\\Fonts\\simsun.ttc"},
      {"Chinese folder", "C:\\Users\\张伟\\字体\\微软雅黑.ttf"},
      {"Cyrillic and accents (not in GBK)", "Ёлка café"},
      {"beyond 16 bits", "\xF0\x9F\x98\x80 \xF0\xA0\x80\x8B"},
      {"longer than a first read", longValue},
  };
  const char* kName = "RAZIVIZ_TEST_ENVIRONMENT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(SetEnvironment(kName, c.value.c_str()));
    EXPECT_EQ(GetEnvironment(kName), c.value);
    ASSERT_TRUE(UnsetEnvironment(kName));
    EXPECT_EQ(GetEnvironment(kName), std::nullopt);
  }
}

TEST(Environment, NamesOutsideAsciiWork) {
  ASSERT_TRUE(SetEnvironment("RAZIVIZ_测试", "值"));
  EXPECT_EQ(GetEnvironment("RAZIVIZ_测试"), "值");
  EXPECT_TRUE(UnsetEnvironment("RAZIVIZ_测试"));
  EXPECT_EQ(GetEnvironment("RAZIVIZ_NEVER_SET_ANYWHERE"), std::nullopt);
}

}  // namespace
}  // namespace raziviz::platform
