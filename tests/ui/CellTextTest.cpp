#include "ui/CellText.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/PrintStatus.h"

namespace raziviz::ui {
namespace {

using platform::AmbiguousWidth;

// cells walks line and checks that the characters sit side by side.
std::vector<CellChar> cells(std::string_view line, AmbiguousWidth mode) {
  std::vector<CellChar> out;
  CellText walk(line, mode);
  CellChar c;
  std::size_t next = 0;
  while (walk.Next(c)) {
    // next is the sum of the widths so far: after one two-cell character at column 0, the
    // following one must report column 2.
    EXPECT_EQ(c.Column, next) << "U+" << std::hex << static_cast<unsigned>(c.CodePoint);
    next += static_cast<std::size_t>(c.Cells);
    out.push_back(c);
  }
  // The end column must equal the same sum, so skipped bytes after the last shown character add no
  // cells.
  EXPECT_EQ(walk.Column(), next);
  return out;
}

TEST(CellText, EveryCharacterTakesTheCellsOfItsDisplayWidth) {
  const std::string texts[] = {
      "| 127.0.0.1:48087 | 127.0.0.1:46627 | TCP      | true |",
      "|     远端服务     |    内网服务     | 映射类型 | 状态  |",
      "全角ＡＢ and ｶﾀｶﾅ half-width",
      "\x1b[31mred\x1b[0m and \x1b[1;32mgreen\x1b[K",
      "ESC without a colour: \x1b]0;title\x07 bell, CR\r, DEL\x7f, C1 \xc2\x9b",
      "e\xcc\x81 combining, zero\xe2\x80\x8bwidth, \xef\xbb\xbf BOM",
      "ambiguous: \xc2\xb7 \xe2\x94\x80 \xe2\x91\xa0 \xce\xb1",
      "ill-formed \xff\xfe and cut \xe4\xb8",
      "emoji \xf0\x9f\x98\x80 beyond the BMP",
  };
  // Both modes run because ambiguous characters may differ in width between them, while the two
  // counts must agree in each.
  for (AmbiguousWidth mode : {AmbiguousWidth::Narrow, AmbiguousWidth::Wide}) {
    for (const auto& text : texts) {
      SCOPED_TRACE(text);
      cells(text, mode);
      EXPECT_EQ(CellCount(text, mode), platform::DisplayWidth(text, mode));
    }
  }
}

TEST(CellText, ControlsAndColourSequencesAreNotShown) {
  auto shown = cells("a\x1b[31mb\rc\x1b]d", AmbiguousWidth::Narrow);
  std::string letters;
  for (const auto& c : shown) letters.push_back(static_cast<char>(c.CodePoint));
  // The lone ESC before "]" is dropped by itself and leaves "]d" shown, whereas "\x1b[31m" goes as
  // a whole.
  EXPECT_EQ(letters, "abc]d");
  // The byte ranges point back into the line.
  ASSERT_EQ(shown.size(), 5u);
  // "a" is byte 0 and the colour sequence is bytes 1 to 5, so "b" begins at 6; the CR at 7 puts
  // "c" at 8.
  EXPECT_EQ(shown[1].Begin, 6u);
  EXPECT_EQ(shown[2].Begin, 8u);
}

// The status table as the route table logs it, with Chinese cells too: on
// the grid every line is equally long and every "|" of a text line falls on
// a cell where its border lines have a "+".
TEST(CellText, StatusTableStrokesShareTheirColumns) {
  auto route = [](const char* server, int serverPort, const char* local, int localPort, const char* type, bool up) {
    auto r = std::make_shared<bean::LocalInnerWear>();
    r->ServerIp = server;
    r->ServerPort = serverPort;
    r->LocalIp = local;
    r->LocalPort = localPort;
    r->ConnectType = type;
    r->Status = up;
    return r;
  };
  const bean::RouteList tables[] = {
      {route("127.0.0.1", 48087, "127.0.0.1", 46627, "TCP", true)},
      {route("203.0.113.5", 443, "本地网站", 80, "TCP", true),
       route("隧道服务器甲", 53, "192.168.1.10", 53, "UDP", false)},
  };
  for (AmbiguousWidth mode : {AmbiguousWidth::Narrow, AmbiguousWidth::Wide}) {
    for (const auto& routes : tables) {
      const std::string text = util::PrintStatus(routes, mode);
      SCOPED_TRACE(text);
      std::vector<std::vector<std::size_t>> strokes;
      std::size_t width = 0;
      for (std::size_t start = 2; start < text.size();) {  // after the leading CR LF
        std::size_t end = text.find('\n', start);
        std::string_view line(text.data() + start, end - start);
        std::vector<std::size_t> columns;
        for (const auto& c : cells(line, mode)) {
          if (c.CodePoint == '|' || c.CodePoint == '+') columns.push_back(c.Column);
        }
        if (strokes.empty()) width = CellCount(line, mode);
        EXPECT_EQ(CellCount(line, mode), width) << line;
        strokes.push_back(columns);
        start = end + 1;
      }
      ASSERT_GE(strokes.size(), 4u);
      for (const auto& s : strokes) EXPECT_EQ(s, strokes.front());
    }
  }
}

TEST(CellText, ShownTextIsWhatTheLogShows) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"a table's CR LF is a plain line break", "\r\n+--+\n| a |\n", "\n+--+\n| a |\n"},
      {"colour sequences go", "\x1b[31mred\x1b[0m", "red"},
      {"other controls go, their text stays",
       "a\x1b]0;t\x07"
       "b\rc",
       "a]0;tbc"},
      {"tabs and Chinese stay", "远端\tok", "远端\tok"},
      {"ill-formed UTF-8 becomes U+FFFD",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"C1 controls go",
       "x\xc2\x9b"
       "1m",
       "x1m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShownText(c.in, AmbiguousWidth::Narrow), c.out);
  }
}

}  // namespace
}  // namespace raziviz::ui
