#include "ui/LogSelection.h"

#include <algorithm>

#include "ui/CellText.h"

namespace raziviz::ui {

void LogSelection::Click(std::uint64_t number) {
  active_ = true;
  anchor_ = first_ = last_ = number;
}

void LogSelection::ShiftClick(std::uint64_t number) {
  if (!active_) {
    Click(number);
    return;
  }
  // With the anchor at 10, a shift-click on 7 selects 7 to 10, and another on 12 then selects 10
  // to 12.
  first_ = std::min(anchor_, number);
  last_ = std::max(anchor_, number);
}

void LogSelection::SelectAll(const std::vector<MessageLog::Row>& rows) {
  if (rows.empty()) {
    Clear();
    return;
  }
  active_ = true;
  anchor_ = first_ = rows.front().Number;
  last_ = rows.back().Number;
}

void LogSelection::Clear() { active_ = false; }

bool LogSelection::Contains(std::uint64_t number) const { return active_ && number >= first_ && number <= last_; }

std::string LogSelection::CopyText(const std::vector<MessageLog::Row>& rows, platform::AmbiguousWidth mode) const {
  std::string out;
  bool first = true;
  for (const auto& row : rows) {
    if (!Contains(row.Number)) continue;
    // A flag, not out.empty(), decides this, so a blank first row still gets its separator.
    if (!first) out.push_back('\n');
    first = false;
    out += ShownText(row.Text, mode);
  }
  return out;
}

std::string LogSelection::AllText(const std::vector<MessageLog::Row>& rows, platform::AmbiguousWidth mode) {
  LogSelection all;
  all.SelectAll(rows);
  return all.CopyText(rows, mode);
}

}  // namespace raziviz::ui
