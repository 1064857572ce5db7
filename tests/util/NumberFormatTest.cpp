/*
 * Runs one table of doubles through FormatNumber and compares the text with what ECMAScript's
 * number-to-string conversion gives. The rows cluster around the points where the notation
 * changes.
 */
#include "util/NumberFormat.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace raziviz::util {
namespace {

// Plain digits are used from 0.000001 up to, but not including, 1e21; outside that range an
// exponent appears, with its sign written out when positive. The digits are the fewest that read
// back as the same double: 0.1 + 0.2 needs all of 0.30000000000000004, since 0.3 is a different
// double. The sign of minus zero is dropped.
TEST(FormatNumber, WritesNumbersAsECMAScriptDoes) {
  const struct {
    const char* name;
    double value;
    const char* want;
  } cases[] = {
      {"zero", 0.0, "0"},
      {"minus zero", -0.0, "0"},
      {"one", 1.0, "1"},
      {"fraction", 1.5, "1.5"},
      {"hundred", 100.0, "100"},
      {"negative", -1.5, "-1.5"},
      {"decimal not exact in binary", 12.345, "12.345"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"twelve digits", 123456789012.0, "123456789012"},
      {"16 GiB", 17179869184.0, "17179869184"},
      {"2^53", 9007199254740992.0, "9007199254740992"},
      {"largest without exponent", 1e20, "100000000000000000000"},
      {"21 digits", 123456789012345680000.0, "123456789012345680000"},
      {"1e21 takes an exponent", 1e21, "1e+21"},
      {"exponent with fraction", 1.5e21, "1.5e+21"},
      {"negative exponent form", -2.5e-8, "-2.5e-8"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"one millionth has no exponent", 0.000001, "0.000001"},
      {"small with digits", 0.00001234, "0.00001234"},
      {"below a millionth", 1e-7, "1e-7"},
      {"below a millionth with fraction", 1.5e-7, "1.5e-7"},
      {"tiny", 1.23e-18, "1.23e-18"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"percent", 100.0 / 3.0, "33.333333333333336"},
      {"NaN", std::nan(""), "NaN"},
      {"infinity", std::numeric_limits<double>::infinity(), "Infinity"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as the compared texts alone may not identify it.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatNumber(c.value), c.want);
  }
}

}  // namespace
}  // namespace raziviz::util
