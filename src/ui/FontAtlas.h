#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace raziviz::ui {

// FontAtlas keeps ImGui's font atlas able to show every text the window
// gets. It starts with the common simplified Chinese set plus the window's
// own texts; when a log line brings a character that the font has but the
// atlas lacks, Want() notes it and the render loop rebuilds between frames.
// Each character is looked at once, so a character the font lacks never
// causes a rebuild.
class FontAtlas {
 public:
  FontAtlas();
  ~FontAtlas();
  FontAtlas(const FontAtlas&) = delete;
  FontAtlas& operator=(const FontAtlas&) = delete;

  // Load reads the font file at path (UTF-8); an empty path, an unreadable
  // file or one that is not a font gives ImGui's built-in font (logged).
  void Load(const std::string& path, float pixelSize);

  // Want notes the characters of text; true when the atlas needs a rebuild.
  bool Want(std::string_view text);

  // Build (re)creates ImGui's atlas from the characters wanted so far. The
  // caller re-uploads the texture when the renderer already has one.
  void Build();

  bool HasFont() const { return !data_.empty(); }

 private:
  bool fontHas(unsigned int codepoint) const;

  std::vector<unsigned char> data_;
  float pixelSize_ = 18.0f;
  // info_ is stb_truetype's view of data_ (null without a usable font),
  // kept opaque here.
  struct FontInfo;
  std::unique_ptr<FontInfo> info_;
  // seen_ marks every character Want() has looked at; atlasChars_ the ones
  // the next Build() puts in the atlas.
  std::vector<bool> seen_;
  ImFontGlyphRangesBuilder atlasChars_;
  ImVector<ImWchar> ranges_;
  bool dirty_ = true;
};

}  // namespace raziviz::ui
