#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/DisplayWidth.h"
#include "ui/MessageLog.h"

namespace raziviz::ui {

// LogSelection is the run of message-log rows the user has selected for
// copying. Rows are named by their line number (MessageLog::Row::Number),
// so a trim drops the selected rows it removes instead of moving the
// selection onto the lines that take their places. Used on the render
// thread only.
class LogSelection {
 public:
  // Click selects the row alone and makes it the anchor.
  void Click(std::uint64_t number);
  // ShiftClick selects from the anchor to the row (the anchor stays); with
  // no anchor it is a Click.
  void ShiftClick(std::uint64_t number);
  // SelectAll selects every row of rows.
  void SelectAll(const std::vector<MessageLog::Row>& rows);
  void Clear();

  bool Contains(std::uint64_t number) const;
  bool Empty() const { return !active_; }

  // CopyText is the selected rows among rows, as the log shows them, joined
  // by "\n" (a multi-line row as its lines); empty when none is selected.
  std::string CopyText(const std::vector<MessageLog::Row>& rows, platform::AmbiguousWidth mode) const;

  // AllText is every row of rows, the same way.
  static std::string AllText(const std::vector<MessageLog::Row>& rows, platform::AmbiguousWidth mode);

 private:
  bool active_ = false;
  std::uint64_t anchor_ = 0;
  // first_ and last_ bound the selection (first_ <= last_) while active_.
  std::uint64_t first_ = 0;
  std::uint64_t last_ = 0;
};

}  // namespace raziviz::ui
