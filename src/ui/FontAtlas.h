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
//
// Beside that main face the atlas holds the message log's fixed-pitch face,
// for the characters it has (Latin, box drawing and the like); the log takes
// the rest, Chinese among them, from the main face. Both are rasterised at
// the window's scale, so text stays sharp on a high-density screen.
class FontAtlas {
 public:
  FontAtlas();
  ~FontAtlas();
  FontAtlas(const FontAtlas&) = delete;
  FontAtlas& operator=(const FontAtlas&) = delete;

  // Load reads the font file at path (UTF-8); an empty path, an unreadable
  // file or one that is not a font gives ImGui's built-in font (logged).
  // pixelSize is in layout units.
  void Load(const std::string& path, float pixelSize);

  // LoadMonospace reads the log's fixed-pitch face; an empty path, or a
  // file that is unusable (logged), leaves the log with the main face.
  void LoadMonospace(const std::string& path, float pixelSize);

  // SetScale sets the pixels per layout unit the next Build rasterises at.
  void SetScale(float scale);
  float Scale() const { return scale_; }

  // Want notes the characters of text; true when the atlas needs a rebuild.
  bool Want(std::string_view text);

  // Build (re)creates ImGui's atlas from the characters wanted so far. The
  // caller re-uploads the texture when the renderer already has one.
  void Build();

  bool HasFont() const { return !data_.empty(); }

  // MainFont and LogFont are the fonts of the last Build; LogFont is null
  // without a fixed-pitch face.
  ImFont* MainFont() const { return main_; }
  ImFont* LogFont() const { return log_; }
  float LogPixelSize() const { return monoData_.empty() ? pixelSize_ : monoPixelSize_; }

 private:
  bool fontHas(unsigned int codepoint) const;

  std::vector<unsigned char> data_;
  float pixelSize_ = 18.0f;
  // monoData_ is the log's fixed-pitch face, empty without one.
  std::vector<unsigned char> monoData_;
  float monoPixelSize_ = 18.0f;
  float scale_ = 1.0f;
  ImFont* main_ = nullptr;  // owned by ImGui's atlas, valid until the next Build
  ImFont* log_ = nullptr;   // likewise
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
