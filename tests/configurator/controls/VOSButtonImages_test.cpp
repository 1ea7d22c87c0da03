/*
 * Checks how the button places an image from an image list beside its caption. The button is black
 * with white text, and its list holds one red 24-pixel square. Caption and image pixels are found
 * by scanning columns of a grab inside a 6-pixel border. Positions are therefore compared as
 * offsets from one another rather than fixed coordinates. The cases cover a list with no index, a
 * drawn image, the pressed shift, the disabled fade and a list freed while still set.
 */
#include <gtest/gtest.h>
#include <QApplication>
#include <QKeyEvent>
#include <QTest>

#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.ImageList.h"

namespace {

// A black button with white text and a list of one red 24-pixel square.
class VOSButtonImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(200, 100);
    button = new TVOSButton(&window);
    button->move(10, 10);
    button->SetColor(clBlack);
    button->SetCaption("MMMM");
    QPalette pal = button->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    button->setPalette(pal);
    QImage red(24, 24, QImage::Format_ARGB32_Premultiplied);
    red.fill(QColor(255, 0, 0));
    images.Add(red);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  QImage Grab() { return button->grab().toImage().convertToFormat(QImage::Format_RGB32); }

  // The leftmost column with caption pixels (white) or image pixels (red), inside the focus
  // rectangle.
  static int FirstColumn(const QImage& img, bool redOnly) {
    // Skipping 6 pixels on each side keeps the focus outline out of the scan. Green above 128
    // marks the white caption only, since the red image has no green.
    for (int x = 6; x < img.width() - 6; ++x)
      for (int y = 6; y < img.height() - 6; ++y) {
        const QRgb p = img.pixel(x, y);
        const bool hit = redOnly ? (qRed(p) > 200 && qGreen(p) < 50) : qGreen(p) > 128;
        if (hit) return x;
      }
    return -1;
  }

  QWidget window;
  TVOSButton* button = nullptr;
  TImageList images{24, 24};
};

TEST_F(VOSButtonImagesTest, ImageListWithoutIndexStillCentresAsIfAnImageWereThere) {
  const int plain = FirstColumn(Grab(), false);
  button->SetImages(&images);
  const QImage withList = Grab();
  // A list with no index still shifts the caption left by half the 24-pixel image, that is 12, yet
  // no red appears.
  EXPECT_EQ(FirstColumn(withList, false), plain - 12);
  EXPECT_EQ(FirstColumn(withList, true), -1);
}

TEST_F(VOSButtonImagesTest, ImageIsDrawnLeftOfTheCaptionAndMovesWhenPressed) {
  button->SetImages(&images);
  const int listOnly = FirstColumn(Grab(), false);
  button->SetImageIndex(0);
  const QImage up = Grab();
  const int left = FirstColumn(up, true);
  // The image starts where the caption would; the caption moves on by the image and a gap of 4.
  EXPECT_LE(left, listOnly);
  EXPECT_GE(left, listOnly - 2);
  // 24 for the image plus a gap of 4 gives the 28.
  EXPECT_EQ(FirstColumn(up, false), listOnly + 28);
  EXPECT_EQ(QColor(up.pixel(left + 12, 1 + 12)), QColor(255, 0, 0));  // (27 - 24) / 2 = 1
  EXPECT_NE(QColor(up.pixel(left + 12, 0)), QColor(255, 0, 0));

  button->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }, 2000));
  QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QApplication::sendEvent(button, &space);
  const QImage down = Grab();
  // Held space shifts the image 2 right and 2 down. Its top moves from 1 to 3, so 3 is its first
  // row.
  EXPECT_EQ(FirstColumn(down, true), left + 2);
  EXPECT_EQ(QColor(down.pixel(left + 2, 3)), QColor(255, 0, 0));
}

TEST_F(VOSButtonImagesTest, DisabledButtonDrawsItsImageAtHalfOpacity) {
  button->SetImages(&images);
  button->SetImageIndex(0);
  const int left = FirstColumn(Grab(), true);
  button->setEnabled(false);
  const QColor c = QColor(Grab().pixel(left + 12, 13));
  // Half red over the 0x303030 fill.
  EXPECT_NEAR(c.red(), (255 + 0x30) / 2, 2);
  EXPECT_NEAR(c.green(), 0x30 / 2, 2);
}

TEST_F(VOSButtonImagesTest, AnIndexOutsideTheListOrAGoneListDrawsNoImage) {
  {
    TImageList shortLived(24, 24);
    shortLived.Add(images.Image(0));
    button->SetImages(&shortLived);
    button->SetImageIndex(1);
    EXPECT_EQ(FirstColumn(Grab(), true), -1);
  }
  // Once the list is destroyed the button's pointer reads null, and index 0 still draws nothing.
  EXPECT_EQ(button->Images(), nullptr);
  button->SetImageIndex(0);
  EXPECT_EQ(FirstColumn(Grab(), true), -1);
}

}  // namespace
