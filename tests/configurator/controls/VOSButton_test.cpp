/*
 * Tests the custom push button inside a white window: its defaults, its fill and corners, the
 * disabled look, clicks by mouse and keyboard, focus, hover, caption centring and batched updates.
 * Each click is logged in calls: OnClickCallback pushes callback and OnClick pushes click, so the
 * order and count show which handlers ran. Keys are sent straight to the button as events. Drawing
 * is checked by grabbing pixels of its 110 by 27 face, where 5,13 lies in the fill and the corners
 * show what is behind the button.
 */
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QTest>

#include "configurator/controls/Comp.VOSButton.h"

namespace {

QImage Grab(QWidget& w) {
  return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QColor At(const QImage& img, int x, int y) {
  return QColor::fromRgb(img.pixel(x, y));
}

// A window with one button; the button has a caption and the focus when asked.
class VOSButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(200, 100);
    QPalette pal = window.palette();
    pal.setColor(QPalette::Window, QColor(0xFF, 0xFF, 0xFF));
    window.setPalette(pal);
    button = new TVOSButton(&window);
    button->move(10, 10);
    button->SetCaption("Go");
    button->OnClickCallback = [this] { calls.push_back("callback"); };
    button->OnClick = [this] { calls.push_back("click"); };
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }

  void Focus() {
    button->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }, 2000));
  }

  void Key(QEvent::Type type, int key, bool autoRepeat) {
    // Space carries a space as its text and every other key a carriage return. The autoRepeat flag
    // marks the repeats of a held key.
    QKeyEvent e(type, key, Qt::NoModifier, key == Qt::Key_Space ? " " : "\r", autoRepeat);
    QApplication::sendEvent(button, &e);
  }

  QWidget window;
  TVOSButton* button = nullptr;
  std::vector<std::string> calls;
};

TEST_F(VOSButtonTest, NewButtonDefaults) {
  TVOSButton b;
  EXPECT_EQ(b.size(), QSize(110, 27));
  // The default colour 0x4C565C is in 0x00BBGGRR order, which is why the hover test expects 0x5C,
  // 0x56, 0x4C once the mouse leaves.
  EXPECT_EQ(b.Color(), 0x4C565Cu);
  EXPECT_EQ(b.ColorOptions().HotColor(), clHighlight);
  EXPECT_EQ(b.ColorOptions().HotFontColor(), clWindowText);
  EXPECT_FALSE(b.MouseOver());
  EXPECT_FALSE(b.MouseDown());
  EXPECT_FALSE(b.ButtonDown());
  EXPECT_EQ(b.UpdateDepth(), 0);

  TVOSColorOptions other(nullptr);
  other.SetHotColor(clRed);
  other.SetHotFontColor(clBlue);
  // SetColorOptions takes over the hot colours but keeps the button as Owner, not the null owner
  // of other.
  b.SetColorOptions(other);
  EXPECT_EQ(b.ColorOptions().HotColor(), clRed);
  EXPECT_EQ(b.ColorOptions().HotFontColor(), clBlue);
  EXPECT_EQ(b.ColorOptions().Owner(), &b);
}

TEST_F(VOSButtonTest, FillsWithItsColourAndShowsTheParentInTheCorners) {
  button->SetColor(0x0000FF);  // red as 0x00BBGGRR
  const QImage img = Grab(*button);
  EXPECT_EQ(At(img, 5, 13), QColor(255, 0, 0));
  // Corner pixels 0,0 and 109,26 are left unpainted and show the white window behind.
  EXPECT_EQ(At(img, 0, 0), QColor(255, 255, 255));
  EXPECT_EQ(At(img, 109, 26), QColor(255, 255, 255));
}

TEST(VOSButtonCornersTest, CornersShowTheBackgroundPaintedBehindTheButton) {
  // A screen's plain page inside a client area whose style sheet paints it dark.
  QStackedWidget host;
  // The style sheet paints the stacked widget, not the page, so the corners must show a background
  // drawn two levels up.
  host.setStyleSheet("QStackedWidget { background: #1C2029; }");
  auto* page = new QWidget(&host);
  host.addWidget(page);
  auto* button = new TVOSButton(page);
  button->SetColor(clWhite);
  host.resize(200, 100);
  host.show();
  QApplication::processEvents();
  const QImage img = host.grab().toImage().convertToFormat(QImage::Format_RGB32);
  EXPECT_EQ(At(img, 0, 0), QColor(0x1C, 0x20, 0x29));
  EXPECT_EQ(At(img, 109, 26), QColor(0x1C, 0x20, 0x29));
}

TEST_F(VOSButtonTest, DisabledButtonIsDarkGrayWithGrayCaptionAndNeverClicks) {
  button->SetCaption("MMMMMM");
  Focus();
  button->setEnabled(false);
  const QImage img = Grab(*button);
  EXPECT_EQ(At(img, 5, 13), QColor(0x30, 0x30, 0x30));
  // Focus was given before disabling, so x 1 would show the outline if a disabled button still
  // drew it.
  EXPECT_EQ(At(img, 1, 13), QColor(0x30, 0x30, 0x30));  // no focus outline
  // The caption is gray: no pixel inside brighter than 0x808080, and some that bright.
  int brightest = 0;
  for (int y = 3; y < 24; ++y)
    for (int x = 5; x < 105; ++x) {
      const QColor c = At(img, x, y);
      EXPECT_TRUE(c.red() == c.green() && c.green() == c.blue()) << x << "," << y;
      brightest = std::max(brightest, c.red());
    }
  // The brightest pixel must be exactly 0x80: anti-aliased edges may be darker, but nothing may be
  // lighter.
  EXPECT_EQ(brightest, 0x80);

  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(50, 13));
  Key(QEvent::KeyPress, Qt::Key_Space, false);
  // Even a direct call to Click runs no handler while the button is disabled.
  button->Click();
  EXPECT_TRUE(calls.empty());
}

TEST_F(VOSButtonTest, CallbackRunsBeforeOnClickOnMouseClick) {
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, QPoint(50, 13));
  // A release inside the button runs OnClickCallback first, then OnClick.
  EXPECT_EQ(calls, (std::vector<std::string>{"callback", "click"}));
  EXPECT_FALSE(button->MouseDown());

  // Released outside: no click.
  calls.clear();
  QTest::mousePress(button, Qt::LeftButton, Qt::NoModifier, QPoint(50, 13));
  EXPECT_TRUE(button->MouseDown());
  // Releasing at x 150, beyond the 110-wide face, cancels the click but still clears MouseDown.
  QTest::mouseRelease(button, Qt::LeftButton, Qt::NoModifier, QPoint(150, 13));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(button->MouseDown());
}

TEST_F(VOSButtonTest, SpaceClicksOnKeyDownAndRepeatWithThePressedShift) {
  button->SetCaption("MMMM");
  Focus();
  const QImage up = Grab(*button);
  // Space clicks on the press, so both handlers have run before any release.
  Key(QEvent::KeyPress, Qt::Key_Space, false);
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_TRUE(button->ButtonDown());
  const QImage down = Grab(*button);
  // The caption moved 2 pixels right and down.
  bool moved = false;
  for (int y = 6; y < 18; ++y)
    for (int x = 30; x < 80; ++x) {
      // When pressed, every pixel of the caption area sits 2 right and 2 below its place. The
      // moved flag makes sure the area held some caption and not just plain fill.
      EXPECT_EQ(down.pixel(x + 2, y + 2), up.pixel(x, y)) << x << "," << y;
      moved = moved || up.pixel(x, y) != up.pixel(30, 6);
    }
  EXPECT_TRUE(moved);

  // A held key repeats as release and press pairs: every press clicks, the shift stays.
  Key(QEvent::KeyRelease, Qt::Key_Space, true);
  EXPECT_TRUE(button->ButtonDown());
  Key(QEvent::KeyPress, Qt::Key_Space, true);
  EXPECT_EQ(calls.size(), 4u);
  // The last release has no autoRepeat flag, so it lifts the button and brings back the unpressed
  // picture exactly.
  Key(QEvent::KeyRelease, Qt::Key_Space, false);
  EXPECT_FALSE(button->ButtonDown());
  EXPECT_EQ(Grab(*button), up);

  // Return also clicks on the press, adding two entries; a letter key adds none.
  Key(QEvent::KeyPress, Qt::Key_Return, false);
  EXPECT_EQ(calls.size(), 6u);
  Key(QEvent::KeyPress, Qt::Key_A, false);
  EXPECT_EQ(calls.size(), 6u);
}

TEST_F(VOSButtonTest, FocusDrawsTheOutlineAndLosingItLiftsTheKey) {
  button->clearFocus();
  const QImage plain = Grab(*button);
  Focus();
  const QImage focused = Grab(*button);
  EXPECT_NE(plain, focused);
  // Focus darkens the top edge at 20,1 by more than 20 gray levels, while the middle of the fill
  // stays unchanged.
  EXPECT_LT(qGray(focused.pixel(20, 1)), qGray(plain.pixel(20, 1)) - 20);
  EXPECT_EQ(plain.pixel(20, 13), focused.pixel(20, 13));
  Key(QEvent::KeyPress, Qt::Key_Space, false);
  EXPECT_TRUE(button->ButtonDown());
  // Losing focus while space is held lifts the button.
  button->clearFocus();
  EXPECT_FALSE(button->ButtonDown());
}

TEST_F(VOSButtonTest, HoverUsesTheHotColours) {
  button->ColorOptions().SetHotColor(0x00FF00);
  // An enter event sent directly sets MouseOver without moving a real cursor.
  QEnterEvent enter(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
  QApplication::sendEvent(button, &enter);
  EXPECT_TRUE(button->MouseOver());
  EXPECT_EQ(At(Grab(*button), 5, 13), QColor(0, 255, 0));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(button, &leave);
  EXPECT_FALSE(button->MouseOver());
  EXPECT_EQ(At(Grab(*button), 5, 13), QColor(0x5C, 0x56, 0x4C));
}

TEST_F(VOSButtonTest, CaptionIsCentred) {
  button->SetColor(clBlack);
  button->SetCaption("MMMM");
  QPalette pal = button->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  button->setPalette(pal);
  const QImage img = Grab(*button);
  int left = 110;
  int right = -1;
  for (int y = 0; y < 27; ++y)
    for (int x = 0; x < 110; ++x)
      if (qRed(img.pixel(x, y)) > 128 && !(x < 5 || x > 104)) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
  ASSERT_LE(left, right);
  // Caption pixels between x 5 and 104 must be centred: left plus right should be twice the
  // midpoint 54.5, that is 109, within 3 pixels.
  EXPECT_LE(std::abs((left + right) - 109), 3);
}

TEST_F(VOSButtonTest, NothingIsDrawnWhileUpdating) {
  button->SetColor(0x0000FF);
  button->BeginUpdate();
  // Updates nest: two BeginUpdate calls need two EndUpdate calls before painting resumes. The
  // third, extra EndUpdate leaves the depth at 0.
  button->BeginUpdate();
  button->SetColor(0x00FF00);
  button->EndUpdate();
  EXPECT_EQ(button->UpdateDepth(), 1);
  // At depth 1 the new green is not yet drawn.
  EXPECT_NE(At(Grab(*button), 5, 13), QColor(0, 255, 0));
  button->EndUpdate();
  button->EndUpdate();
  EXPECT_EQ(button->UpdateDepth(), 0);
  EXPECT_EQ(At(Grab(*button), 5, 13), QColor(0, 255, 0));
}

}  // namespace
