/*
 * Checks the image list by itself. Adding a picture scales it to the list's cell size, and lookups
 * and drawing ignore indexes outside the list. Drawing can fade a picture to half opacity, and a
 * QPointer to a deleted list turns null.
 */
#include "configurator/controls/VOS.ImageList.h"

#include <gtest/gtest.h>

#include <QPointer>

namespace {

QImage Filled(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  img.fill(c);
  return img;
}

TEST(ImageList, ScalesToItsSizeAndDrawsOnlyValidIndexes) {
  TImageList list(16, 16);
  EXPECT_EQ(list.Add(Filled(32, 8, Qt::red)), 0);
  EXPECT_EQ(list.Image(0).size(), QSize(16, 16));
  EXPECT_TRUE(list.Image(1).isNull());
  EXPECT_TRUE(list.Image(-1).isNull());

  QImage canvas = Filled(40, 20, Qt::white);
  {
    QPainter p(&canvas);
    // With true as the last argument the picture is drawn at full opacity; with false, as the
    // check at 28,8 shows, it is drawn at half.
    list.Draw(p, 0, 0, 0, true);
    list.Draw(p, 20, 0, 0, false);
    list.Draw(p, 20, 0, 5, true);  // outside the list: nothing
  }
  EXPECT_EQ(QColor(canvas.pixel(8, 8)), QColor(Qt::red));
  // Half opacity over white: red stays full, the other channels meet halfway.
  const QColor half(canvas.pixel(28, 8));
  EXPECT_EQ(half.red(), 255);
  EXPECT_NEAR(half.green(), 128, 2);
  EXPECT_EQ(QColor(canvas.pixel(38, 18)), QColor(Qt::white));
}

TEST(ImageList, HoldersForgetAFreedList) {
  auto* list = new TImageList(24, 24);
  QPointer<TImageList> held(list);
  delete list;
  EXPECT_TRUE(held.isNull());
}

}  // namespace
