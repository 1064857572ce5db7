#include "ui/MessageLog.h"

#include <algorithm>
#include <utility>

namespace raziviz::ui {

std::uint64_t MessageLog::Append(std::string line) {
  platform::MutexLock lock(mutex_);
  if (lines_.size() > kTrimAbove) {
    lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(kTrimCount));
    trimmed_ += kTrimCount;
  }
  lines_.push_back(std::move(line));
  // After a trim every row shows a different line, so every row is updated,
  // not just the new one: a multi-line text that moved up sets its new row.
  for (std::size_t i = 0; i < lines_.size(); ++i) refreshRow(i);
  return ++revision_;
}

// Append calls this with mutex_ held; it must not lock again, as std::mutex is not recursive.
void MessageLog::refreshRow(std::size_t i) {
  const std::string& text = lines_[i];
  // "a\nb" gives two parts, so height 48; a trailing feed counts as one more part.
  std::size_t parts = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  if (parts <= 1) return;
  if (heights_.size() <= i) heights_.resize(i + 1, 0);
  heights_[i] = kRowUnitHeight * static_cast<int>(parts);
}

std::size_t MessageLog::Size() const {
  platform::MutexLock lock(mutex_);
  return lines_.size();
}

MessageLog::Row MessageLog::RowAt(std::size_t i) const {
  platform::MutexLock lock(mutex_);
  Row row;
  if (i < lines_.size()) row.Text = lines_[i];
  if (i < heights_.size()) row.Height = heights_[i];
  row.Number = trimmed_ + i;
  return row;
}

std::vector<MessageLog::Row> MessageLog::Rows(std::uint64_t* revision) const {
  platform::MutexLock lock(mutex_);
  if (revision != nullptr) *revision = revision_;
  std::vector<Row> rows(lines_.size());
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    rows[i].Text = lines_[i];
    if (i < heights_.size()) rows[i].Height = heights_[i];
    rows[i].Number = trimmed_ + i;
  }
  return rows;
}

std::uint64_t MessageLog::Revision() const {
  platform::MutexLock lock(mutex_);
  return revision_;
}

}  // namespace raziviz::ui
