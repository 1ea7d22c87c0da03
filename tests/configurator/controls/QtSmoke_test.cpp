#include <QImage>
#include <QPainter>
#include <QWidget>
#include <gtest/gtest.h>

// The offscreen platform paints: a filled widget grabs back as its colour.
TEST(QtPlatformTest, OffscreenWidgetGrabsWhatItPaints) {
  QWidget w;
  w.resize(40, 30);
  QPalette pal = w.palette();
  pal.setColor(QPalette::Window, QColor(0x41, 0x40, 0x6B));
  w.setPalette(pal);
  w.setAutoFillBackground(true);
  QImage img = w.grab().toImage();
  ASSERT_EQ(img.width(), 40);
  EXPECT_EQ(QColor(img.pixel(20, 15)), QColor(0x41, 0x40, 0x6B));
}
