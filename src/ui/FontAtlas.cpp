#include "ui/FontAtlas.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include <imstb_truetype.h>

#include <imgui_internal.h>

#include "platform/FilePath.h"
#include "platform/Log.h"
#include "ui/AppIdentity.h"
#include "ui/FrontEnd.h"

namespace raziviz::ui {

struct FontAtlas::FontInfo {
  stbtt_fontinfo Info;
};

namespace {

constexpr unsigned int kMaxCodepoint = 0xFFFF;  // ImWchar is 16 bits wide here

// The box-drawing block is added up front: status tables are drawn with it.
const ImWchar kExtraRanges[] = {0x2500, 0x257F, 0x2010, 0x2027, 0xFF01, 0xFFEF, 0};

// kMonospaceRanges are what the log takes from its fixed-pitch face, where
// the face has them: Latin, Greek, Cyrillic, punctuation, symbols, arrows,
// box drawing, blocks and shapes. The atlas keeps only glyphs a face has.
const ImWchar kMonospaceRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x20A0,
                                    0x20CF, 0x2100, 0x214F, 0x2190, 0x22FF, 0x2500, 0x25FF, 0};

// readFont reads a font file whole; empty when it cannot be read or is not
// a font stb_truetype can open.
std::vector<unsigned char> readFont(const std::string& path) {
  std::vector<unsigned char> data;
  std::ifstream in(platform::PathFromUtf8(path), std::ios::binary);
  if (in) data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  stbtt_fontinfo info;
  int offset = data.empty() ? -1 : stbtt_GetFontOffsetForIndex(data.data(), 0);
  if (offset < 0 || !stbtt_InitFont(&info, data.data(), offset)) data.clear();
  return data;
}

}  // namespace

FontAtlas::FontAtlas() : seen_(kMaxCodepoint + 1, false) {}

FontAtlas::~FontAtlas() = default;

void FontAtlas::LoadMonospace(const std::string& path, float pixelSize) {
  monoPixelSize_ = pixelSize;
  monoData_.clear();
  if (!path.empty()) {
    monoData_ = readFont(path);
    if (monoData_.empty()) platform::LogLine("font file unusable, the log keeps the main font: " + path);
  }
  dirty_ = true;
}

void FontAtlas::SetScale(float scale) {
  if (scale == scale_) return;
  scale_ = scale;
  dirty_ = true;
}

void FontAtlas::Load(const std::string& path, float pixelSize) {
  pixelSize_ = pixelSize;
  data_.clear();
  info_.reset();
  if (!path.empty()) {
    data_ = readFont(path);
    if (data_.empty()) {
      platform::LogLine("font file unusable, using the built-in font: " + path);
    } else {
      info_ = std::make_unique<FontInfo>();
      stbtt_InitFont(&info_->Info, data_.data(), stbtt_GetFontOffsetForIndex(data_.data(), 0));
    }
  }
  atlasChars_.Clear();
  if (HasFont()) {
    atlasChars_.AddRanges(ImGui::GetIO().Fonts->GetGlyphRangesChineseSimplifiedCommon());
    atlasChars_.AddRanges(kExtraRanges);
  } else {
    atlasChars_.AddRanges(ImGui::GetIO().Fonts->GetGlyphRangesDefault());
  }
  for (const char* text : {kWindowTitle, kEntryPlaceholder, kCopyLabel, kCopyAllLabel}) Want(text);
  Want(FrontEnd::kConnectLabel);
  Want(FrontEnd::kDisconnectLabel);
  dirty_ = true;
}

bool FontAtlas::fontHas(unsigned int codepoint) const {
  return info_ != nullptr && stbtt_FindGlyphIndex(&info_->Info, static_cast<int>(codepoint)) != 0;
}

bool FontAtlas::Want(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    unsigned int c = 0;
    int n = ImTextCharFromUtf8(&c, p, end);
    if (n <= 0) break;
    p += n;
    if (c > kMaxCodepoint || seen_[c]) continue;
    seen_[c] = true;
    if (!atlasChars_.GetBit(c) && fontHas(c)) {
      atlasChars_.AddChar(static_cast<ImWchar>(c));
      dirty_ = true;
    }
  }
  return dirty_;
}

void FontAtlas::Build() {
  ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  atlas->Clear();
  ranges_.clear();
  atlasChars_.BuildRanges(&ranges_);
  ImFontConfig cfg;
  // The atlas keeps pointing at the file data instead of taking a copy per
  // rebuild.
  cfg.FontDataOwnedByAtlas = false;
  // Chinese glyphs are many; horizontal oversampling would triple the
  // texture for little gain at this size.
  cfg.OversampleH = 1;
  cfg.OversampleV = 1;
  cfg.PixelSnapH = true;
  if (HasFont()) {
    main_ = atlas->AddFontFromMemoryTTF(data_.data(), static_cast<int>(data_.size()), pixelSize_ * scale_, &cfg,
                                        ranges_.Data);
  } else {
    ImFontConfig builtIn;
    builtIn.SizePixels = 13.0f * scale_;
    main_ = atlas->AddFontDefault(&builtIn);
  }
  log_ = nullptr;
  if (!monoData_.empty()) {
    log_ = atlas->AddFontFromMemoryTTF(monoData_.data(), static_cast<int>(monoData_.size()), monoPixelSize_ * scale_,
                                       &cfg, kMonospaceRanges);
  }
  atlas->Build();
  dirty_ = false;
}

}  // namespace raziviz::ui
