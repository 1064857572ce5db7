#include "ui/MessageLog.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace raziviz::ui {
namespace {

std::vector<std::string> texts(const MessageLog& log) {
  std::vector<std::string> out;
  for (const auto& row : log.Rows()) out.push_back(row.Text);
  return out;
}

TEST(MessageLogTest, TrimsInBlocksOfTwenty) {
  struct Case {
    const char* name;
    int messages;
    std::vector<std::string> expected;
  };
  std::vector<std::string> first21;
  for (int i = 1; i <= 21; ++i) first21.push_back("m" + std::to_string(i));
  const Case cases[] = {
      {"21 lines are all kept", 21, first21},
      {"the 22nd leaves the 21st and itself", 22, {"m21", "m22"}},
      {"grows again to 21", 41,
       [] {
         std::vector<std::string> v;
         for (int i = 21; i <= 41; ++i) v.push_back("m" + std::to_string(i));
         return v;
       }()},
      {"the 42nd trims again", 42, {"m41", "m42"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLog log;
    for (int i = 1; i <= c.messages; ++i) log.Append("m" + std::to_string(i));
    EXPECT_EQ(texts(log), c.expected);
    EXPECT_EQ(log.Revision(), static_cast<std::uint64_t>(c.messages));
  }
}

TEST(MessageLogTest, RowHeightFollowsLineFeeds) {
  struct Case {
    const char* name;
    std::string text;
    int height;
  };
  const Case cases[] = {
      {"one line keeps the natural height", "plain", 0},
      {"one line feed", "a\nb", 48},
      {"two line feeds", "a\nb\nc", 72},
      {"a trailing line feed counts as a part", "a\n", 48},
      {"empty text", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageLog log;
    log.Append(c.text);
    EXPECT_EQ(log.RowAt(0).Height, c.height);
  }
}

// The override belongs to the row position: after a trim, a one-line text on
// a row that once held a multi-line text keeps the taller row, and a
// multi-line text that moved up gives its new row the height it needs.
TEST(MessageLogTest, HeightsStickToRowPositionsAcrossTrims) {
  MessageLog log;
  log.Append("m1");
  log.Append("table\nrow 1\nrow 2");  // row 1: 72
  for (int i = 3; i <= 20; ++i) log.Append("m" + std::to_string(i));
  log.Append("m21 first\nm21 second");  // row 20: 48
  ASSERT_EQ(log.Size(), 21u);
  EXPECT_EQ(log.RowAt(1).Height, 72);
  EXPECT_EQ(log.RowAt(20).Height, 48);

  log.Append("m22");  // trim: rows are now m21 (two lines), m22
  ASSERT_EQ(log.Size(), 2u);
  EXPECT_EQ(log.RowAt(0).Text, "m21 first\nm21 second");
  EXPECT_EQ(log.RowAt(0).Height, 48);
  EXPECT_EQ(log.RowAt(1).Text, "m22");
  EXPECT_EQ(log.RowAt(1).Height, 72);

  // A later, shorter multi-line text lowers the override to what it needs.
  log.Append("x\ny");
  EXPECT_EQ(log.RowAt(2).Height, 48);
  // Position 20 kept its override through the trim, though it is empty now.
  EXPECT_EQ(log.RowAt(20).Height, 48);
}

TEST(MessageLogTest, RowBeyondTheEndIsEmpty) {
  MessageLog log;
  log.Append("only");
  for (std::size_t i : {std::size_t{1}, std::size_t{21}, std::size_t{1000}}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log.RowAt(i).Text, "");
    EXPECT_EQ(log.RowAt(i).Height, 0);
  }
}

TEST(MessageLogTest, ConcurrentWritersAndReadersKeepTheBound) {
  MessageLog log;
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 500;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&log, w] {
      for (int i = 0; i < kPerWriter; ++i) log.Append("w" + std::to_string(w) + "\n" + std::to_string(i));
    });
  }
  std::size_t maxSeen = 0;
  for (int i = 0; i < 2000; ++i) {
    std::uint64_t revision = 0;
    auto rows = log.Rows(&revision);
    maxSeen = std::max(maxSeen, rows.size());
    for (const auto& row : rows) ASSERT_EQ(row.Height, 48);
    (void)log.RowAt(static_cast<std::size_t>(i % 25));
  }
  for (auto& t : writers) t.join();
  EXPECT_LE(maxSeen, 21u);
  EXPECT_EQ(log.Revision(), static_cast<std::uint64_t>(kWriters * kPerWriter));
  // 2000 lines: the log sits at 2000 mod 20 = 0 past a trim, i.e. 20 lines.
  EXPECT_EQ(log.Size(), 20u);
}

}  // namespace
}  // namespace raziviz::ui
