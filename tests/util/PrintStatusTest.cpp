#include "util/PrintStatus.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace raziviz::util {
namespace {

using bean::LocalInnerWear;
using bean::RouteList;
using platform::AmbiguousWidth;

// The ports are signed 64-bit values and are not checked here, which lets a test pass -1 and see
// it printed as it stands.
std::shared_ptr<LocalInnerWear> MakeRoute(std::string serverIp, std::int64_t serverPort, std::string localIp,
                                          std::int64_t localPort, std::string connectType, bool status) {
  auto r = std::make_shared<LocalInnerWear>();
  r->ServerIp = std::move(serverIp);
  r->ServerPort = serverPort;
  r->LocalIp = std::move(localIp);
  r->LocalPort = localPort;
  r->ConnectType = std::move(connectType);
  r->Status = status;
  return r;
}

// Lines joins table lines, each ended by a line feed, after the "\r\n" that
// starts every table.
std::string Lines(std::initializer_list<const char*> lines) {
  std::string out = "\r\n";
  for (const char* line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

TEST(PrintStatus, EmptyListIsTheNoticeAlone) {
  // Neither the leading "\r\n" nor a closing line feed is expected here, unlike with a table, and
  // the width mode makes no difference.
  EXPECT_EQ(PrintStatus({}, AmbiguousWidth::Narrow), "暂无穿配置");
  EXPECT_EQ(PrintStatus({}, AmbiguousWidth::Wide), "暂无穿配置");
}

TEST(PrintStatus, DrawsTwoRoutes) {
  RouteList routes = {MakeRoute("203.0.113.5", 443, "127.0.0.1", 80, "TCP", true),
                      MakeRoute("198.51.100.20", 53, "192.168.1.10", 53, "UDP", false)};
  EXPECT_EQ(PrintStatus(routes, AmbiguousWidth::Narrow),
            Lines({"+------------------+-----------------+----------+-------+",
                   "|     远端服务     |    内网服务     | 映射类型 | 状态  |",
                   "+------------------+-----------------+----------+-------+",
                   "| 203.0.113.5:443  | 127.0.0.1:80    | TCP      | true  |",
                   "| 198.51.100.20:53 | 192.168.1.10:53 | UDP      | false |",
                   "+------------------+-----------------+----------+-------+"}));
}

TEST(PrintStatus, HeadersFillTheirColumnsExactly) {
  // The headers set the least width. The type column stays 8 wide for its header although "TCP"
  // needs 3, and with no "false" in the table the last column is 4 wide, which both its header and
  // "true" fill.
  RouteList routes = {MakeRoute("203.0.113.5", 443, "127.0.0.1", 80, "TCP", true)};
  EXPECT_EQ(PrintStatus(routes, AmbiguousWidth::Narrow),
            Lines({"+-----------------+--------------+----------+------+",
                   "|    远端服务     |   内网服务   | 映射类型 | 状态 |",
                   "+-----------------+--------------+----------+------+",
                   "| 203.0.113.5:443 | 127.0.0.1:80 | TCP      | true |",
                   "+-----------------+--------------+----------+------+"}));
}

TEST(PrintStatus, ShowsOnlyTheExactConnectTypes) {
  const struct {
    const char* type;
    const char* cell;
  } cases[] = {{"TCP", "TCP     "}, {"UDP", "UDP     "}, {"TCP_UDP", "TCP_UDP "},  {"tcp", "        "},
               {"", "        "},    {"Udp", "        "}, {"TCP_UDP ", "        "}, {"TCPX", "        "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    RouteList routes = {MakeRoute("h", 1, "l", 2, c.type, false)};
    const std::string want = std::string("| h:1      | l:2      | ") + c.cell + " | false |\n";
    EXPECT_NE(PrintStatus(routes, AmbiguousWidth::Narrow).find(want), std::string::npos)
        << PrintStatus(routes, AmbiguousWidth::Narrow);
  }
}

TEST(PrintStatus, LongWordWidensItsColumnUnbroken) {
  // The 40 letters and ":22" make one word of 43 columns. With no space to break at, the column
  // grows to 43, and 45 dashes with the padding.
  const std::string host(40, 'h');
  RouteList routes = {MakeRoute(host, 22, "127.0.0.1", -1, "TCP_UDP", false)};
  EXPECT_EQ(PrintStatus(routes, AmbiguousWidth::Narrow),
            Lines({"+---------------------------------------------+--------------+----------+-------+",
                   "|                  远端服务                   |   内网服务   | 映射类型 | 状态  |",
                   "+---------------------------------------------+--------------+----------+-------+",
                   ("| " + host + ":22 | 127.0.0.1:-1 | TCP_UDP  | false |").c_str(),
                   "+---------------------------------------------+--------------+----------+-------+"}));
}

// Wrapping is checked on the second column's lines of a one-route table.
std::vector<std::string> LocalColumn(const std::string& table) {
  std::vector<std::string> cells;
  std::size_t pos = 0;
  int line = 0;
  // The first line feed found belongs to the opening "\r\n", so the first row read is the top
  // border. Each pass finds the line feed that ended the previous row, and the last one has no
  // successor, which ends the loop.
  while ((pos = table.find('\n', pos)) != std::string::npos) {
    ++pos;
    std::size_t end = table.find('\n', pos);
    if (end == std::string::npos) break;
    std::string row = table.substr(pos, end - pos);
    // Row 2 is the header and is dropped by the count; borders are dropped because they start with
    // '+'.
    if (++line >= 3 && row[0] == '|') {
      std::size_t a = row.find('|', 1);
      std::size_t b = row.find('|', a + 1);
      // Takes the text between the bars without the one space of padding on each side. With bars
      // at 11 and 22 it starts at 13 and is 22 - 11 - 3 = 8 long. Trailing fill is kept, so the
      // expected strings carry it too.
      cells.push_back(row.substr(a + 2, b - a - 3));
    }
  }
  return cells;
}

TEST(PrintStatus, WrapsWideCellsWithLeastRaggedness) {
  const struct {
    const char* name;
    std::string localIp;  // the cell is localIp + ":80"
    std::vector<std::string> want;
  } cases[] = {
      // Filling the first line greedily would leave "dd" alone on the
      // second line, far shorter than the limit.
      {"balanced lines beat greedy filling",
       "aaaaaaaaaaa bb cccccccccc dd eeeeeeeeeee fffffffff gggggg",
       {"aaaaaaaaaaa bb cccccccccc", "dd eeeeeeeeeee fffffffff ", "gggggg:80                "}},
      // 2+3 and 3+2 words on the first two lines cost the same.
      {"a tie breaks after fewer words",
       "aaaaaaaaaaa bbbbbb ccccccccccc ddddd eeeeeeeeeeee fffffffff",
       {"aaaaaaaaaaa bbbbbb            ", "ccccccccccc ddddd eeeeeeeeeeee", "fffffffff:80                  "}},
      {"a line that fits exactly",
       "alpha beta gamma delta epsilon zeta eta",
       {"alpha beta gamma delta epsilon", "zeta eta:80                   "}},
      {"runs of spaces collapse when wrapping",
       "aaaaaaaaaaaaaaaaaaaa   bbbbbbbbbbbbbbb",
       {"aaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbb:80  "}},
      // The widest line sets the limit: 7 here (the column is 8 for its header).
      {"line feeds join the words, the widest line sets the limit", "aaa bbb\nccc", {"aaa bbb ", "ccc:80  "}},
      {"a narrow cell with spaces stays as it is", "a  b", {"a  b:80 "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouteList routes = {MakeRoute("h", 1, c.localIp, 80, "TCP", true)};
    EXPECT_EQ(LocalColumn(PrintStatus(routes, AmbiguousWidth::Narrow)), c.want);
  }
}

TEST(PrintStatus, TallCellsPadTheirRowWithBlankLines) {
  RouteList routes = {
      MakeRoute("10.0.0.1", 7, "aaaaaaaaaaa bb cccccccccc dd eeeeeeeeeee fffffffff gggggg", 80, "UDP", false),
      MakeRoute("10.0.0.2", 8, "x", 9, "TCP", true)};
  EXPECT_EQ(PrintStatus(routes, AmbiguousWidth::Narrow),
            Lines({"+------------+---------------------------+----------+-------+",
                   "|  远端服务  |         内网服务          | 映射类型 | 状态  |",
                   "+------------+---------------------------+----------+-------+",
                   "| 10.0.0.1:7 | aaaaaaaaaaa bb cccccccccc | UDP      | false |",
                   "|            | dd eeeeeeeeeee fffffffff  |          |       |",
                   "|            | gggggg:80                 |          |       |",
                   "| 10.0.0.2:8 | x:9                       | TCP      | true  |",
                   "+------------+---------------------------+----------+-------+"}));
}

TEST(PrintStatus, ColourSequencesTakeNoColumns) {
  RouteList routes = {MakeRoute("\x1b[32mhost\x1b[0m", 1, "l", 2, "TCP", true)};
  EXPECT_EQ(
      PrintStatus(routes, AmbiguousWidth::Narrow),
      Lines({"+----------+----------+----------+------+", "| 远端服务 | 内网服务 | 映射类型 | 状态 |",
             "+----------+----------+----------+------+", "| \x1b[32mhost\x1b[0m:1   | l:2      | TCP      | true |",
             "+----------+----------+----------+------+"}));
}

TEST(PrintStatus, WideCharactersCountTwo) {
  RouteList routes = {MakeRoute("服务器", 1, "中文", 8, "TCP", true)};
  EXPECT_EQ(PrintStatus(routes, AmbiguousWidth::Narrow),
            Lines({"+----------+----------+----------+------+", "| 远端服务 | 内网服务 | 映射类型 | 状态 |",
                   "+----------+----------+----------+------+", "| 服务器:1 | 中文:8   | TCP      | true |",
                   "+----------+----------+----------+------+"}));
}

TEST(PrintStatus, AmbiguousCharactersFollowTheMode) {
  // U+00B1 (plus-minus) is ambiguous: 9 columns narrow, 17 wide.
  RouteList routes = {MakeRoute("±±±±±±±±", 1, "l", 2, "TCP", true)};
  EXPECT_EQ(PrintStatus(routes, AmbiguousWidth::Narrow),
            Lines({"+------------+----------+----------+------+", "|  远端服务  | 内网服务 | 映射类型 | 状态 |",
                   "+------------+----------+----------+------+", "| ±±±±±±±±:1 | l:2      | TCP      | true |",
                   "+------------+----------+----------+------+"}));
  EXPECT_EQ(PrintStatus(routes, AmbiguousWidth::Wide),
            Lines({"+--------------------+----------+----------+------+",
                   "|      远端服务      | 内网服务 | 映射类型 | 状态 |",
                   "+--------------------+----------+----------+------+", "| ±±±±±±±±:1 | l:2      | TCP      | true |",
                   "+--------------------+----------+----------+------+"}));
}

TEST(PrintStatus, DefaultUsesTheProcessMode) {
  RouteList routes = {MakeRoute("±", 1, "l", 2, "TCP", true)};
  // The sign's width depends on the mode, so a default that differs from the process mode would
  // show in the table.
  EXPECT_EQ(PrintStatus(routes), PrintStatus(routes, platform::ProcessAmbiguousWidth()));
}

TEST(PrintStatus, ReadsStatusWhileAnotherThreadSetsIt) {
  RouteList routes = {MakeRoute("a", 1, "b", 2, "TCP", false), MakeRoute("c", 3, "d", 4, "UDP", false)};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Over six steps each route is set to both values. The loop is bounded and also ends early
    // once the readers are done.
    for (int i = 0; i < 20000 && !stop.load(); ++i) routes[i % 2]->Status = (i % 3) != 0;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const std::string table = PrintStatus(routes, AmbiguousWidth::Narrow);
        int states = 0;
        for (const char* word : {" true ", " false "}) {
          // The spaces around each word match a whole cell. Two routes must give exactly two
          // states, whichever values the reader happened to see.
          for (std::size_t pos = 0; (pos = table.find(word, pos)) != std::string::npos; ++pos) ++states;
        }
        ASSERT_EQ(states, 2) << table;
      }
    });
  }
  for (auto& r : readers) r.join();
  // Set after the readers are joined, so the writer is not told to stop while tables are still
  // being drawn; both joins come before routes goes out of scope.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace raziviz::util
