#include "Protol/JsonWriter.h"

#include <utility>

namespace raziviz::protol {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes the low 16 bits as four digits, so unit must be at most 0xffff; a larger code point would
// need a surrogate pair.
void appendUnicodeEscape(std::string& out, std::uint32_t unit) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(unit >> shift) & 0xf]);
}

// validSequenceLength returns the length of the well-formed UTF-8 sequence at
// the start of s, or 0 when it is not one (overlong forms, surrogates and
// code points above U+10FFFF included).
std::size_t validSequenceLength(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // The bounds test makes a sequence cut off by the end of the text count as invalid instead of
  // being read past its end.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  // Reads the first byte unchecked, so s must not be empty; the loop in AppendJsonString ensures
  // that.
  std::uint8_t lead = b(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return cont(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (lead == 0xe0 && b(1) < 0xa0) return 0;  // overlong
    if (lead == 0xed && b(1) > 0x9f) return 0;  // surrogate half
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xf0 && b(1) < 0x90) return 0;  // overlong
    if (lead == 0xf4 && b(1) > 0x8f) return 0;  // above U+10FFFF
    return 4;
  }
  // Left over are stray continuation bytes, 0xc0 and 0xc1 (overlong), and 0xf5 upwards (above
  // U+10FFFF).
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t n = validSequenceLength(text.substr(i));
      if (n == 0) {
        appendUnicodeEscape(out, 0xfffd);
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in some viewers; a log record is one line.
      if (n == 3 && c == 0xe2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
        appendUnicodeEscape(out, text[i + 2] == '\xa8' ? 0x2028 : 0x2029);
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      // Escaped so that the text can never be taken for markup.
      case '<':
      case '>':
      case '&':
        appendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          appendUnicodeEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(kAlphabet[(v >> 6) & 0x3f]);
    out.push_back(kAlphabet[v & 0x3f]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  out.push_back(kAlphabet[v >> 18]);
  out.push_back(kAlphabet[(v >> 12) & 0x3f]);
  out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=');
  out.push_back('=');
}

JsonWriter& JsonWriter::BeginObject() {
  out_.push_back('{');
  atObjectStart_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  // The closed object may itself be a member's value, so the next Key needs a comma, even after an
  // empty object.
  atObjectStart_ = false;
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  if (!atObjectStart_) out_.push_back(',');
  atObjectStart_ = false;
  AppendJsonString(out_, name);
  out_.push_back(':');
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  AppendJsonString(out_, text);
  return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value) {
  out_.append(std::to_string(value));
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  out_.append(value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Base64(std::span<const std::uint8_t> bytes) {
  out_.push_back('"');
  AppendBase64(out_, bytes);
  out_.push_back('"');
  return *this;
}

std::string JsonWriter::Take() {
  // Puts the flag back to its initial value, so the writer can be used again from BeginObject.
  atObjectStart_ = false;
  return std::exchange(out_, {});
}

}  // namespace raziviz::protol
