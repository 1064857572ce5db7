#include "ui/AppIcon.h"

#include <gtest/gtest.h>

namespace raziviz::ui {
namespace {

TEST(AppIconTest, EmbeddedIconIs400SquareRgba) {
  auto png = AppIcon::EmbeddedPng();
  ASSERT_GT(png.size(), 8u);
  // The PNG header says 8-bit RGBA (colour type 6) before any decoding.
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  auto icon = AppIcon::Decode(png);
  ASSERT_TRUE(icon.ok()) << icon.error().text;
  EXPECT_EQ(icon->Width, 400);
  EXPECT_EQ(icon->Height, 400);
  ASSERT_EQ(icon->Pixels.size(), 400u * 400u * 4u);
  // Transparent corners, an opaque middle: the window system gets real alpha.
  EXPECT_EQ(icon->Pixels[3], 0);
  EXPECT_EQ(icon->Pixels[(200 * 400 + 200) * 4 + 3], 255);
}

TEST(AppIconTest, GarbageIsAnError) {
  const unsigned char junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3};
  EXPECT_FALSE(AppIcon::Decode(junk).ok());
  EXPECT_FALSE(AppIcon::Decode({}).ok());
}

}  // namespace
}  // namespace raziviz::ui
