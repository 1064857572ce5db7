#include "ui/LogPainter.h"

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <imgui.h>

namespace raziviz::ui {
namespace {

using platform::AmbiguousWidth;

// kProportionalFont is a proportional face from a package the install
// script installs; without it the built-in (fixed-pitch) font is used.
constexpr const char* kProportionalFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// LogPainterTest has an ImGui context with one font in its atlas, built on
// the CPU: enough for draw lists, no window or GL needed.
class LogPainterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    ImFontConfig cfg;
    cfg.SizePixels = 13.0f * kScale;
    if (std::filesystem::exists(kProportionalFont)) {
      font_ = atlas->AddFontFromFileTTF(kProportionalFont, 13.0f * kScale);
      proportional_ = font_ != nullptr;
    }
    if (font_ == nullptr) font_ = atlas->AddFontDefault(&cfg);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    atlas->GetTexDataAsAlpha8(&pixels, &w, &h);
    painter_.Prepare(font_, nullptr, 13.0f, kScale, AmbiguousWidth::Narrow);
    list_ = std::make_unique<ImDrawList>(ImGui::GetDrawListSharedData());
    list_->_ResetForNewFrame();
    list_->PushClipRectFullScreen();
    list_->PushTextureID(atlas->TexID);
  }
  void TearDown() override {
    list_.reset();
    ImGui::DestroyContext();
  }

  // quads are the left edges and widths of the glyph quads drawn so far.
  std::vector<std::pair<float, float>> quads() const {
    std::vector<std::pair<float, float>> out;
    for (int i = 0; i + 3 < list_->VtxBuffer.Size; i += 4) {
      out.emplace_back(list_->VtxBuffer[i].pos.x, list_->VtxBuffer[i + 2].pos.x - list_->VtxBuffer[i].pos.x);
    }
    return out;
  }

  static constexpr float kScale = 2.0f;
  ImFont* font_ = nullptr;
  bool proportional_ = false;
  LogPainter painter_;
  std::unique_ptr<ImDrawList> list_;
};

TEST_F(LogPainterTest, CellsAreWholePixelsAndWideCharactersTakeTwo) {
  const float cell = painter_.CellWidth();
  EXPECT_GT(cell, 0);
  EXPECT_FLOAT_EQ(cell * kScale, std::round(cell * kScale));
  EXPECT_FLOAT_EQ(painter_.Width("ab|"), 3 * cell);
  EXPECT_FLOAT_EQ(painter_.Width("远端|"), 5 * cell);
  EXPECT_FLOAT_EQ(painter_.Width("\x1b[31mred\x1b[0m\r"), 3 * cell);
}

// In a proportional face "i" is much narrower than "W", yet each "|" is
// drawn at the same place within its cell: the column decides, and every
// glyph is centred in its cell.
TEST_F(LogPainterTest, GlyphsSitInTheirCellsWhateverTheirAdvance) {
  if (!proportional_) GTEST_SKIP() << kProportionalFont << " is not installed";
  const float cell = painter_.CellWidth();
  painter_.Draw(list_.get(), "|iiii|", ImVec2(10, 0), 0, 1000, IM_COL32_BLACK);
  painter_.Draw(list_.get(), "|WWWW|", ImVec2(10, 20), 0, 1000, IM_COL32_BLACK);
  auto q = quads();
  ASSERT_EQ(q.size(), 12u);
  for (int k : {0, 5}) {
    SCOPED_TRACE(k);
    EXPECT_FLOAT_EQ(q[k].first, q[6 + k].first);
    EXPECT_GE(q[k].first, 10 + k * cell);
    EXPECT_LE(q[k].first + q[k].second, 10 + (k + 1) * cell);
  }
  for (int k = 1; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(q[k].first + q[k].second / 2, 10 + (k + 0.5f) * cell, 1.0f) << "i";
    EXPECT_NEAR(q[6 + k].first + q[6 + k].second / 2, 10 + (k + 0.5f) * cell, 1.0f) << "W";
  }
}

TEST_F(LogPainterTest, DrawsOnlyWhatTheClipShowsHoweverLongTheLine) {
  const std::string huge(3'000'000, 'x');
  const float cell = painter_.CellWidth();
  const std::size_t visible = static_cast<std::size_t>(400 / cell) + 1;
  struct Case {
    const char* name;
    float left;
    std::size_t most;
  } cases[] = {
      {"from the start", 5, visible + 2},
      {"scrolled far right", 5 - 1'000'000 * cell, visible + 4},
      {"scrolled past the end", -1e9f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list_->_ResetForNewFrame();
    list_->PushClipRectFullScreen();
    list_->PushTextureID(ImGui::GetIO().Fonts->TexID);
    painter_.Draw(list_.get(), huge, ImVec2(c.left, 0), 0, 400, IM_COL32_BLACK);
    EXPECT_LE(quads().size(), c.most);
    for (const auto& [x, w] : quads()) {
      EXPECT_GT(x + w, -2 * cell);
      EXPECT_LT(x, 400 + cell);
    }
  }
}

}  // namespace
}  // namespace raziviz::ui
