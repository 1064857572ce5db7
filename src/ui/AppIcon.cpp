#include "ui/AppIcon.h"

#include <climits>
#include <memory>
#include <string>

#include <stb_image.h>

namespace raziviz::ui {

// Generated at build time from Icon.png.
extern const unsigned char kIconPng[];
extern const std::size_t kIconPngSize;

std::span<const unsigned char> AppIcon::EmbeddedPng() { return {kIconPng, kIconPngSize}; }

Result<AppIcon> AppIcon::Decode(std::span<const unsigned char> png) {
  if (png.empty() || png.size() > static_cast<std::size_t>(INT_MAX)) {
    return Error{"icon: no image data"};
  }
  int w = 0, h = 0, channels = 0;
  std::unique_ptr<unsigned char, void (*)(void*)> pixels(
      stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &channels, 4), stbi_image_free);
  if (!pixels) return Error{std::string("icon: ") + stbi_failure_reason()};
  AppIcon icon;
  icon.Width = w;
  icon.Height = h;
  icon.Pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(w) * h * 4);
  return icon;
}

}  // namespace raziviz::ui
