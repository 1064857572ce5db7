#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/Mutex.h"

namespace raziviz::ui {

// MessageLog is the window's messageLog together with the list's per-row
// height overrides. Lines come from any thread; the window reads snapshots.
//
// The log is trimmed in blocks: once it holds more than 20 lines, the oldest
// 20 go before the next line is added, so it grows to 21 lines and then drops
// to 2. A row whose text has several "\n"-separated parts gets a height of 24
// per part; the height belongs to the row position and is never cleared, so a
// one-line text that later lands on that position keeps the taller row.
class MessageLog {
 public:
  static constexpr std::size_t kTrimAbove = 20;
  static constexpr std::size_t kTrimCount = 20;
  static constexpr int kRowUnitHeight = 24;

  struct Row {
    std::string Text;
    // Height is the row's height override, or 0 for the natural height of
    // one line of text.
    int Height = 0;
    // Number is the line's place among all lines ever appended (0 for the
    // first), so a row can be told apart from the one that takes its
    // position after a trim.
    std::uint64_t Number = 0;
  };

  // Append adds one line and refreshes every row, as the list does after each
  // message. Returns the new revision.
  std::uint64_t Append(std::string line);

  std::size_t Size() const;
  // RowAt gives the row at position i. A position at or beyond the current
  // size (a trim raced the caller) gives an empty text with whatever height
  // that position has.
  Row RowAt(std::size_t i) const;
  // Rows is a consistent copy of every row, with the revision it shows when
  // revision is given.
  std::vector<Row> Rows(std::uint64_t* revision = nullptr) const;
  // Revision counts appends; a reader redraws when it changes.
  std::uint64_t Revision() const;

 private:
  void refreshRow(std::size_t i) REQUIRES(mutex_);

  mutable platform::Mutex mutex_;
  std::deque<std::string> lines_ GUARDED_BY(mutex_);
  // heights_[i] is the override of row position i (0: none); it only ever
  // grows in length.
  std::vector<int> heights_ GUARDED_BY(mutex_);
  std::uint64_t revision_ GUARDED_BY(mutex_) = 0;
  // trimmed_ is the number of lines removed by trims: lines_[i] is line
  // number trimmed_ + i.
  std::uint64_t trimmed_ GUARDED_BY(mutex_) = 0;
};

}  // namespace raziviz::ui
