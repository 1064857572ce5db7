#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/DisplayWidth.h"

namespace raziviz::ui {

// CellChar is one shown character of a line on the log's character grid.
struct CellChar {
  char32_t CodePoint = 0;
  // Begin and Length are its bytes in the line.
  std::size_t Begin = 0;
  std::size_t Length = 0;
  // Column is the first cell it takes; Cells is 1 or 2, or 0 for a mark
  // drawn over the character before it.
  std::size_t Column = 0;
  int Cells = 0;
};

// CellText walks one line (no line feeds) cell by cell. Every character
// takes exactly the cells platform::DisplayWidth counts for it, so a text
// table laid out by display width lines up on the grid whatever the font's
// own advances are. Control characters and terminal colour sequences take
// no cell and are not shown; ill-formed UTF-8 shows as U+FFFD.
class CellText {
 public:
  CellText(std::string_view line, platform::AmbiguousWidth mode) : line_(line), mode_(mode) {}

  // Next gives the next shown character; false at the end of the line.
  bool Next(CellChar& c);

  // Column is the number of cells taken so far.
  std::size_t Column() const { return column_; }

 private:
  std::string_view line_;
  platform::AmbiguousWidth mode_;
  std::size_t pos_ = 0;
  std::size_t column_ = 0;
};

// CellCount is the number of cells line takes on the grid.
std::size_t CellCount(std::string_view line, platform::AmbiguousWidth mode);

// ShownText is text as the log shows it, for copying: its lines (split at
// line feeds, rejoined with "\n") with only the characters CellText shows,
// and tabs. So a CR LF line end becomes "\n", and no control character of a
// server's text reaches the clipboard.
std::string ShownText(std::string_view text, platform::AmbiguousWidth mode);

}  // namespace raziviz::ui
