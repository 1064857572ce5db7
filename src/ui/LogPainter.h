#pragma once

#include <string_view>

#include <imgui.h>

#include "platform/DisplayWidth.h"

namespace raziviz::ui {

// LogPainter draws message-log lines on a character grid: every character
// takes the cells platform::DisplayWidth gives it (one, or two for wide
// ones), whatever its font's own advance, so the status table's columns
// line up. A character comes from the fixed-pitch face when that face has
// it and from the main face otherwise, centred in its cells and on one
// common baseline. Render thread only.
class LogPainter {
 public:
  // Prepare takes the fonts of the current atlas (log may be null: the
  // main face alone then) for lines drawn pixelSize units high, at scale
  // pixels per unit. Call after every atlas build.
  void Prepare(ImFont* main, ImFont* log, float pixelSize, float scale, platform::AmbiguousWidth mode);

  // CellWidth is the width of one cell in layout units.
  float CellWidth() const { return cell_; }

  // Width is the width of line (no line feeds) in layout units.
  float Width(std::string_view line) const;

  // Draw draws line with its top-left corner at origin; characters wholly
  // outside [clipLeft, clipRight) are skipped, so a very long line costs
  // vertices only for what is shown.
  void Draw(ImDrawList* draw, std::string_view line, ImVec2 origin, float clipLeft, float clipRight, ImU32 color) const;

 private:
  const ImFontGlyph* glyphFor(char32_t codePoint, const ImFont** font) const;

  ImFont* main_ = nullptr;  // owned by ImGui's atlas; valid until its next build
  ImFont* log_ = nullptr;   // likewise; null without a fixed-pitch face
  float pixelSize_ = 18.0f;
  float scale_ = 1.0f;
  platform::AmbiguousWidth mode_ = platform::AmbiguousWidth::Narrow;
  // cell_ is one cell's width: the fixed-pitch face's advance, or the
  // widest ASCII advance of the main face, whole pixels at scale_.
  float cell_ = 10.0f;
  // baseline_ is the distance from a line's top to its baseline.
  float baseline_ = 14.0f;
};

}  // namespace raziviz::ui
