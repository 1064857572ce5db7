#include "util/NumberFormat.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace raziviz::util {

std::string FormatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (value == 0) return "0";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value < 0) return "-" + FormatNumber(-value);

  // The shortest round-trip digits in scientific form, "d.ddde±x": digits
  // holds them without the point, point is where the point belongs counting
  // from the first digit (the exponent plus one).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int point = exponent + 1;

  if (k <= point && point <= 21) return digits + std::string(static_cast<std::size_t>(point - k), '0');
  if (0 < point && point <= 21) return digits.substr(0, point) + "." + digits.substr(point);
  if (-6 < point && point <= 0) return "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;

  const int shown = point - 1;
  std::string out = digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  out += shown < 0 ? "e-" : "e+";
  out += std::to_string(shown < 0 ? -shown : shown);
  return out;
}

}  // namespace raziviz::util
