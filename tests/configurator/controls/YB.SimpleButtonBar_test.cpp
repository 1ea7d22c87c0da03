/*
 * Drives TYBSimpleButtonBar through mouse events, help events, its paint output and its public
 * state. The fixture places a 300x41 bar on a shown window and records the bar's OnClick and each
 * button's OnClick into one list, so the tests can check both which handlers ran and in what
 * order. Hover fading is stepped by hand through AnimationTick, and pixels are read from grab().
 * The colour blending, contrast and marquee tests need no window and use a bar of their own.
 */
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAction>
#include <QApplication>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QToolTip>

#include "configurator/controls/YB.SimpleButtonBar.h"

namespace {

// Splits a TColor with red in the low byte into a QColor, so expected colours can be compared with
// grabbed pixels.
QColor Rgb(TColor c) {
  return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
}

// A shown bar on a window; mouse input goes straight to the bar.
class ButtonBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(400, 100);
    bar = new TYBSimpleButtonBar(&window);
    bar->setGeometry(0, 0, 300, 41);
    bar->SetColor(clWhite);
    bar->SetButtonColor(0xE0E0E0);
    // Logs "bar <id>" before any button handler runs. When allowDownOverride is 0 or 1 it replaces
    // the bar's AllowDown decision; -1 leaves that decision alone.
    bar->OnClick = [this](TYBSimpleButtonBar*, int AId, int, bool& AllowDown) {
      calls.push_back("bar " + std::to_string(AId));
      if (allowDownOverride >= 0) AllowDown = allowDownOverride != 0;
    };
    window.show();
    // The window must be exposed before any test sends events, maps positions to global
    // coordinates or grabs the bar.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }

  TYBSimpleButton* Add(const QString& caption, int width) {
    TYBSimpleButton* b = bar->AddButton(caption, false, false);
    b->SetWidth(width);
    b->OnClick = [this](TYBSimpleButton* sender) {
      calls.push_back("button " + std::to_string(sender->Id()));
    };
    return b;
  }

  void Mouse(QEvent::Type type, QPoint pos) {
    // A move carries no button. A press reports the left button as held. A release reports the
    // left button with nothing still held.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons buttons =
        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::MouseButtons(Qt::NoButton);
    QMouseEvent e(type, QPointF(pos), QPointF(bar->mapToGlobal(pos)), button, buttons,
                  Qt::NoModifier);
    // sendEvent delivers the event synchronously, so the bar's handlers have run by the time Mouse
    // returns.
    QApplication::sendEvent(bar, &e);
  }

  void Click(QPoint pos) {
    Mouse(QEvent::MouseButtonPress, pos);
    Mouse(QEvent::MouseButtonRelease, pos);
  }

  // Converting to RGB32 makes each pixel an opaque colour, so it compares equal to a QColor built
  // from three channels.
  QImage Grab() { return bar->grab().toImage().convertToFormat(QImage::Format_RGB32); }

  QWidget window;
  TYBSimpleButtonBar* bar = nullptr;
  std::vector<std::string> calls;
  int allowDownOverride = -1;
};

TEST_F(ButtonBarTest, NewBarAndButtonDefaults) {
  TYBSimpleButtonBar fresh;
  EXPECT_EQ(fresh.size(), QSize(185, 41));
  const TPaddingInfo* p = fresh.Padding();
  EXPECT_EQ((std::vector<int>{p->Top, p->Left, p->Bottom, p->Right}),
            (std::vector<int>{3, 3, 3, 3}));
  EXPECT_EQ(fresh.HoverIndex(), -1);
  EXPECT_FALSE(fresh.Pressed());
  EXPECT_EQ(fresh.ButtonColorHover(), 0xFBF1E5u);
  EXPECT_EQ(fresh.DownColor(), 0x506050u);
  EXPECT_EQ(fresh.BorderWidth(), 2);
  EXPECT_EQ(fresh.AnimationElements(), TYBAnimationElements{aeBackground});

  TYBSimpleButton* first = fresh.Buttons().Add();
  TYBSimpleButton* second = fresh.Buttons().Add();
  // Default captions are numbered from 0, while ids start at 1 and match a button's position in
  // the order it was added.
  EXPECT_EQ(first->Caption(), "YBSimpleButton0");
  EXPECT_EQ(second->Caption(), "YBSimpleButton1");
  EXPECT_EQ(first->Id(), 1);
  EXPECT_EQ(second->Id(), 2);
  EXPECT_EQ(first->Width(), 32);
  EXPECT_TRUE(first->AutoWidth());
  EXPECT_EQ(first->ImageIndex(), -1);
  EXPECT_TRUE(first->Visible() && first->Enabled() && !first->Down());
  EXPECT_EQ(fresh.FindButton(2), second);
  EXPECT_EQ(fresh.FindButton(7), nullptr);
}

TEST_F(ButtonBarTest, LayoutFromBothEnds) {
  bar->resize(100, 41);
  Add("a", 60);
  Add("b", 60);
  Add("c", 40)->SetOrientation(boRight);
  // Each button sits inside the 3-pixel top and bottom padding and is 41 - 3 - 3 = 35 high. The
  // next left-aligned button starts after a 4-pixel gap, at 60 + 4 = 64.
  EXPECT_EQ(bar->ButtonRect(0), QRect(0, 3, 60, 35));
  EXPECT_EQ(bar->ButtonRect(1), QRect(64, 3, 60, 35));
  // 100 + 4 + (64 + 64 + 44 - 100) - 44
  EXPECT_EQ(bar->ButtonRect(2).left(), 132);

  bar->resize(300, 41);
  Add("d", 30)->SetOrientation(boRight);
  // The right-aligned buttons are laid out from the right edge, and d was added last so it is
  // rightmost. Its 30 pixels plus the gap put it at 270. Button c sits 44 pixels, its width plus
  // the gap, further left.
  EXPECT_EQ(bar->ButtonRect(3).left(), 300 + 4 - 34);
  EXPECT_EQ(bar->ButtonRect(2).left(), 300 + 4 - 34 - 44);

  try {
    // Only indexes 0 to 3 exist, so index 4 throws out_of_range with the index in the message.
    bar->ButtonRect(4);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Invalid index: 4");
  }
}

TEST_F(ButtonBarTest, WidthRules) {
  TYBSimpleButton* b = Add("x", 10);
  // A normal button is widened to at least 24 pixels, but a spacer keeps the 10 it was given.
  EXPECT_EQ(b->Width(), 24);
  b->SetKind(bkSpacer);
  EXPECT_EQ(b->Width(), 10);

  TYBSimpleButton* automatic = bar->AddButton("Save all", true, false);
  // An automatic width is the caption's width times 1.5, rounded to the nearest integer.
  const int expected = static_cast<int>(std::nearbyint(bar->CaptionWidth("Save all") * 1.5));
  EXPECT_GT(expected, 24);
  EXPECT_EQ(automatic->Width(), expected);
  automatic->SetWidth(200);
  // SetWidth has no effect while the width is automatic.
  EXPECT_EQ(automatic->Width(), expected);

  automatic->SetShowDropDownSymbol(sdAlways);
  // Showing the drop-down symbol adds 16 pixels. With sdAutomatic and an image list set, the 16
  // are still added.
  EXPECT_EQ(automatic->Width(), expected + 16);
  automatic->SetShowDropDownSymbol(sdAutomatic);
  TImageList images(16, 16);
  bar->SetImages(&images);
  EXPECT_EQ(automatic->Width(), expected + 16);
  automatic->SetLayout(blGlyphOnly);
  automatic->SetCaption("Save all");
  // A glyph-only button is square: its width is the inner height, 41 minus both paddings, which is
  // 35.
  EXPECT_EQ(automatic->Width(), 41 - 3 - 3);
  bar->SetImages(nullptr);
}

TEST_F(ButtonBarTest, RadioGroupsAndAllowDown) {
  TYBSimpleButton* a = Add("a", 40);
  TYBSimpleButton* b = Add("b", 40);
  TYBSimpleButton* plain = Add("c", 40);
  a->SetGroupId(1);
  b->SetGroupId(1);
  a->SetDown(true);

  // Buttons span 0..40, 44..84 and 88..128, so x 50 hits b and x 100 hits the plain button.
  Click(QPoint(50, 20));  // b
  EXPECT_TRUE(b->Down());
  EXPECT_FALSE(a->Down());
  // The bar's handler runs before the button's own handler.
  EXPECT_EQ(calls, (std::vector<std::string>{"bar 2", "button 2"}));
  b->SetDown(false);
  // In group 1, the one down button cannot be released by SetDown(false).
  EXPECT_TRUE(b->Down());

  calls.clear();
  Click(QPoint(100, 20));  // plain, group 0
  // By default a click does not leave an ungrouped button down. Only the override in the next step
  // makes it stay down.
  EXPECT_FALSE(plain->Down());
  EXPECT_EQ(calls, (std::vector<std::string>{"bar 3", "button 3"}));
  allowDownOverride = 1;
  Click(QPoint(100, 20));
  EXPECT_TRUE(plain->Down());
  // Group 0 is a group too: setting one down releases the others of it.
  TYBSimpleButton* other = Add("d", 40);
  other->SetDown(true);
  EXPECT_FALSE(plain->Down());
  other->SetDown(false);
  // Unlike group 1, a button of group 0 can be released, so SetDown(false) takes effect.
  EXPECT_FALSE(other->Down());
}

TEST_F(ButtonBarTest, DisabledPassiveAndSpacerButtonsTakeNoClick) {
  Add("a", 40)->SetEnabled(false);
  Add("b", 40)->SetKind(bkPassive);
  Add("c", 40)->SetKind(bkSpacer);
  // The x positions 10, 50 and 100 hit the disabled, passive and spacer buttons in turn. Position
  // 250 lies past every button.
  for (int x : {10, 50, 100})
    Click(QPoint(x, 20));
  Click(QPoint(250, 20));  // no button
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(bar->Pressed());
}

TEST_F(ButtonBarTest, LongPressOpensTheMenuAndTheReleaseDoesNotClick) {
  QMenu menu;
  menu.addAction("one");
  Add("a", 40);
  TYBSimpleButton* b = Add("b", 40);
  b->SetDropDownMenu(&menu);
  // Only the press is sent. The menu then appears after a delay, with no release.
  Mouse(QEvent::MouseButtonPress, QPoint(50, 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu.isVisible(); }, 5000));
  EXPECT_FALSE(bar->Pressed());
  // The menu opens at the button's left edge, x 44, and at y 38, which is the bar height minus the
  // bottom padding.
  EXPECT_EQ(menu.pos(), bar->mapToGlobal(QPoint(44, 41 - 3)));
  Mouse(QEvent::MouseButtonRelease, QPoint(50, 20));
  EXPECT_TRUE(calls.empty());
  menu.hide();

  // A short press opens it on release, and again does not click.
  Click(QPoint(50, 20));
  EXPECT_TRUE(menu.isVisible());
  EXPECT_TRUE(calls.empty());
  menu.hide();
}

TEST_F(ButtonBarTest, MenuHandlersMayTakeOver) {
  QMenu menu;
  TYBSimpleButton* b = Add("a", 40);
  b->SetDropDownMenu(&menu);
  int delayed = 0;
  // Setting handled on the delayed popup stops the bar from showing the menu itself.
  b->OnDelayedDropDownMenuPopup = [&](TYBSimpleButton*, QMenu*&, bool& handled) {
    ++delayed;
    handled = true;
  };
  // Nulling the menu here leaves the quick-release path nothing to open, so that release falls
  // back to a click.
  b->OnDropDownMenuPopup = [&](TYBSimpleButton*, QMenu*& m, bool&) { m = nullptr; };
  Mouse(QEvent::MouseButtonPress, QPoint(10, 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return delayed == 1; }, 5000));
  EXPECT_FALSE(menu.isVisible());
  Mouse(QEvent::MouseButtonRelease, QPoint(10, 20));
  EXPECT_TRUE(calls.empty());

  // On a quick release the handler took the menu away: the button clicks instead.
  Click(QPoint(10, 20));
  EXPECT_FALSE(menu.isVisible());
  EXPECT_EQ(calls, (std::vector<std::string>{"bar 1", "button 1"}));
}

TEST_F(ButtonBarTest, InvisibleButtonsAreIgnored) {
  Add("a", 40)->SetVisible(false);
  TYBSimpleButton* b = Add("b", 40);
  // The hidden button takes no space, so b starts at 0. It keeps index 1 and id 2.
  EXPECT_EQ(bar->ButtonRect(1).left(), 0);
  EXPECT_EQ(bar->ButtonAtPos(QPoint(10, 20)), 1);
  // y 1 lies inside the 3-pixel top padding, which belongs to no button.
  EXPECT_EQ(bar->ButtonAtPos(QPoint(10, 1)), -1);  // above the padding
  Mouse(QEvent::MouseMove, QPoint(10, 20));
  EXPECT_EQ(bar->HoverIndex(), 1);
  Click(QPoint(10, 20));
  EXPECT_EQ(calls, (std::vector<std::string>{"bar 2", "button 2"}));
  (void)b;
}

TEST_F(ButtonBarTest, HoverFadesInAndOutByTimerSteps) {
  Add("", 40);
  Add("", 40);
  bar->SetButtonColor(0x000000);
  bar->SetButtonColorHover(0xC8C8C8);
  bar->SetAnimationFadeoutSpeed(fosFast);
  // With fosFast, each tick moves the hovered button one step toward 10 and a button that lost the
  // hover two steps toward 0.
  Mouse(QEvent::MouseMove, QPoint(10, 20));
  EXPECT_EQ(bar->HoverIndex(), 0);
  EXPECT_TRUE(bar->AnimationTimerActive());
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(bar->AnimationTick());
  TYBSimpleButton* a = bar->Buttons().Items(0);
  EXPECT_EQ(a->AnimationProgress(), 3);
  // Progress 3 is expected to draw as a 30 percent blend from the button colour toward the hover
  // colour.
  EXPECT_EQ(QColor(Grab().pixel(20, 20)), Rgb(TYBSimpleButtonBar::BlendColor(0, 0xC8C8C8, 30)));

  // To the next button: the first fades out two steps a tick, the second fades in.
  Mouse(QEvent::MouseMove, QPoint(50, 20));
  EXPECT_EQ(bar->HoverIndex(), 1);
  bar->AnimationTick();
  // a falls from 3 to 1 by two steps while b rises from 0 to 1.
  EXPECT_EQ(a->AnimationProgress(), 1);
  EXPECT_EQ(bar->Buttons().Items(1)->AnimationProgress(), 1);
  for (int i = 0; i < 20; ++i)
    bar->AnimationTick();
  EXPECT_EQ(a->AnimationProgress(), 0);
  // Twenty ticks are enough for a to reach 0 and for b to reach 10, where the fade-in stops.
  EXPECT_EQ(bar->Buttons().Items(1)->AnimationProgress(), 10);

  // Off the bar: everything fades out and the timer stops once nothing moves.
  Mouse(QEvent::MouseMove, QPoint(50, -5));
  EXPECT_EQ(bar->HoverIndex(), -1);
  int ticks = 0;
  while (bar->AnimationTick())
    ++ticks;
  EXPECT_EQ(ticks, 5);  // 10 -> 0 by 2; the sixth tick finds nothing moving
  EXPECT_FALSE(bar->AnimationTimerActive());
  // With no hover left, the second button is back to its plain colour, black.
  EXPECT_EQ(QColor(Grab().pixel(60, 20)), QColor(0, 0, 0));
}

TEST_F(ButtonBarTest, DownButtonsAreDrawnInTheDownColourWithContrastText) {
  bar->SetDownColor(0x000080);
  // The third argument of AddButton is expected to create the button already down.
  TYBSimpleButton* a = bar->AddButton("MMMM", true, true);
  const QRect r = bar->ButtonRect(0);
  QImage img = Grab();
  // TColor 0x000080 has red in its low byte, so the down fill reads as QColor(0x80, 0, 0).
  EXPECT_EQ(QColor(img.pixel(r.left() + 4, r.top() + 4)), QColor(0x80, 0, 0));
  // Light text on the dark fill.
  int light = 0;
  for (int x = r.left() + 4; x < r.right() - 4; ++x)
    for (int y = r.top() + 4; y < r.bottom() - 4; ++y)
      if (qGray(img.pixel(x, y)) > 200) ++light;
  EXPECT_GT(light, 10);

  bar->SetDownDisplay(ddTab);
  img = Grab();
  // The tab runs past the bottom padding to the edge.
  EXPECT_EQ(QColor(img.pixel(r.left() + 4, 40)), QColor(0x80, 0, 0));
  bar->SetDownDisplay(ddNone);
  // With ddNone, a down button is painted in the normal button colour.
  EXPECT_EQ(QColor(Grab().pixel(r.left() + 4, r.top() + 4)), Rgb(0xE0E0E0));
  (void)a;
}

TEST_F(ButtonBarTest, HintsShowTheCaptionOrTheHandlersText) {
  Add("First", 60);
  Add("Second", 60)->SetEnabled(false);
  auto ask = [&](int x) {
    // Any earlier tooltip is hidden and waited out first, so the text returned comes from this
    // event only.
    QToolTip::hideText();
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000));
    QHelpEvent e(QEvent::ToolTip, QPoint(x, 20), bar->mapToGlobal(QPoint(x, 20)));
    QApplication::sendEvent(bar, &e);
    return QToolTip::isVisible() ? QToolTip::text() : QString();
  };
  EXPECT_EQ(ask(10), "First");
  // Without a handler, the disabled button at x 70 and the empty area at x 250 give no tooltip.
  EXPECT_EQ(ask(70), "");
  EXPECT_EQ(ask(250), "");
  bar->OnGetHint = [](TYBSimpleButtonBar*, int AId, int AIndex, QString& HintText) {
    HintText = QString("id %1 at %2").arg(AId).arg(AIndex);
  };
  // The handler also runs for the disabled button and receives its id 2 and index 1.
  EXPECT_EQ(ask(70), "id 2 at 1");
  QToolTip::hideText();
}

TEST_F(ButtonBarTest, ActionLinkFollowsTheAction) {
  auto* action = new QAction("Open", &window);
  int triggered = 0;
  QObject::connect(action, &QAction::triggered, [&] { ++triggered; });
  TYBSimpleButton* b = bar->Buttons().Add();
  b->SetAutoWidth(false);
  b->SetAction(action);
  // The button still had its generated default caption, so the action's text replaces it.
  EXPECT_EQ(b->Caption(), "Open");
  Click(QPoint(10, 20));
  EXPECT_EQ(triggered, 1);

  action->setText("Load");
  action->setEnabled(false);
  EXPECT_EQ(b->Caption(), "Load");
  EXPECT_FALSE(b->Enabled());
  action->setEnabled(true);
  b->SetCaption("Mine");
  action->setText("Again");
  // After the caption is set directly, later text changes on the action no longer reach it.
  EXPECT_EQ(b->Caption(), "Mine");
  EXPECT_TRUE(b->Enabled());

  // A button with a caption and a click of its own keeps them.
  TYBSimpleButton* own = Add("Own", 40);
  own->SetAction(action);
  EXPECT_EQ(own->Caption(), "Own");
  Click(QPoint(bar->ButtonRect(1).left() + 5, 20));
  // This button's own OnClick, installed by Add, handles the click, so the action is not triggered
  // again.
  EXPECT_EQ(triggered, 1);

  delete action;
  // The links are expected to drop the deleted action once pending events have been processed.
  QApplication::processEvents();
  EXPECT_EQ(b->Action(), nullptr);
  EXPECT_EQ(own->Action(), nullptr);
}

TEST_F(ButtonBarTest, PaintHooksSeeEveryButton) {
  Add("a", 40);
  Add("b", 40);
  int backgrounds = 0;
  bar->OnAfterPaintBackground = [&](TYBSimpleButtonBar*, QPainter&, const QRect& r) {
    ++backgrounds;
    EXPECT_EQ(r, bar->rect());
  };
  bar->OnButtonAfterPaint = [](TYBSimpleButtonBar*, TYBSimpleButton* b, QPainter& canvas,
                               const QRect& r, bool& apply) {
    // Only the second button, covering x 44..84, is overpainted blue, so x 60 shows blue and x 20
    // does not.
    if (b->Index() != 1) return;
    canvas.fillRect(r, QColor(0, 0, 255));
    apply = true;
  };
  const QImage img = Grab();
  EXPECT_GE(backgrounds, 1);
  EXPECT_EQ(QColor(img.pixel(60, 20)), QColor(0, 0, 255));
  EXPECT_NE(QColor(img.pixel(20, 20)), QColor(0, 0, 255));
}

TEST_F(ButtonBarTest, DropDownSymbolIsDrawnForAMenuButton) {
  QMenu menu;
  TYBSimpleButton* b = Add("", 60);
  const QImage before = Grab();
  b->SetDropDownMenu(&menu);
  const QImage after = Grab();
  // A dark arrow 12 pixels from the button's right edge, in the middle.
  const QRect r = bar->ButtonRect(0);
  // The arrow is checked 12 pixels left of the button's right edge, one pixel above the vertical
  // middle of the 35-pixel height.
  EXPECT_LT(qGray(after.pixel(r.left() + 60 - 12, r.top() + 35 / 2 - 1)), 80);
  // A pixel near the left of the button is unchanged, so adding the menu only affects the symbol's
  // area.
  EXPECT_EQ(before.pixel(r.left() + 10, r.top() + 10), after.pixel(r.left() + 10, r.top() + 10));
}

TEST_F(ButtonBarTest, DestroyingTheBarDuringALongPressIsSafe) {
  QMenu menu;
  auto* own = new TYBSimpleButtonBar(&window);
  own->AddButton("x", false, false)->SetDropDownMenu(&menu);
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(10, 20), QPointF(10, 20), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(own, &press);
  delete own;
  // qWait(0) and processEvents give any pending long-press timer the chance to fire after the bar
  // is deleted.
  QTest::qWait(0);
  QApplication::processEvents();
  EXPECT_FALSE(menu.isVisible());
}

TEST(ButtonBarColours, BlendAndContrast) {
  struct Case {
    TColor a, b;
    int p;
    TColor blend;
  };
  for (const Case& c :
       {Case{0x000000, 0xFFFFFF, 0, 0x000000}, Case{0x000000, 0xFFFFFF, 100, 0xFFFFFF},
        Case{0x000000, 0x0000FF, 50, 0x000080},  // 127.5 -> 128 (even)
        Case{0x000000, 0x000005, 50, 0x000002},  // 2.5 -> 2 (even)
        Case{0x102030, 0x302010, 30, 0x1A2026}}) {
    EXPECT_EQ(TYBSimpleButtonBar::BlendColor(c.a, c.b, c.p), c.blend) << std::hex << c.blend;
  }
  EXPECT_EQ(TYBSimpleButtonBar::ContrastColor(0xFFFFFF), clBlack);
  EXPECT_EQ(TYBSimpleButtonBar::ContrastColor(0x000000), clWhite);
  // 77 * 0x80 + 151 * 0x80 + 28 * 0x80 = 32768: the threshold is black.
  EXPECT_EQ(TYBSimpleButtonBar::ContrastColor(0x808080), clBlack);
  // 256 * 0x7F = 32512, which is below 32768, so the contrast colour is white.
  EXPECT_EQ(TYBSimpleButtonBar::ContrastColor(0x7F7F7F), clWhite);
}

TEST(ButtonBarMarquee, SweepsAcrossAndBack) {
  TYBSimpleButtonBar bar;
  TYBSimpleButton* b = bar.AddButton("m", false, false);
  b->SetWidth(32);
  b->SetMarquee(true);  // start -32, end 2, step 2
  int start = 0;
  int length = 0;
  // The first step starts at 2 with length 2. The marquee never runs from the negative start into
  // the button's 2-pixel margin.
  b->MarqueeStep(start, length);
  EXPECT_EQ(start, 2);
  EXPECT_EQ(length, 2);  // end 4
  int widest = 0;
  bool reversed = false;
  int lastStart = -100;
  for (int i = 0; i < 40; ++i) {
    b->MarqueeStep(start, length);
    widest = std::max(widest, length);
    // A visible segment starting left of the previous one shows that the sweep has turned back.
    if (length > 0 && start < lastStart) reversed = true;
    if (length > 0) lastStart = start;
  }
  // The widest segment is 32 - 2 - 2 = 28, the button's inner width.
  EXPECT_EQ(widest, 28);  // from 2 to width - 2
  EXPECT_TRUE(reversed);
}

}  // namespace
