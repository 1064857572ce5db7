#include "ui/LogPainter.h"

#include <algorithm>
#include <cmath>

#include "ui/CellText.h"

namespace raziviz::ui {

namespace {

// unitsPerFontPixel converts a font's own pixels (it is rasterised at
// pixelSize * scale) to layout units.
float unitsPerFontPixel(const ImFont* font, float pixelSize) { return pixelSize / font->FontSize; }

}  // namespace

void LogPainter::Prepare(ImFont* main, ImFont* log, float pixelSize, float scale, platform::AmbiguousWidth mode) {
  main_ = main;
  log_ = log;
  pixelSize_ = pixelSize;
  scale_ = scale;
  mode_ = mode;
  float advance = 0;  // in the reference font's pixels
  const ImFont* reference = log_ != nullptr ? log_ : main_;
  if (log_ != nullptr) {
    if (const ImFontGlyph* zero = log_->FindGlyphNoFallback('0')) advance = zero->AdvanceX;
  }
  if (advance <= 0) {
    // No fixed-pitch face: cells as wide as the main face's widest ASCII
    // character, so none overlaps its neighbour.
    for (ImWchar c = 0x21; c < 0x7f; ++c) {
      if (const ImFontGlyph* g = main_->FindGlyphNoFallback(c)) advance = std::max(advance, g->AdvanceX);
    }
  }
  // Whole pixels, so every cell boundary falls on a pixel.
  const float pixels = std::max(1.0f, std::round(advance * unitsPerFontPixel(reference, pixelSize_) * scale_));
  cell_ = pixels / scale_;
  baseline_ = std::round(reference->Ascent) * unitsPerFontPixel(reference, pixelSize_);
}

float LogPainter::Width(std::string_view line) const { return static_cast<float>(CellCount(line, mode_)) * cell_; }

const ImFontGlyph* LogPainter::glyphFor(char32_t codePoint, const ImFont** font) const {
  // ImWchar is 16 bits here: characters beyond the BMP show the fallback.
  const ImWchar c = codePoint > 0xFFFF ? static_cast<ImWchar>(0xFFFD) : static_cast<ImWchar>(codePoint);
  if (log_ != nullptr) {
    if (const ImFontGlyph* g = log_->FindGlyphNoFallback(c)) {
      *font = log_;
      return g;
    }
  }
  *font = main_;
  if (const ImFontGlyph* g = main_->FindGlyphNoFallback(c)) return g;
  return main_->FallbackGlyph;
}

void LogPainter::Draw(ImDrawList* draw, std::string_view line, ImVec2 origin, float clipLeft, float clipRight,
                      ImU32 color) const {
  if (main_ == nullptr) return;
  const auto snap = [this](float v) { return std::round(v * scale_) / scale_; };
  origin = ImVec2(snap(origin.x), snap(origin.y));
  const float baselineY = origin.y + baseline_;
  CellText cells(line, mode_);
  CellChar c;
  while (cells.Next(c)) {
    const float x = origin.x + static_cast<float>(c.Column) * cell_;
    const float boxWidth = static_cast<float>(c.Cells) * cell_;
    if (x > clipRight) break;
    if (x + std::max(boxWidth, 2 * cell_) < clipLeft) continue;
    const ImFont* font = nullptr;
    const ImFontGlyph* glyph = glyphFor(c.CodePoint, &font);
    if (glyph == nullptr || !glyph->Visible) continue;
    // A mark without cells of its own has no fallback box drawn for it.
    if (c.Cells == 0 && glyph == main_->FallbackGlyph) continue;
    const float k = unitsPerFontPixel(font, pixelSize_);
    // Centred in its cells; a mark (no cells) sits where the character
    // before it ends, as its own zero advance expects.
    const float left = c.Cells > 0 ? snap(x + (boxWidth - glyph->AdvanceX * k) / 2) : x;
    const float top = baselineY - std::round(font->Ascent) * k;
    const ImVec2 a(left + glyph->X0 * k, top + glyph->Y0 * k);
    const ImVec2 b(left + glyph->X1 * k, top + glyph->Y1 * k);
    draw->PrimReserve(6, 4);
    draw->PrimRectUV(a, b, ImVec2(glyph->U0, glyph->V0), ImVec2(glyph->U1, glyph->V1), color);
  }
}

}  // namespace raziviz::ui
