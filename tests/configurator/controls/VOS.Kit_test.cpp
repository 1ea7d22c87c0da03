/*
 * Exercises the small controls kit under a running Qt application: the generated icon sets and
 * pictures, the prompt helpers, the toggle switch, the colour button and the image view. The
 * prompt helpers are run over a fake and over a real QMessageBox. Widget tests show a parent
 * window, wait until it is exposed and read results back by grabbing pixels. Positions in the
 * checks are taken from the controls' own layout, such as the track rectangle or the drawn image
 * rectangle. Signals are counted with QSignalSpy, and the fake prompts record each question and
 * hand out queued answers in order.
 */
#include <memory>

#include <gtest/gtest.h>
#include <QApplication>
#include <QBuffer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

#include "configurator/controls/VOS.ColorButton.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.ImageView.h"
#include "configurator/controls/VOS.Prompts.h"
#include "configurator/controls/VOS.ToggleSwitch.h"
#include "support/qt/FakePrompts.h"

namespace {

// Converting to RGB32 makes every pixel opaque, so grabs compare as plain colours.
QImage Grab(QWidget& w) {
  return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Counts pixels more than half opaque, which tells a drawn icon from a blank slot.
int OpaquePixels(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qAlpha(img.pixel(x, y)) > 128) ++n;
  return n;
}

void ClickAt(QWidget& w, QPoint p) {
  QTest::mouseClick(&w, Qt::LeftButton, Qt::NoModifier, p);
}

// ----- icons

TEST(VOSIcons, EveryNamedIconIsDrawnDistinctAndTheGapsAreEmpty) {
  // These are the 24-pixel slots that hold a drawing; every other index below kCount24 must be
  // fully transparent.
  const std::vector<int> named24{0, 4, 5, 6, 7, 8, 9, 10, 11};
  std::vector<QImage> seen;
  for (int i = 0; i < TVOSIcons::kCount24; ++i) {
    const QImage img = TVOSIcons::Icon24(i);
    EXPECT_EQ(img.size(), QSize(24, 24));
    const bool named = std::find(named24.begin(), named24.end(), i) != named24.end();
    if (!named) {
      EXPECT_EQ(OpaquePixels(img), 0) << i;
      continue;
    }
    // Twenty opaque pixels is the floor for a real drawing. Each drawn icon is also compared with
    // all earlier ones, so no two may share a picture.
    EXPECT_GT(OpaquePixels(img), 20) << i;
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << i;  // corners stay clear
    for (const QImage& other : seen)
      EXPECT_NE(img, other) << i;
    seen.push_back(img);
  }
  // Only 16-pixel slots 3 to 5 are checked for content; slot 0 is checked blank just below.
  for (int i : {3, 4, 5}) {
    const QImage img = TVOSIcons::Icon16(i);
    EXPECT_EQ(img.size(), QSize(16, 16));
    EXPECT_GT(OpaquePixels(img), 10) << i;
  }
  EXPECT_EQ(OpaquePixels(TVOSIcons::Icon16(0)), 0);

  // Both lists are made with owner passed in. Their counts must match the icon counts, and a list
  // slot must equal the image the icon function returns for it.
  QObject owner;
  EXPECT_EQ(TVOSIcons::NewImageList24(&owner)->Count(), TVOSIcons::kCount24);
  TImageList* list16 = TVOSIcons::NewImageList16(&owner);
  EXPECT_EQ(list16->Count(), TVOSIcons::kCount16);
  EXPECT_EQ(list16->Image(TVOSIcons::kModified16), TVOSIcons::Icon16(TVOSIcons::kModified16));
}

TEST(VOSIcons, PicturesHaveTheirSizes) {
  const QImage face = TVOSIcons::FrowningFace();
  EXPECT_EQ(face.size(), QSize(105, 105));
  EXPECT_EQ(qAlpha(face.pixel(0, 0)), 0);
  // A point on the cheek must be warm: strong red, fairly strong green and little blue.
  const QColor cheek = QColor::fromRgba(face.pixel(20, 60));
  EXPECT_GT(cheek.red(), 200);
  EXPECT_GT(cheek.green(), 150);
  EXPECT_LT(cheek.blue(), 100);
  EXPECT_GT(OpaquePixels(TVOSIcons::Logo()), 1000);
  const QImage about = TVOSIcons::AboutPicture();
  // The about picture must be wider than tall and more than half covered.
  EXPECT_GT(about.width(), about.height());
  EXPECT_GT(OpaquePixels(about), about.width() * about.height() / 2);
}

// ----- prompts

TEST(VOSPrompts, HelpersAskTheRightQuestion) {
  TFakePrompts fake;
  // Answers are used in order: pbOk goes to the information, then pbNo and pbYes go to the two
  // questions. That is why the first AskYesNo is false and the second true.
  fake.Answers = {pbOk, pbNo, pbYes};
  ShowInformation(fake, "Title", "Saved.");
  EXPECT_FALSE(AskYesNo(fake, "Title", "Remove?"));
  EXPECT_TRUE(AskYesNo(fake, "Title", "Remove?"));
  ASSERT_EQ(fake.Calls.size(), 3u);
  EXPECT_EQ(fake.Calls[0].Prompt.Icon, piInformation);
  // An information prompt offers only OK, while a yes/no question offers exactly Yes and No.
  EXPECT_EQ(fake.Calls[0].Prompt.Buttons, static_cast<TPromptButtons>(pbOk));
  EXPECT_EQ(fake.Calls[1].Prompt.Icon, piQuestion);
  EXPECT_EQ(fake.Calls[1].Prompt.Buttons, static_cast<TPromptButtons>(pbYes | pbNo));
  EXPECT_EQ(fake.AskedTexts(), (std::vector<std::string>{"Saved.", "Remove?", "Remove?"}));
}

TEST(VOSPrompts, QtBoxShowsTheTextAndAnswersTheButtonPressed) {
  TQtPrompts prompts;
  QString shownText;
  QString shownTitle;
  int buttons = 0;
  // Ask runs a modal box, so the box is inspected and answered from a zero-delay timer that fires
  // once the box's loop is running. Clicking No closes it.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    shownText = box->text();
    shownTitle = box->windowTitle();
    buttons = static_cast<int>(box->buttons().size());
    box->button(QMessageBox::No)->click();
  });
  const TPromptButton answer =
      prompts.Ask(TPrompt{"Remove", "Remove <b>all</b>?", piQuestion, pbYes | pbNo, pbYes});
  // The answer must be the button actually clicked, and the text with its markup must reach the
  // box unchanged.
  EXPECT_EQ(answer, pbNo);
  EXPECT_EQ(shownText, "Remove <b>all</b>?");
  EXPECT_EQ(shownTitle, "Remove");
  EXPECT_EQ(buttons, 2);
}

// ----- toggle switch

TEST(VOSToggleSwitch, ClicksKeysAndStates) {
  QWidget window;
  // The switch is a child of window, which deletes it.
  auto* sw = new TVOSToggleSwitch("Off", "On", &window);
  window.resize(300, 60);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy spy(sw, &TVOSToggleSwitch::Toggled);
  // Pixel positions below are taken relative to the track, so the test follows whatever layout the
  // switch computes.
  const QRect track = sw->TrackRect();
  EXPECT_FALSE(sw->Checked());
  const QImage off = Grab(*sw);
  // The knob sits at the left end of the track.
  EXPECT_EQ(QColor(off.pixel(track.left() + 9, track.center().y())), QColor(Qt::white));
  EXPECT_NE(QColor(off.pixel(track.right() - 9, track.center().y())), QColor(Qt::white));

  ClickAt(*sw, track.center());
  EXPECT_TRUE(sw->Checked());
  const QImage on = Grab(*sw);
  EXPECT_EQ(QColor(on.pixel(track.right() - 9, track.center().y())), QColor(Qt::white));
  // When the switch is on, the left end of the track shows the switch's on colour, converted
  // through ColorToQColor.
  EXPECT_EQ(QColor(on.pixel(track.left() + 4, track.center().y())), ColorToQColor(sw->OnColor()));

  // A label click sets its own side rather than flipping the state, so the on label leaves an on
  // switch on.
  ClickAt(*sw, QPoint(track.right() + 10, track.center().y()));  // the "on" label: stays on
  ClickAt(*sw, QPoint(2, track.center().y()));                   // the "off" label
  EXPECT_FALSE(sw->Checked());
  sw->setFocus();
  QTest::keyClick(sw, Qt::Key_Space);
  EXPECT_TRUE(sw->Checked());
  // Setting the state the switch already has emits nothing. The spy therefore holds three signals:
  // the track click to on, the off label, and the space key.
  sw->SetChecked(true);
  ASSERT_EQ(spy.count(), 3);
  EXPECT_EQ(spy.at(0).at(0).toBool(), true);
  EXPECT_EQ(spy.at(1).at(0).toBool(), false);
  EXPECT_EQ(spy.at(2).at(0).toBool(), true);

  sw->setEnabled(false);
  // While the switch is disabled, a click on the track leaves the state alone.
  ClickAt(*sw, track.center());
  EXPECT_TRUE(sw->Checked());
}

// ----- colour button

TEST(VOSColorButton, ChoosesThroughThePromptsAndAnnouncesOnlyChanges) {
  // The button holds the prompts through a shared pointer, and the test keeps its own copy to
  // queue colours and read the calls.
  auto fake = std::make_shared<TFakePrompts>();
  QWidget window;
  auto* button = new TVOSColorButton(fake, &window);
  // Colours are stored as 0x00BBGGRR, so 0x0000FF grabs as pure red below.
  button->SetColor(0x0000FF);
  button->SetDialogTitle("Background");
  window.resize(100, 50);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy spy(button, &TVOSColorButton::ColorChanged);
  EXPECT_EQ(QColor(Grab(*button).pixel(24, 12)), QColor(255, 0, 0));

  // Three dialog results are queued: a pick of green, a cancel, then green again.
  fake->Colors = {TColor{0x00FF00}, std::nullopt, TColor{0x00FF00}};
  ClickAt(*button, QPoint(24, 12));
  EXPECT_EQ(button->Color(), 0x00FF00u);
  EXPECT_EQ(QColor(Grab(*button).pixel(24, 12)), QColor(0, 255, 0));
  button->setFocus();
  QTest::keyClick(button, Qt::Key_Space);   // cancelled
  QTest::keyClick(button, Qt::Key_Return);  // the same colour again
  // The cancel and the repeat of the same green announce nothing, so only the first pick fires
  // ColorChanged.
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).value<TColor>(), 0x00FF00u);
  // Each of the three presses opened the dialog. The first was titled Background and started from
  // blue; the second started from the green chosen by then.
  ASSERT_EQ(fake->Calls.size(), 3u);
  EXPECT_EQ(fake->Calls[0].ColorTitle, "Background");
  EXPECT_EQ(fake->Calls[0].ColorInitial, 0x0000FFu);
  EXPECT_EQ(fake->Calls[1].ColorInitial, 0x00FF00u);

  button->setEnabled(false);
  // A disabled button opens no dialog, so the call count stays at three.
  ClickAt(*button, QPoint(24, 12));
  EXPECT_EQ(fake->Calls.size(), 3u);
}

// ----- image view

QByteArray Encode(const QImage& img, const char* format) {
  // Writes img into a byte array in the named format, as a file would hold it, and fails the test
  // if Qt cannot encode it.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  EXPECT_TRUE(img.save(&buffer, format));
  return bytes;
}

class VOSImageViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(300, 200);
    // The view sizes itself; in a 300 by 200 window it ends up 236 by 118, as the first test
    // checks.
    view = new TVOSImageView(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  QWidget window;
  TVOSImageView* view = nullptr;
};

TEST_F(VOSImageViewTest, EmptyViewIsAChessboard) {
  // Chessboard squares are 8 pixels: white at the origin and gray one square right or down. At
  // 235,117 the square is 29 across and 14 down, an odd sum, so that pixel is gray.
  EXPECT_EQ(view->size(), QSize(236, 118));
  const QImage img = Grab(*view);
  EXPECT_EQ(QColor(img.pixel(0, 0)), QColor(0xFF, 0xFF, 0xFF));
  EXPECT_EQ(QColor(img.pixel(8, 0)), QColor(0xCC, 0xCC, 0xCC));
  EXPECT_EQ(QColor(img.pixel(0, 8)), QColor(0xCC, 0xCC, 0xCC));
  EXPECT_EQ(QColor(img.pixel(235, 117)), QColor(0xCC, 0xCC, 0xCC));
  EXPECT_FALSE(view->HasImage());
  EXPECT_EQ(view->ImageWidth(), 0);
}

TEST_F(VOSImageViewTest, PictureIsScaledKeepingItsAspectAndCentred) {
  struct Case {
    QSize size;
    const char* format;
    QRect drawn;
  };
  // Each expected rect fits the picture into 236 by 118 keeping its aspect. A 100 by 100 picture
  // scales to 118 square, centred at x (236 - 118) / 2 = 59. A 472 by 118 picture halves to 236 by
  // 59, at y (118 - 59) / 2 = 29. A 20 by 10 picture has the view's 2:1 shape, so it grows to fill
  // the view.
  for (const Case& c : {Case{QSize(100, 100), "PNG", QRect(59, 0, 118, 118)},
                        Case{QSize(472, 118), "JPG", QRect(0, 29, 236, 59)},
                        Case{QSize(20, 10), "BMP", QRect(0, 0, 236, 118)}}) {
    QImage src(c.size, QImage::Format_RGB32);
    src.fill(QColor(0, 0, 255));
    QSignalSpy spy(view, &TVOSImageView::ImageChanged);
    ASSERT_TRUE(view->LoadFromBytes(Encode(src, c.format))) << c.format;
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(view->ImageWidth(), c.size.width());
    EXPECT_EQ(view->ImageHeight(), c.size.height());
    const QByteArray format = QByteArray(c.format).toLower();
    // Qt names the JPG format jpeg, so the expected name is adjusted for that case.
    EXPECT_EQ(view->Format(), format == "jpg" ? QByteArray("jpeg") : format);
    EXPECT_EQ(view->ImageRect(), c.drawn) << c.format;
    const QImage img = Grab(*view);
    const QPoint mid = c.drawn.center();
    // The centre is checked with a margin rather than exact blue, because JPEG encoding shifts
    // colours.
    EXPECT_LT(qRed(img.pixel(mid)), 30) << c.format;
    EXPECT_GT(qBlue(img.pixel(mid)), 220) << c.format;
    // Only a picture with a margin on the left leaves the chessboard showing at the origin.
    if (c.drawn.left() > 0) {
      EXPECT_EQ(QColor(img.pixel(0, 0)), QColor(0xFF, 0xFF, 0xFF));
    }
  }
}

TEST_F(VOSImageViewTest, BytesThatAreNoPictureLeaveTheViewEmpty) {
  QImage src(10, 10, QImage::Format_RGB32);
  src.fill(Qt::red);
  ASSERT_TRUE(view->LoadFromBytes(Encode(src, "PNG")));
  // A failed load clears the picture already shown rather than keeping it.
  EXPECT_FALSE(view->LoadFromBytes(QByteArray("not a picture at all")));
  EXPECT_FALSE(view->HasImage());
  EXPECT_EQ(view->ImageWidth(), 0);
  EXPECT_TRUE(view->Format().isEmpty());
  EXPECT_FALSE(view->LoadFromBytes(QByteArray()));
}

TEST_F(VOSImageViewTest, TheWheelIsLeftToTheParent) {
  QWheelEvent wheel(QPointF(10, 10), QPointF(view->mapToGlobal(QPoint(10, 10))), QPoint(),
                    QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(view, &wheel);
  // The view must leave the wheel event unaccepted, so that the event goes on to its parent.
  EXPECT_FALSE(wheel.isAccepted());
}

}  // namespace
