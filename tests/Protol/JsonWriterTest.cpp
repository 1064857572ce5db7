/*
 * Checks the JSON output pieces from the bottom up: string escaping, base64 and then the writer
 * that puts members and commas together. Escaping is compared with exact texts and also read back
 * through an independent parser, which shows that the escapes keep their meaning. The writer test
 * builds nested objects in one chain, takes the text and uses the same writer again.
 */
#include "Protol/JsonWriter.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace raziviz::protol {
namespace {

std::string asJsonString(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string text;
  std::string json;
};

TEST(JsonWriterTest, StringEscapes) {
  const EscapeCase cases[] = {
      {"plain", "abc 123", R"("abc 123")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL is not a control character in JSON", "\x7f", "\"\x7f\""},
      {"markup characters", "<>&", R"("\u003c\u003e\u0026")"},
      {"valid UTF-8 of every length", "é中😀", "\"é中😀\""},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong three-byte form", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"sequence cut by the end", "ok\xe4\xb8", R"("ok\ufffd\ufffd")"},
      {"sequence cut by an ASCII byte", "\xe4\xb8x", R"("\ufffd\ufffdx")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asJsonString(c.text), c.json);
  }
}

// Whatever the input, the output is JSON that reads back as the input (with
// U+FFFD for bad bytes) and has no raw control character or markup in it.
TEST(JsonWriterTest, EveryAsciiCharacterReadsBack) {
  // Stops at 0x7F because a single byte from 0x80 up is not UTF-8 and would not read back as
  // itself.
  for (int c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(c);
    // The letters on both sides reveal an escape that swallows or damages its neighbours.
    std::string text = "x" + std::string(1, static_cast<char>(c)) + "y";
    std::string json = asJsonString(text);
    for (char ch : json) {
      EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
      EXPECT_TRUE(ch != '<' && ch != '>' && ch != '&');
    }
    // With exceptions off, a parse failure yields a discarded value, which the is_string check
    // below turns into a test failure that shows the text.
    nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_string()) << json;
    EXPECT_EQ(parsed.get<std::string>(), text);
  }
}

struct Base64Case {
  std::string bytes;
  std::string text;
};

// The prefixes of "foobar" cover each remainder of the length by 3: one byte left over gives two
// fill characters, two give one, none gives none. The last row brings in '+' and '/' and a leading
// zero byte.
TEST(JsonWriterTest, Base64StandardAlphabetWithFill) {
  const Base64Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\xfb\xef", 5), "AP/+++8="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    AppendBase64(out, {reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()});
    EXPECT_EQ(out, c.text);
  }
}

// A comma belongs before every member but the first of its own object, so the writer must pick up
// the outer object's state again when an inner one ends, even an empty one.
TEST(JsonWriterTest, CommasBetweenMembersAndAroundNestedObjects) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a").Int(-1);
  w.Key("o").BeginObject().EndObject();
  w.Key("p").BeginObject().Key("x").Bool(true).Key("y").String("s").EndObject();
  w.Key("b").Base64(std::vector<std::uint8_t>{'h', 'i'});
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({"a":-1,"o":{},"p":{"x":true,"y":"s"},"b":"aGk="})");
  // Starting again on the same writer would show a stray comma or old text if Take had left any
  // state behind.
  w.BeginObject().EndObject();
  EXPECT_EQ(w.Take(), "{}") << "Take leaves the writer empty";
}

}  // namespace
}  // namespace raziviz::protol
