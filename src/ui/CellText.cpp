/*
 * Places the characters of a line on a fixed cell grid and builds measuring and copying on that
 * walk. Next alone decides which characters are shown, and both CellCount and ShownText drain it,
 * so they skip the same things. Its byte position and column only move forward, so a second pass
 * needs a new CellText.
 */
#include "ui/CellText.h"

namespace raziviz::ui {

namespace {

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// appendUtf8 writes c; ill-formed input was decoded as U+FFFD, so what is
// copied is always well-formed.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    // For example U+4E2D becomes E4 B8 AD: the top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace

bool CellText::Next(CellChar& c) {
  while (pos_ < line_.size()) {
    if (line_[pos_] == '\x1b') {
      // An escape that starts no colour sequence falls through and is dropped below as a control
      // character, while the bytes after it are shown.
      if (std::size_t n = platform::ColourSequenceLength(line_.substr(pos_)); n > 0) {
        pos_ += n;
        continue;
      }
    }
    const platform::Utf8Step step = platform::DecodeUtf8(line_, pos_);
    const std::size_t begin = pos_;
    // Advancing before the control test keeps a skipped character from being decoded forever.
    pos_ += step.length;
    if (isControl(step.codePoint)) continue;
    c.CodePoint = step.codePoint;
    c.Begin = begin;
    c.Length = step.length;
    c.Column = column_;
    c.Cells = platform::CodePointWidth(step.codePoint, mode_);
    // A two-cell character at column 3 moves the next one to 5; a zero-width mark leaves the
    // column as it is.
    column_ += static_cast<std::size_t>(c.Cells);
    return true;
  }
  return false;
}

std::size_t CellCount(std::string_view line, platform::AmbiguousWidth mode) {
  CellText cells(line, mode);
  CellChar c;
  while (cells.Next(c)) {
  }
  return cells.Column();
}

std::string ShownText(std::string_view text, platform::AmbiguousWidth mode) {
  std::string out;
  out.reserve(text.size());
  for (;;) {
    const std::size_t feed = text.find('\n');
    const std::string_view line = text.substr(0, feed);
    // Tabs are not on the grid but are worth keeping in a copy; they split
    // the walk so they can be put back in place.
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      const std::string_view piece = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
      CellText cells(piece, mode);
      CellChar c;
      while (cells.Next(c)) appendUtf8(out, c.CodePoint);
      if (tab == std::string_view::npos) break;
      out.push_back('\t');
      start = tab + 1;
    }
    // Text ending in a line feed makes one more pass over an empty rest, which adds nothing, so
    // "a\n" stays "a\n".
    if (feed == std::string_view::npos) break;
    out.push_back('\n');
    text.remove_prefix(feed + 1);
  }
  return out;
}

}  // namespace raziviz::ui
