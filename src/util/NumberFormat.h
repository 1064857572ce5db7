#pragma once

#include <string>

namespace raziviz::util {

// FormatNumber writes a double the way ECMAScript's Number::toString does:
// the shortest decimal that reads back as the same double; whole values
// without a point or exponent; exponent form ("1e+21", "1.5e-7") only below
// 1e-6 or from 1e21 up in magnitude. NaN and the infinities come out as
// "NaN", "Infinity" and "-Infinity"; -0 as "0".
std::string FormatNumber(double value);

}  // namespace raziviz::util
