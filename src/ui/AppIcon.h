#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/Result.h"

namespace raziviz::ui {

// AppIcon is the application's icon as 8-bit RGBA pixels, rows top to bottom,
// ready for the window system.
struct AppIcon {
  int Width = 0;
  int Height = 0;
  std::vector<unsigned char> Pixels;

  // EmbeddedPng is Icon.png as compiled into the program.
  static std::span<const unsigned char> EmbeddedPng();
  // Decode reads a PNG; returns an error when it is not a readable image.
  static Result<AppIcon> Decode(std::span<const unsigned char> png);
};

}  // namespace raziviz::ui
