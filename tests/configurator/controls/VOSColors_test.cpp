/*
 * Checks conversion between packed TColor values and QColor. Plain values carry red in the low
 * byte, and clNone becomes fully transparent. System colours are looked up in the application's
 * active palette instead of being split into channels.
 */
#include <gtest/gtest.h>
#include <QApplication>
#include <QPalette>

#include "configurator/controls/VOS.Colors.h"

namespace {

TEST(VOSColorsTest, PlainValuesAreBlueGreenRed) {
  // 0x4C565C reads as red 0x5C, green 0x56 and blue 0x4C, so the lowest byte is red.
  EXPECT_EQ(ColorToQColor(0x4C565C), QColor(0x5C, 0x56, 0x4C));
  EXPECT_EQ(ColorToQColor(clRed), QColor(255, 0, 0));
  EXPECT_EQ(ColorToQColor(clBlue), QColor(0, 0, 255));
  EXPECT_EQ(ColorToQColor(0x303030), QColor(0x30, 0x30, 0x30));
  // Going back to TColor drops the alpha of 10 and keeps only the three channels.
  EXPECT_EQ(QColorToColor(QColor(0x5C, 0x56, 0x4C, 10)), 0x4C565Cu);
  EXPECT_EQ(ColorToRGB(clGray), clGray);
  EXPECT_EQ(ColorToQColor(clNone).alpha(), 0);
}

TEST(VOSColorsTest, SystemColoursFollowThePalette) {
  const QPalette pal = QApplication::palette();
  EXPECT_TRUE(IsSystemColor(clHighlight));
  EXPECT_FALSE(IsSystemColor(clWhite));
  EXPECT_EQ(ColorToQColor(clHighlight), pal.color(QPalette::Active, QPalette::Highlight).rgb());
  EXPECT_EQ(ColorToQColor(clWindowText), pal.color(QPalette::Active, QPalette::WindowText).rgb());
  EXPECT_EQ(ColorToQColor(clBtnFace), pal.color(QPalette::Active, QPalette::Button).rgb());
  EXPECT_EQ(ColorToRGB(clWindow), QColorToColor(pal.color(QPalette::Active, QPalette::Base)));
  // A slot the system does not have is black rather than a stray value.
  EXPECT_EQ(ColorToRGB(clSystemColor | 200), clBlack);
}

}  // namespace
