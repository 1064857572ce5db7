#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace raziviz::protol {

// JsonWriter builds compact JSON text (no spaces, no line breaks) for log
// lines. Strings are escaped so the text is safe to show anywhere: '"', '\\'
// and control characters, "<", ">", "&" and the two Unicode line separators
// become escapes, and bytes that are not valid UTF-8 become \ufffd. The
// caller is trusted to nest Begin/End and Key/value correctly.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  // Key writes a member name; the member's value must follow.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view text);
  JsonWriter& Int(std::int64_t value);
  JsonWriter& Bool(bool value);
  // Base64 writes bytes as a string in standard base64 with '=' fill.
  JsonWriter& Base64(std::span<const std::uint8_t> bytes);

  // Take returns the text written so far and leaves the writer empty.
  std::string Take();

 private:
  std::string out_;
  // atObjectStart_ is true right after '{', where a member needs no comma.
  bool atObjectStart_ = false;
};

// AppendJsonString appends text as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// AppendBase64 appends bytes in standard base64 with '=' fill.
void AppendBase64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace raziviz::protol
