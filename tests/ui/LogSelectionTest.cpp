#include "ui/LogSelection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace raziviz::ui {
namespace {

using platform::AmbiguousWidth;

TEST(LogSelection, ClickShiftClickAndSelectAllCopyTheirRowsInOrder) {
  MessageLog log;
  log.Append("注册成功：web");
  log.Append("\r\n+----+\n| ok |\n+----+\n");
  log.Append("third \x1b[32mgreen\x1b[0m");
  log.Append("fourth");
  const auto rows = log.Rows();

  struct Case {
    const char* name;
    void (*select)(LogSelection&, const std::vector<MessageLog::Row>&);
    std::string copied;
  } cases[] = {
      {"nothing selected copies nothing", [](LogSelection&, const auto&) {}, ""},
      {"a click selects one row", [](LogSelection& s, const auto& r) { s.Click(r[2].Number); }, "third green"},
      {"shift-click extends down, a multi-line row as its lines",
       [](LogSelection& s, const auto& r) {
         s.Click(r[0].Number);
         s.ShiftClick(r[1].Number);
       },
       "注册成功：web\n\n+----+\n| ok |\n+----+\n"},
      {"shift-click upwards from the anchor, then again keeps the anchor",
       [](LogSelection& s, const auto& r) {
         s.Click(r[2].Number);
         s.ShiftClick(r[3].Number);
         s.ShiftClick(r[1].Number);
       },
       "\n+----+\n| ok |\n+----+\n\nthird green"},
      {"a new click starts over",
       [](LogSelection& s, const auto& r) {
         s.Click(r[0].Number);
         s.ShiftClick(r[3].Number);
         s.Click(r[3].Number);
       },
       "fourth"},
      {"shift-click without an anchor is a click", [](LogSelection& s, const auto& r) { s.ShiftClick(r[3].Number); },
       "fourth"},
      {"select all", [](LogSelection& s, const auto& r) { s.SelectAll(r); },
       "注册成功：web\n\n+----+\n| ok |\n+----+\n\nthird green\nfourth"},
      {"cleared",
       [](LogSelection& s, const auto& r) {
         s.SelectAll(r);
         s.Clear();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogSelection s;
    c.select(s, rows);
    EXPECT_EQ(s.CopyText(rows, AmbiguousWidth::Narrow), c.copied);
    EXPECT_EQ(s.Empty(), std::string(c.copied).empty());
  }
  EXPECT_EQ(LogSelection::AllText(rows, AmbiguousWidth::Narrow),
            "注册成功：web\n\n+----+\n| ok |\n+----+\n\nthird green\nfourth");
}

// A trim gives the row positions to other lines: the selection stays with
// its lines, and goes with them.
TEST(LogSelection, FollowsItsLinesThroughATrim) {
  MessageLog log;
  for (int i = 1; i <= 21; ++i) log.Append("m" + std::to_string(i));
  auto rows = log.Rows();
  LogSelection s;
  s.Click(rows[0].Number);
  s.ShiftClick(rows[20].Number);  // m1 .. m21
  // The 22nd line triggers the trim, so m21 moves from index 20 to index 0.
  log.Append("m22");              // leaves m21 and m22
  rows = log.Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(s.Contains(rows[0].Number));
  // Index 1 was selected before the trim; a selection kept by index would wrongly include m22.
  EXPECT_FALSE(s.Contains(rows[1].Number));
  EXPECT_EQ(s.CopyText(rows, AmbiguousWidth::Narrow), "m21");

  s.Click(rows[1].Number);  // m22
  for (int i = 23; i <= 42; ++i) log.Append("m" + std::to_string(i));
  rows = log.Rows();  // m41, m42: m22 is gone
  // The selected number matches no remaining row, so the copy is empty rather than taking m42, now
  // at index 1.
  EXPECT_EQ(s.CopyText(rows, AmbiguousWidth::Narrow), "");
}

TEST(LogSelection, SelectAllOfAnEmptyLogSelectsNothing) {
  LogSelection s;
  s.SelectAll({});
  EXPECT_TRUE(s.Empty());
}

}  // namespace
}  // namespace raziviz::ui
