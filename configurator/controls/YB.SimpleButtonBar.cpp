/*
 * Implements a horizontal bar of owner-drawn buttons kept in an owned collection. Every button
 * setter that changes something calls the collection's Changed, which repaints the bar, and
 * ButtonRect derives each rectangle on demand from the order, orientation and width of the counted
 * buttons. The bar tracks the mouse itself: hovering starts a fade driven by one timer, a release
 * goes to a popup hook, a menu or the click handlers, and a held press runs LongPress after a
 * delay. Painting goes through an off-screen image with hooks for each part. An optional action
 * link keeps a button in step with a QAction.
 */
#include "configurator/controls/YB.SimpleButtonBar.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <QAction>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainterPath>
#include <QTimerEvent>
#include <QToolTip>

#include "configurator/controls/VOS.Drawing.h"

namespace {

// Buttons other than spacers never report a width below kMinWidth, whatever they are given.
// kSlotGap is the space that follows each counted button.
constexpr int kMinWidth = 24;
constexpr int kSlotGap = 4;
constexpr TColor kDisabledText = 0xB0B0B0;
constexpr std::uint8_t kMarqueeOpacity = 127;

// New buttons are captioned with this text followed by their index, and IsDefaultCaption uses the
// same rule to tell an untouched caption.
const QString kDefaultCaption = QStringLiteral("YBSimpleButton");

// Nearest integer, ties to the even one.
int RoundEven(double v) {
  // nearbyint follows the current rounding mode, which by default sends ties to even: 2.5 gives 2
  // and 3.5 gives 4.
  return static_cast<int>(std::nearbyint(v));
}

// Forces full opacity, so whatever alpha ColorToQColor yields does not carry into fills.
QColor Opaque(TColor c) {
  QColor q = ColorToQColor(c);
  q.setAlpha(255);
  return q;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Action link

TYBSimpleButtonActionLink::TYBSimpleButtonActionLink(TYBSimpleButton* AClient, QAction* AAction)
    : FClient(AClient), FAction(AAction) {
  // An action that goes away leaves the button without one (the pointer clears itself).
  Remember();
  // Changed runs on every QAction::changed signal. The link is the connection's context, so the
  // connection ends when the link is destroyed.
  connect(AAction, &QAction::changed, this, [this] { Changed(); });
}

// Records what the action last showed, so Changed can tell which button properties still follow
// the action and which were changed by hand.
void TYBSimpleButtonActionLink::Remember() {
  if (FAction == nullptr) return;
  FCaption = FAction->text();
  FEnabled = FAction->isEnabled();
  FVisible = FAction->isVisible();
}

void TYBSimpleButtonActionLink::ActionChange(bool ACheckDefaults) {
  if (FAction == nullptr) return;
  // With ACheckDefaults, a property is taken from the action only while the button still has its
  // initial value: the default caption, enabled, visible, or no click handler. Without it, all
  // four are overwritten.
  if (!ACheckDefaults || FClient->IsDefaultCaption()) FClient->SetCaption(FAction->text());
  if (!ACheckDefaults || FClient->Enabled()) FClient->SetEnabled(FAction->isEnabled());
  if (!ACheckDefaults || FClient->Visible()) FClient->SetVisible(FAction->isVisible());
  if (!ACheckDefaults || !FClient->OnClick) {
    // The handler holds a guarded pointer, so a click after the action is destroyed does nothing.
    // FExecuteLinked marks the click as installed by the link, so SetAction(nullptr) knows to
    // remove it.
    QPointer<QAction> action = FAction;
    FClient->OnClick = [action](TYBSimpleButton*) {
      if (action != nullptr) action->trigger();
    };
    FExecuteLinked = true;
  }
  Remember();
}

void TYBSimpleButtonActionLink::Changed() {
  if (FAction == nullptr) return;
  // A property follows while the button still shows what the action showed before.
  if (FClient->Caption() == FCaption) FClient->SetCaption(FAction->text());
  if (FClient->Enabled() == FEnabled) FClient->SetEnabled(FAction->isEnabled());
  if (FClient->Visible() == FVisible) FClient->SetVisible(FAction->isVisible());
  Remember();
}

void TYBSimpleButtonActionLink::Update() {
  Changed();
}

// ---------------------------------------------------------------------------------------------
// Button

TYBSimpleButton::TYBSimpleButton(TYBSimpleButtonCollection* ACollection)
    : FCollection(ACollection) {}

TYBSimpleButton::~TYBSimpleButton() = default;

TYBSimpleButtonBar* TYBSimpleButton::Bar() const {
  return FCollection != nullptr ? FCollection->Owner() : nullptr;
}

void TYBSimpleButton::Changed() {
  if (FCollection != nullptr) FCollection->Changed();
}

QAction* TYBSimpleButton::Action() const {
  return FActionLink != nullptr ? FActionLink->Action() : nullptr;
}

void TYBSimpleButton::SetAction(QAction* Value) {
  if (Value == nullptr) {
    // Removing the action clears OnClick only if the link installed it, so a handler set by hand
    // survives.
    if (FActionLink != nullptr && FActionLink->IsOnExecuteLinked()) OnClick = nullptr;
    FActionLink.reset();
    return;
  }
  // A new link replaces any old one, and ActionChange(true) takes over only the properties still
  // at their defaults.
  FActionLink = std::make_unique<TYBSimpleButtonActionLink>(this, Value);
  FActionLink->ActionChange(true);
}

void TYBSimpleButton::InitiateAction() {
  if (FActionLink != nullptr) FActionLink->Update();
}

bool TYBSimpleButton::IsDefaultCaption() const {
  // The comparison uses the caption Add would give at the button's current index, so moving a
  // button changes whether its caption counts as default.
  return FCaption == kDefaultCaption + QString::number(Index());
}

void TYBSimpleButton::SetAutoWidth(bool Value) {
  if (FAutoWidth == Value) return;
  FAutoWidth = Value;
  Changed();
}

void TYBSimpleButton::SetBorderStyle(TBorderStyle Value) {
  if (FBorderStyle == Value) return;
  FBorderStyle = Value;
  Changed();
}

void TYBSimpleButton::SetCaption(const QString& Value) {
  FCaption = Value;
  UpdateAutoWidth();
  Changed();
}

void TYBSimpleButton::SetDown(bool Value) {
  // Without a collection the flag is just stored, and nothing repaints.
  if (FCollection == nullptr) {
    FDown = Value;
    return;
  }
  // Pressing releases every other button with the same group id, group 0 included. Other buttons
  // are written directly, and the one Changed at the end repaints them all.
  if (Value) {
    for (int i = 0; i < FCollection->Count(); ++i) {
      TYBSimpleButton* other = FCollection->Items(i);
      if (other != this && other->FGroupId == FGroupId) other->FDown = false;
    }
    FDown = true;
  } else {
    // Releasing is refused when the group id is positive and another button shares it. For
    // example, of two buttons in group 3, the down one only comes up when the other is pressed.
    if (FGroupId > 0) {
      for (int i = 0; i < FCollection->Count(); ++i) {
        const TYBSimpleButton* other = FCollection->Items(i);
        if (other != this && other->FGroupId == FGroupId) return;
      }
    }
    FDown = false;
  }
  Changed();
}

void TYBSimpleButton::SetDropDownMenu(QMenu* Value) {
  if (FDropDownMenu == Value) return;
  FDropDownMenu = Value;
  Changed();
}

void TYBSimpleButton::SetEnabled(bool Value) {
  if (FEnabled == Value) return;
  FEnabled = Value;
  Changed();
}

void TYBSimpleButton::SetGroupId(int Value) {
  if (FGroupId == Value) return;
  FGroupId = Value;
  Changed();
}

void TYBSimpleButton::SetId(int Value) {
  if (FId == Value) return;
  FId = Value;
  Changed();
}

void TYBSimpleButton::SetImageIndex(int Value) {
  if (FImageIndex == Value) return;
  FImageIndex = Value;
  Changed();
}

int TYBSimpleButton::Index() const {
  return FCollection != nullptr ? FCollection->IndexOf(this) : -1;
}

void TYBSimpleButton::SetIndex(int Value) {
  if (FCollection == nullptr) return;
  const int from = Index();
  // The move goes through the collection, which clamps the target.
  if (from == Value) return;
  FCollection->Move(from, Value);
}

void TYBSimpleButton::SetKind(TYBButtonKind Value) {
  if (FKind == Value) return;
  FKind = Value;
  Changed();
}

void TYBSimpleButton::SetLayout(TYBButtonLayout Value) {
  if (FLayout == Value) return;
  FLayout = Value;
  Changed();
}

void TYBSimpleButton::SetMarquee(bool Value) {
  if (FMarquee == Value) return;
  FMarquee = Value;
  if (Value) {
    // The highlight segment starts one full width left of the button and ends at 2, moving by a
    // sixteenth of the width each tick. A 96-wide button starts at -96..2 with step 6.
    const int w = Width();
    FMarqueeStart = -w;
    FMarqueeEnd = 2;
    FMarqueeStep = w / 16;
    // Only turning the marquee on starts the timer. AnimationTick stops it once no button animates
    // or runs a marquee.
    if (TYBSimpleButtonBar* bar = Bar()) bar->StartTimer();
  }
  Changed();
}

void TYBSimpleButton::SetOrientation(TYBButtonOrientation Value) {
  if (FOrientation == Value) return;
  FOrientation = Value;
  Changed();
}

void TYBSimpleButton::SetShowDropDownSymbol(TYBShowDropDownSymbol Value) {
  if (FShowDropDownSymbol == Value) return;
  FShowDropDownSymbol = Value;
  UpdateAutoWidth();
  Changed();
}

void TYBSimpleButton::SetVisible(bool Value) {
  if (FVisible == Value) return;
  FVisible = Value;
  Changed();
}

int TYBSimpleButton::Width() const {
  // Spacers report their stored width, even 0; other kinds report at least kMinWidth, so a stored
  // 10 reports 24.
  return FKind == bkSpacer ? FWidth : std::max(FWidth, kMinWidth);
}

void TYBSimpleButton::SetWidth(int Value) {
  // With AutoWidth on, the width comes only from UpdateAutoWidth, and manual values are ignored.
  if (FAutoWidth || FWidth == Value) return;
  FWidth = Value;
  Changed();
}

void TYBSimpleButton::UpdateAutoWidth() {
  if (!FAutoWidth) return;
  const TYBSimpleButtonBar* bar = Bar();
  if (bar == nullptr) return;
  // Glyph-only buttons take the bar's inner height as their width. With height 41 and padding 4
  // above and below, that is 33.
  if (FLayout == blGlyphOnly) {
    FWidth = bar->height() - bar->Padding()->Top - bar->Padding()->Bottom;
    return;
  }
  // Otherwise the caption gets half its width again as margin. It gets 16 more for the drop-down
  // symbol when that is always shown, or automatic with an image list set. A 60-pixel caption
  // gives 90, or 106.
  int w = RoundEven(bar->CaptionWidth(FCaption) * 1.5);
  if (FShowDropDownSymbol == sdAlways ||
      (FShowDropDownSymbol == sdAutomatic && bar->Images() != nullptr))
    w += 16;
  FWidth = w;
}

QString TYBSimpleButton::DisplayName() const {
  const QString name = FCaption.trimmed();
  return name.isEmpty() ? QStringLiteral("TYBSimpleButton") : name;
}

// Moves FAnimationProgress within 0..10 by the delta. Fading in adds the delta each tick up to 10.
// Fading out subtracts the delta times 1, 2 or 5, depending on the bar's fade-out speed, and stops
// at 0; the call after progress reaches 0 sets the delta to 0. For example, from 10 at the fastest
// speed the steps give 5, 0, then a delta of 0. AnimationTick reads the returned delta to tell
// whether the button still animates.
int TYBSimpleButton::AnimationProgressStep() {
  const TYBSimpleButtonBar* bar = Bar();
  if (FAnimationDelta < 0) {
    if (FAnimationProgress > 0) {
      int factor = 1;
      if (bar != nullptr && bar->AnimationFadeoutSpeed() == fosFast) factor = 2;
      if (bar != nullptr && bar->AnimationFadeoutSpeed() == fosFastest) factor = 5;
      FAnimationProgress = std::max(0, FAnimationProgress + FAnimationDelta * factor);
    } else {
      FAnimationDelta = 0;
    }
  } else if (FAnimationDelta > 0) {
    FAnimationProgress = std::min(10, FAnimationProgress + FAnimationDelta);
  }
  return FAnimationDelta;
}

QRect TYBSimpleButton::BoundsRect() const {
  const TYBSimpleButtonBar* bar = Bar();
  return bar != nullptr ? bar->ButtonRect(Index()) : QRect();
}

void TYBSimpleButton::Delete() {
  if (FCollection != nullptr) FCollection->Delete(Index());
}

bool TYBSimpleButton::IsMouseOverAndDown() const {
  const TYBSimpleButtonBar* bar = Bar();
  // True while the bar's mouse is down and the last cursor position lies in this button's
  // rectangle.
  return bar != nullptr && bar->Pressed() && BoundsRect().contains(bar->FCursorPos);
}

void TYBSimpleButton::Assign(const TYBSimpleButton& Source) {
  // Only the down state is copied; every other property keeps what Add gave the new button.
  FDown = Source.FDown;
}

// Advances the segment, reversing direction when the next step would push its start past the right
// edge or its end past the left. The reported part is clipped to 2 pixels inside each edge, and
// its length may be zero or negative. Width 96, step 6 from -96..2 moves to -90..8, which is drawn
// from 2 with length 6.
void TYBSimpleButton::MarqueeStep(int& APartStart, int& APartLength) {
  const int w = Width();
  if (w < FMarqueeStart + FMarqueeStep || FMarqueeEnd + FMarqueeStep < 0)
    FMarqueeStep = -FMarqueeStep;
  FMarqueeStart += FMarqueeStep;
  FMarqueeEnd += FMarqueeStep;
  APartStart = std::max(FMarqueeStart, 2);
  APartLength = std::min(FMarqueeEnd, w - 2) - APartStart;
}

// ---------------------------------------------------------------------------------------------
// Collection

TYBSimpleButton* TYBSimpleButtonCollection::Add() {
  auto item = std::make_unique<TYBSimpleButton>(this);
  TYBSimpleButton* button = item.get();
  FItems.push_back(std::move(item));
  // Ids start at the count after insertion, while the default caption uses the zero-based index.
  // The first button of an empty collection therefore gets Id 1 and caption YBSimpleButton0.
  button->FId = Count();
  button->FCaption = kDefaultCaption + QString::number(Count() - 1);
  Changed();
  return button;
}

int TYBSimpleButtonCollection::IndexOf(const TYBSimpleButton* AItem) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == AItem) return static_cast<int>(i);
  return -1;
}

void TYBSimpleButtonCollection::Move(int AFrom, int ATo) {
  if (AFrom < 0 || AFrom >= Count()) return;
  // The target is clamped, so moving to 99 in a five-button list moves to the end. The item is
  // removed before it is inserted, so ATo counts positions after it has left.
  ATo = std::clamp(ATo, 0, Count() - 1);
  auto item = std::move(FItems[static_cast<size_t>(AFrom)]);
  FItems.erase(FItems.begin() + AFrom);
  FItems.insert(FItems.begin() + ATo, std::move(item));
  Changed();
}

void TYBSimpleButtonCollection::Delete(int AIndex) {
  if (AIndex < 0 || AIndex >= Count()) return;
  // Erasing destroys the button itself, since the collection owns it. A hover index past the new
  // end is reset to none.
  FItems.erase(FItems.begin() + AIndex);
  if (FOwner != nullptr && FOwner->FHoverIndex >= Count()) FOwner->FHoverIndex = -1;
  Changed();
}

void TYBSimpleButtonCollection::Clear() {
  FItems.clear();
  if (FOwner != nullptr) FOwner->FHoverIndex = -1;
  Changed();
}

void TYBSimpleButtonCollection::Assign(const TYBSimpleButtonCollection& Source) {
  if (&Source == this) return;
  // The list is rebuilt with fresh buttons that carry only each source button's down state.
  Clear();
  for (int i = 0; i < Source.Count(); ++i)
    Add()->Assign(*Source.Items(i));
  Changed();
}

void TYBSimpleButtonCollection::Changed() {
  // Every button change ends here. The bar only repaints, since ButtonRect derives the layout on
  // each call.
  if (FOwner != nullptr) FOwner->update();
}

// ---------------------------------------------------------------------------------------------
// Bar

TYBSimpleButtonBar::TYBSimpleButtonBar(QWidget* AOwner)
    : QWidget(AOwner),
      FButtons(std::make_unique<TYBSimpleButtonCollection>(this)),
      FPadding(std::make_unique<TPaddingInfo>()) {
  FPadding->Init();
  resize(185, 41);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
  setFont(ProgramFont());
  FPixelsPerInch = logicalDpiX();
  // The long press runs on the user-interface thread; a queued call bound to the bar is dropped
  // with it, and the thread is joined before the bar goes.
  FDelayedProc = std::make_unique<ThxDelayedProcThread>(
      [this] { LongPress(); },
      [this](ThxDelayedProcThread::TProc proc) {
        QMetaObject::invokeMethod(this, std::move(proc), Qt::QueuedConnection);
      });
}

TYBSimpleButtonBar::~TYBSimpleButtonBar() {
  // The teardown order is kept on purpose. The timer stops first so no tick reaches the buttons,
  // then the delayed-proc thread goes before the buttons LongPress reads, and the buttons go last.
  FTimer.stop();
  FDelayedProc.reset();
  FButtons.reset();
}

void TYBSimpleButtonBar::SetBorderWidth(int Value) {
  FBorderWidth = Value;
  update();
}

void TYBSimpleButtonBar::SetButtonColor(TColor Value) {
  FButtonColor = Value;
  update();
}

void TYBSimpleButtonBar::SetButtonColorHover(TColor Value) {
  FButtonColorHover = Value;
  update();
}

void TYBSimpleButtonBar::SetColor(TColor Value) {
  FColor = Value;
  update();
}

void TYBSimpleButtonBar::SetDownColor(TColor Value) {
  FDownColor = Value;
  update();
}

void TYBSimpleButtonBar::SetDownDisplay(TYBDownDisplay Value) {
  FDownDisplay = Value;
  update();
}

void TYBSimpleButtonBar::SetImages(TImageList* Value) {
  // Connections to the previous list are dropped first, so its signals no longer repaint this bar.
  if (FImageList != nullptr) disconnect(FImageList, nullptr, this, nullptr);
  FImageList = Value;
  if (FImageList != nullptr) {
    connect(FImageList, &TImageList::Changed, this, [this] { update(); });
    // When the list is destroyed, auto widths are recomputed, since they depend on whether an
    // image list is set.
    connect(FImageList, &QObject::destroyed, this, [this] {
      for (int i = 0; i < FButtons->Count(); ++i)
        FButtons->Items(i)->UpdateAutoWidth();
      update();
    });
  }
  // Auto widths depend on the image list, so changing it can resize every auto-width button: an
  // sdAutomatic caption button gains or loses 16.
  for (int i = 0; i < FButtons->Count(); ++i)
    FButtons->Items(i)->UpdateAutoWidth();
  update();
}

void TYBSimpleButtonBar::SetMarqueeColor(TColor Value) {
  FMarqueeColor = Value;
  update();
}

void TYBSimpleButtonBar::SetRoundedRadius(float Value) {
  if (FRoundedRadius == Value) return;
  FRoundedRadius = Value;
  update();
}

TYBSimpleButton* TYBSimpleButtonBar::AddButton(const QString& ACaption, bool AAutoWidth,
                                               bool ADown) {
  TYBSimpleButton* button = FButtons->Add();
  button->SetCaption(ACaption);
  button->FAutoWidth = AAutoWidth;
  button->SetDown(ADown);
  return button;
}

int TYBSimpleButtonBar::ButtonAtPos(const QPoint& APos) const {
  for (int i = 0; i < FButtons->Count(); ++i) {
    // Buttons that Counted rejects are skipped, and the first match wins.
    if (!Counted(FButtons->Items(i))) continue;
    if (ButtonRect(i).contains(APos)) return i;
  }
  return -1;
}

int TYBSimpleButtonBar::ButtonAtX(int X) const {
  for (int i = 0; i < FButtons->Count(); ++i) {
    if (!Counted(FButtons->Items(i))) continue;
    const QRect r = ButtonRect(i);
    // Only x is tested, so callers check y themselves, as mouseMoveEvent and LongPress do.
    if (r.left() <= X && X <= r.left() + r.width()) return i;
  }
  return -1;
}

void TYBSimpleButtonBar::DeleteButton(int AIndex) {
  FButtons->Delete(AIndex);
}

TYBSimpleButton* TYBSimpleButtonBar::FindButton(int AId) const {
  for (int i = 0; i < FButtons->Count(); ++i)
    if (FButtons->Items(i)->Id() == AId) return FButtons->Items(i);
  return nullptr;
}

QRect TYBSimpleButtonBar::ButtonRect(int AIndex) const {
  // Unlike the other lookups, a bad index throws rather than returning an empty rectangle.
  if (AIndex < 0 || AIndex >= FButtons->Count())
    throw std::out_of_range("Invalid index: " + std::to_string(AIndex));
  const TYBSimpleButton* button = FButtons->Items(AIndex);
  const QMargins margins = contentsMargins();
  const int W = width();
  int left = 0;
  // Left buttons stack from the left margin: each counted left button before this one adds its
  // width plus the gap. Widths 50 and 60 put the third at margin + 118.
  if (button->Orientation() == boLeft) {
    left = margins.left();
    for (int i = 0; i < AIndex; ++i) {
      const TYBSimpleButton* b = FButtons->Items(i);
      if (Counted(b) && b->Orientation() == boLeft) left += b->Width() + kSlotGap;
    }
  } else {
    // Right buttons are placed from the right edge. fromRight sums this button and every later
    // counted right button, each with its gap. When all counted buttons with gaps need more than
    // the width, right buttons move right by the excess. For example, with width 185, no right
    // margin and one 50-wide right button last: fromRight is 54, there is no overflow, and left is
    // 185 + 4 - 54 = 135, so the button ends at pixel 184.
    int all = 0;
    for (int i = 0; i < FButtons->Count(); ++i) {
      const TYBSimpleButton* b = FButtons->Items(i);
      if (Counted(b)) all += b->Width() + kSlotGap;
    }
    const int overflow = std::max(0, all - W);
    int fromRight = 0;
    for (int i = FButtons->Count() - 1; i >= AIndex; --i) {
      const TYBSimpleButton* b = FButtons->Items(i);
      if (Counted(b) && b->Orientation() == boRight) fromRight += b->Width() + kSlotGap;
    }
    left = W - margins.right() + kSlotGap + overflow - fromRight;
  }
  // Every button spans the bar's height minus the top and bottom padding; the vertical extent
  // comes from the padding, not from contentsMargins.
  return QRect(left, FPadding->Top, button->Width(), height() - FPadding->Top - FPadding->Bottom);
}

int TYBSimpleButtonBar::CaptionWidth(const QString& ACaption) const {
  // Text is measured against a 1 by 1 image from NewBitmap96 rather than the widget, using a font
  // rebuilt from family and point size only, the same way PaintButton builds its font.
  const QImage probe = NewBitmap96(QSize(1, 1));
  QFont f(font().family());
  f.setPointSizeF(font().pointSizeF());
  return RoundEven(QFontMetricsF(f, &probe).horizontalAdvance(ACaption));
}

TColor TYBSimpleButtonBar::ContrastColor(TColor ABackground) {
  const TColor c = ColorToRGB(ABackground);
  const int r = c & 0xFF;
  const int g = (c >> 8) & 0xFF;
  const int b = (c >> 16) & 0xFF;
  // Light backgrounds get black text. The weights add to 256, so the test asks for a weighted
  // average of at least 128. Pure red in the low byte gives 77 * 255 = 19635, below 32768, so
  // white.
  return 77 * r + 151 * g + 28 * b >= 32768 ? clBlack : clWhite;
}

TColor TYBSimpleButtonBar::BlendColor(TColor A, TColor B, int APercent) {
  const TColor a = ColorToRGB(A);
  const TColor b = ColorToRGB(B);
  TColor result = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    const int ca = static_cast<int>((a >> shift) & 0xFF);
    const int cb = static_cast<int>((b >> shift) & 0xFF);
    // Each of the three low bytes is mixed separately, and the result's top byte stays 0. APercent
    // 0 gives A and 100 gives B. Mixing 0 and 255 at 30 percent gives 76.5, which rounds to 76.
    const int v = RoundEven(((100 - APercent) * ca + APercent * cb) / 100.0);
    result |= static_cast<TColor>(std::clamp(v, 0, 255)) << shift;
  }
  return result;
}

void TYBSimpleButtonBar::StartTimer() {
  FTimer.start(kAnimationIntervalMs, this);
}

bool TYBSimpleButtonBar::AnimationTick() {
  bool any = false;
  for (int i = 0; i < FButtons->Count(); ++i) {
    TYBSimpleButton* b = FButtons->Items(i);
    // A button is repainted while its fade delta is nonzero or its marquee runs; the timer stops
    // only when no button needs either.
    if (b->AnimationProgressStep() != 0 || b->Marquee()) {
      update(ButtonRect(i));
      any = true;
    }
  }
  if (!any) FTimer.stop();
  return any;
}

void TYBSimpleButtonBar::timerEvent(QTimerEvent* event) {
  if (event->timerId() == FTimer.timerId()) {
    AnimationTick();
    return;
  }
  QWidget::timerEvent(event);
}

void TYBSimpleButtonBar::FadeOutAll() {
  // Clears hover and the pressed state and fades every button out. Buttons already at 0 get their
  // delta reset on their next step.
  FHoverIndex = -1;
  FMouseDown = false;
  for (int i = 0; i < FButtons->Count(); ++i)
    FButtons->Items(i)->SetAnimationDelta(-1);
  update();
}

void TYBSimpleButtonBar::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  FCursorPos = event->position().toPoint();
  FMouseDown = true;
  // Arms the long-press delay. mouseReleaseEvent calls Reset on it, and LongPress also checks
  // FMouseDown, so a press already released does nothing.
  FDelayedProc->SetDelay(kLongPressMs);
  update();
}

void TYBSimpleButtonBar::mouseMoveEvent(QMouseEvent* event) {
  QWidget::mouseMoveEvent(event);
  const QPoint p = event->position().toPoint();
  FCursorPos = p;
  // A cursor above or below the bar fades everything out instead of picking a button.
  if (p.y() < 0 || p.y() > height()) {
    FadeOutAll();
    return;
  }
  int i = ButtonAtX(p.x());
  // Nothing changes while the cursor stays over the same index.
  if (i == FHoverIndex) return;
  if (i >= 0) {
    const TYBSimpleButton* b = FButtons->Items(i);
    // Disabled, passive and spacer buttons never highlight. Moving onto one fades the previous
    // button out and leaves no hover.
    if (!b->Enabled() || b->Kind() == bkPassive || b->Kind() == bkSpacer) i = -1;
  }
  if (FHoverIndex >= 0 && FHoverIndex < FButtons->Count())
    FButtons->Items(FHoverIndex)->SetAnimationDelta(-1);
  if (i >= 0) FButtons->Items(i)->SetAnimationDelta(1);
  FHoverIndex = i;
  StartTimer();
}

void TYBSimpleButtonBar::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  FadeOutAll();
}

void TYBSimpleButtonBar::PopupMenu(int AIndex, QMenu* AMenu) {
  const QRect r = ButtonRect(AIndex);
  AMenu->popup(mapToGlobal(QPoint(r.left(), height() - FPadding->Bottom)));
}

void TYBSimpleButtonBar::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // A release without a press on the bar, or after LongPress already took the press, does nothing.
  if (!FMouseDown) return;
  FMouseDown = false;
  FDelayedProc->Reset();
  const QPoint p = event->position().toPoint();
  FCursorPos = p;
  const int i = ButtonAtX(p.x());
  if (i < 0) {
    update();
    return;
  }
  TYBSimpleButton* b = FButtons->Items(i);
  if (!b->Enabled() || b->Kind() == bkPassive || b->Kind() == bkSpacer) {
    update();
    return;
  }
  QMenu* menu = b->DropDownMenu();
  bool handled = false;
  // A popup hook that sets handled comes first, then a drop-down menu. Only buttons with neither
  // reach the click handlers.
  if (b->OnDropDownMenuPopup) {
    b->OnDropDownMenuPopup(b, menu, handled);
    if (handled) {
      update();
      return;
    }
  }
  if (menu != nullptr) {
    PopupMenu(i, menu);
    update();
    return;
  }
  // Only buttons in a nonzero group toggle down after a click.
  bool allowDown = b->GroupId() != 0;
  const int id = b->Id();
  // Handlers may change the bar; the button is looked up again afterwards.
  QPointer<TYBSimpleButtonBar> self(this);
  if (OnClick) OnClick(this, id, i, allowDown);
  // The QPointer shows whether a handler destroyed the bar. Slot i must also still hold the same
  // button, or the rest is skipped.
  if (self == nullptr || i >= FButtons->Count() || FButtons->Items(i) != b) return;
  if (b->OnClick) b->OnClick(b);
  if (self == nullptr || i >= FButtons->Count() || FButtons->Items(i) != b) return;
  // SetDown applies the group rule, so a down button in a positive group that has another member
  // stays down.
  if (allowDown) b->SetDown(!b->Down());
  update();
}

void TYBSimpleButtonBar::LongPress() {
  // Runs after the delay with the last known cursor position, and rechecks that the press is still
  // held over an enabled button inside the bar.
  if (!FMouseDown) return;
  const int i = ButtonAtX(FCursorPos.x());
  if (i < 0 || FCursorPos.y() < 0 || FCursorPos.y() > height()) return;
  TYBSimpleButton* b = FButtons->Items(i);
  if (!b->Enabled()) return;
  QToolTip::hideText();
  QMenu* menu = b->DropDownMenu();
  bool handled = false;
  if (b->OnDelayedDropDownMenuPopup) b->OnDelayedDropDownMenuPopup(b, menu, handled);
  // A handled popup or a shown menu clears FMouseDown, so the later release does nothing.
  // Otherwise the release still clicks.
  if (handled) {
    FMouseDown = false;
  } else if (menu != nullptr) {
    FMouseDown = false;
    PopupMenu(i, menu);
  }
  update();
}

bool TYBSimpleButtonBar::event(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QWidget::event(event);
  const auto* help = static_cast<QHelpEvent*>(event);
  const int i = ButtonAtX(help->pos().x());
  if (i < 0) {
    QToolTip::hideText();
    event->ignore();
    return true;
  }
  TYBSimpleButton* b = FButtons->Items(i);
  const QRect r = ButtonRect(i);
  // The area spans the bar's full height, so the tip stays while the cursor moves up or down
  // within the button's column.
  const QRect area(r.left(), 0, r.width(), height());
  // OnGetHint, when set, supplies the text for any button, disabled ones included, starting from
  // the widget's own tool tip. Without it, enabled buttons show their caption and disabled ones
  // fall back to the default handling.
  if (OnGetHint) {
    QString text = toolTip();
    OnGetHint(this, b->Id(), i, text);
    QToolTip::showText(help->globalPos(), text, this, area, kHintTimeoutMs);
    return true;
  }
  if (b->Enabled()) {
    QToolTip::showText(help->globalPos(), b->Caption(), this, area, kHintTimeoutMs);
    return true;
  }
  return QWidget::event(event);
}

void TYBSimpleButtonBar::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  update();
}

void TYBSimpleButtonBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) update();
}

void TYBSimpleButtonBar::paintEvent(QPaintEvent*) {
  if (FButtons == nullptr) return;
  // The off-screen image is recreated only when the size changes. It is refilled with the bar
  // colour on every paint, before the hook and the buttons draw into it.
  if (FBmp.size() != size()) FBmp = NewBitmap96(size());
  FBmp.fill(Opaque(FColor));
  {
    QPainter canvas(&FBmp);
    if (OnAfterPaintBackground) OnAfterPaintBackground(this, canvas, rect());
    PaintButtons(canvas);
  }
  // The canvas painter's scope has closed, so the image is complete before it is copied to the
  // widget.
  QPainter painter(this);
  painter.drawImage(0, 0, FBmp);
}

void TYBSimpleButtonBar::PaintButtons(QPainter& ACanvas) {
  for (int i = 0; i < FButtons->Count(); ++i) {
    TYBSimpleButton* b = FButtons->Items(i);
    if (!Counted(b)) continue;
    // save and restore keep each button's pen, font and render hints from reaching the next.
    ACanvas.save();
    PaintButton(ACanvas, b, i);
    ACanvas.restore();
  }
}

void TYBSimpleButtonBar::PaintButton(QPainter& ACanvas, TYBSimpleButton* AButton, int AIndex) {
  ACanvas.setRenderHint(QPainter::Antialiasing);
  ACanvas.setRenderHint(QPainter::TextAntialiasing);
  QFont f(font().family());
  f.setPointSizeF(font().pointSizeF());
  ACanvas.setFont(f);

  QRect R = ButtonRect(AIndex);
  QRectF F(R);
  const bool down = AButton->Down();
  const bool spacer = AButton->Kind() == bkSpacer;
  const int progress = AButton->AnimationProgress();
  const bool hover = AIndex == FHoverIndex;
  const TColor fontColor = QColorToColor(palette().color(QPalette::WindowText));
  TColor textColor = fontColor;

  // A down button in tab style reaches 2 pixels below the bar's bottom edge. With height 41 and
  // top padding 4, it is 39 tall.
  if (FDownDisplay == ddTab && down) {
    const int h = height() + 2 - FPadding->Top;
    F.setHeight(h);
    R.setHeight(h);
  }
  // A hovered button under a held mouse, but not yet down, has its content shifted 2 pixels right
  // and down.
  const int s = (!down && hover && FMouseDown) ? 2 : 0;

  TColor background = FButtonColor;
  const bool fadeBackground = FAnimationElements.count(aeBackground) > 0;
  // A down button uses FDownColor, unless the down display is ddNone. A hovered button, or one
  // with a background fade still running, blends from the button colour toward the hover colour by
  // progress * 10 percent, so progress 4 gives 40 percent. Down and hovered buttons get black or
  // white text by contrast; the others use the palette text or the disabled gray.
  if (down) {
    background = FDownDisplay == ddNone ? FButtonColor : FDownColor;
    textColor = ContrastColor(background);
  } else if (hover || (fadeBackground && progress > 0)) {
    background = fadeBackground ? BlendColor(FButtonColor, FButtonColorHover, progress * 10)
                                : FButtonColorHover;
    textColor = ContrastColor(background);
  } else {
    textColor = AButton->Enabled() ? fontColor : kDisabledText;
  }

  // Background.
  FBmpButtonHelper = NewBitmap96(R.size());
  FBmpButtonHelper.fill(Opaque(spacer ? FColor : FButtonColor));
  bool handled = false;
  if (OnButtonPaintBackground) {
    {
      QPainter helper(&FBmpButtonHelper);
      OnButtonPaintBackground(this, AButton, helper, QRect(0, 0, R.width(), R.height()), handled);
    }
    ACanvas.drawImage(F.topLeft(), FBmpButtonHelper);
  }
  if (!handled) {
    if (spacer) {
      ACanvas.setPen(QPen(Opaque(FBorderColor), 1));
      const qreal x = F.x() + F.width() / 2 - 0.5;
      // A spacer is a 1-pixel vertical line in the border colour at its centre; the half-pixel
      // offsets place it on pixel centres.
      ACanvas.drawLine(QPointF(x, F.y()), QPointF(x, F.y() + F.height() - 0.5));
    } else {
      ACanvas.fillRect(QRectF(F.x(), F.y(), F.width() - 0.5, F.height() - 0.5), Opaque(background));
    }
  }

  // Border.
  if (FBorderWidth > 0 && AButton->BorderStyle() == bsSingle && !spacer) {
    const bool fadeBorder = FAnimationElements.count(aeBorder) > 0;
    TColor border = FBorderColor;
    if (down)
      border = FBorderColorDown;
    else if (hover || (fadeBorder && progress > 0))
      border = fadeBorder ? BlendColor(FBorderColor, FBorderColorHover, progress * 10)
                          : FBorderColorHover;
    // Antialiasing is off for the border so its edges stay on whole pixels, and it is turned back
    // on afterwards.
    ACanvas.setRenderHint(QPainter::Antialiasing, false);
    ACanvas.setPen(QPen(Opaque(border), FBorderWidth));
    ACanvas.setBrush(Qt::NoBrush);
    ACanvas.drawRect(QRectF(F.x(), F.y(), F.width() - 0.5, F.height() - 0.5));
    ACanvas.setRenderHint(QPainter::Antialiasing, true);
  }

  // Caption and image.
  if (!spacer) {
    const QRectF T = F.translated(s, s);
    TColor presetText = fontColor;
    // OnGetTextColor starts from the palette text colour, not the contrast colour chosen above,
    // and its answer replaces that choice.
    if (OnGetTextColor) {
      OnGetTextColor(this, AButton, presetText);
      textColor = presetText;
    }
    const TImageList* images = FImageList;
    QRectF textRect(T.x(), T.y() + 1, T.width(), T.height());
    bool showText = true;
    // The image is drawn only with a list, a valid index and a layout other than blGlyphHidden;
    // otherwise the caption keeps the whole rectangle.
    if (AButton->Layout() != blGlyphHidden && images != nullptr && AButton->ImageIndex() >= 0 &&
        AButton->ImageIndex() < images->Count()) {
      const qreal iw = images->Width();
      const qreal ih = images->Height();
      QPointF at;
      switch (AButton->Layout()) {
        case blGlyphTop:
          at = QPointF(T.x() + (T.width() - iw) / 2, T.y() + 4);
          textRect = QRectF(T.x(), T.y() + ih + 4, T.width(), T.height() - ih - 4);
          break;
        case blGlyphRight:
          at = QPointF(T.x() + T.width() - iw - 4, T.y() + (T.height() - ih) / 2);
          textRect = QRectF(T.x(), T.y() + 1, T.width() - iw - 4, T.height());
          break;
        case blGlyphBottom:
          at = QPointF(T.x() + (T.width() - iw) / 2, T.y() + T.height() - ih - 4);
          textRect = QRectF(T.x(), T.y() + 5, T.width(), T.height() - ih - 4);
          break;
        case blGlyphOnly:
          at = QPointF(T.x() + (T.width() - iw) / 2, T.y() + (T.height() - ih) / 2);
          showText = false;
          break;
        default:
          // The default branch puts the image 4 pixels in from the left and the text in the rest.
          // A 16-wide image on an 80-wide button leaves text 60 wide, starting 20 in.
          at = QPointF(T.x() + 4, T.y() + (T.height() - ih) / 2);
          textRect = QRectF(T.x() + iw + 4, T.y() + 1, T.width() - iw - 4, T.height());
          break;
      }
      const qreal old = ACanvas.opacity();
      // Disabled images are drawn at half the current opacity, as TImageList::Draw does.
      if (!AButton->Enabled()) ACanvas.setOpacity(old * 0.5);
      ACanvas.drawImage(at, images->Image(AButton->ImageIndex()));
      ACanvas.setOpacity(old);
    }
    if (showText && !AButton->Caption().isEmpty()) {
      ACanvas.setPen(Opaque(textColor));
      // TextDontClip lets a caption longer than its box spill past it instead of being cut.
      ACanvas.drawText(textRect, Qt::AlignCenter | Qt::TextDontClip | Qt::TextSingleLine,
                       AButton->Caption());
    }
  }

  // Marquee.
  if (AButton->Marquee()) {
    int start = 0;
    int length = 0;
    AButton->MarqueeStep(start, length);
    // A segment clipped to zero or negative length is not drawn. OnGetMarqueeColor may change both
    // the colour and the opacity, which starts at 127 of 255.
    if (length > 0) {
      TColor colour = FMarqueeColor;
      std::uint8_t opacity = kMarqueeOpacity;
      if (OnGetMarqueeColor) OnGetMarqueeColor(this, AButton, colour, opacity);
      QColor q = Opaque(colour);
      q.setAlpha(opacity);
      const qreal top = F.height() * 0.85;
      ACanvas.fillRect(QRectF(F.x() + start, top, length, F.height() + 2 - top), q);
    }
  }

  // After-paint hook on a copy of the painted button.
  R.moveTopLeft(QPoint(RoundEven(F.x()), RoundEven(F.y())));
  // area is R clipped to the off-screen image, e.g. for a tab-style button taller than the bar;
  // the rest of the copy stays transparent.
  const QRect area = R.intersected(FBmp.rect());
  // copyArea copies the finished button from the canvas image into the helper, so a hook draws
  // over the real result. copyBack writes it back with Source composition, which replaces pixels
  // instead of blending them.
  auto copyArea = [&] {
    FBmpButtonHelper = NewBitmap96(R.size());
    FBmpButtonHelper.fill(Qt::transparent);
    QPainter copy(&FBmpButtonHelper);
    copy.drawImage(area.topLeft() - R.topLeft(), FBmp.copy(area));
  };
  auto copyBack = [&] {
    ACanvas.save();
    ACanvas.setCompositionMode(QPainter::CompositionMode_Source);
    ACanvas.drawImage(R.topLeft(), FBmpButtonHelper);
    ACanvas.restore();
  };
  if (OnButtonAfterPaint) {
    copyArea();
    bool apply = false;
    {
      QPainter helper(&FBmpButtonHelper);
      OnButtonAfterPaint(this, AButton, helper, QRect(0, 0, R.width(), R.height()), apply);
    }
    // The hook's drawing is applied only when it sets apply.
    if (apply) copyBack();
  }

  // Drop-down symbol.
  const TYBShowDropDownSymbol symbol = AButton->ShowDropDownSymbol();
  // The symbol shows with sdAlways, or with sdAutomatic only when a drop-down menu is set.
  if ((AButton->DropDownMenu() != nullptr && symbol == sdAutomatic) || symbol == sdAlways) {
    copyArea();
    const QColor pen = Opaque(AButton->Enabled() ? clBlack : kDisabledText);
    bool symbolHandled = false;
    // The custom hook is offered only for sdAlways, or for sdAutomatic with an image list set.
    // Otherwise, or when the hook does not handle it, a small default triangle is drawn.
    if (OnButtonPaintDropDownSymbol &&
        (symbol == sdAlways || (symbol == sdAutomatic && FImageList != nullptr))) {
      QPainter helper(&FBmpButtonHelper);
      helper.setPen(pen);
      OnButtonPaintDropDownSymbol(this, AButton, helper, QRect(0, 0, R.width(), R.height()),
                                  symbolHandled);
    }
    if (!symbolHandled) {
      QPainter helper(&FBmpButtonHelper);
      helper.setRenderHint(QPainter::Antialiasing);
      helper.setPen(Qt::NoPen);
      helper.setBrush(pen);
      // The default arrow is an 8-wide, 4-high triangle centred 12 pixels left of the button's
      // right edge and shifted by the pressed offset s. A 90 by 33 button centres it at (78, 16).
      const QPointF c(R.width() + s - 12, R.height() / 2 + s);
      const QPointF arrow[3] = {c + QPointF(-4, -2), c + QPointF(4, -2), c + QPointF(0, 2)};
      helper.drawPolygon(arrow, 3);
    }
    // copyBack runs whether or not a hook drew, so the copy with its symbol replaces the button's
    // pixels in R.
    copyBack();
  }
}
