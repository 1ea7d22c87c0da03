#pragma once

// A horizontal bar of flat buttons laid out from the left and from the right: hover colours that
// fade, a pressed state, buttons that stay down in radio groups (shown as a button or a tab),
// images from an image list, a sweeping marquee, drop-down menus on release or on a long press,
// hints and paint hooks for every stage.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <QBasicTimer>
#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPainter>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

#include "configurator/controls/VOS.Colors.h"
#include "configurator/controls/VOS.ImageList.h"
#include "lib/hxDelayedProcThread.h"

class QAction;
class TYBSimpleButton;
class TYBSimpleButtonBar;
class TYBSimpleButtonCollection;

enum TYBDownDisplay { ddNone, ddButton, ddTab };
enum TYBAnimationFadeoutSpeed { fosStandard, fosFast, fosFastest };
enum TYBAnimationElement { aeBackground, aeBorder };
using TYBAnimationElements = std::set<TYBAnimationElement>;
enum TYBButtonKind { bkStandard, bkPassive, bkSpacer };
enum TYBButtonLayout {
  blGlyphLeft,
  blGlyphTop,
  blGlyphRight,
  blGlyphBottom,
  blGlyphOnly,
  blGlyphHidden
};
enum TYBButtonOrientation { boLeft, boRight };
enum TYBShowDropDownSymbol { sdAutomatic, sdAlways, sdNever };
struct TPaddingInfo {
  std::int32_t Bottom = 0;
  std::int32_t Left = 0;
  std::int32_t Right = 0;
  std::int32_t Top = 0;

  void Init() { SetBounds(3); }
  void SetBounds(std::int32_t AValue) { SetBounds(AValue, AValue, AValue, AValue); }
  void SetBounds(std::int32_t ATopBottom, std::int32_t ARightLeft) {
    SetBounds(ARightLeft, ATopBottom, ARightLeft, ATopBottom);
  }
  void SetBounds(std::int32_t ATop, std::int32_t ARightLeft, std::int32_t ABottom) {
    SetBounds(ARightLeft, ATop, ARightLeft, ABottom);
  }
  void SetBounds(std::int32_t ALeft, std::int32_t ATop, std::int32_t ARight, std::int32_t ABottom) {
    Left = ALeft;
    Top = ATop;
    Right = ARight;
    Bottom = ABottom;
  }
};

// A menu handler may replace the menu or take over (AHandled).
using TYBDropDownMenuPopupEvent =
    std::function<void(TYBSimpleButton* Sender, QMenu*& APopupMenu, bool& AHandled)>;

// Keeps a button's caption, enabled state, visibility and click in step with a QAction: a
// property follows the action while the button's value still equals the action's.
class TYBSimpleButtonActionLink : public QObject {
  Q_OBJECT

 public:
  TYBSimpleButtonActionLink(TYBSimpleButton* AClient, QAction* AAction);
  QAction* Action() const { return FAction; }
  // Takes the action's values; with ACheckDefaults only where the button still has its own
  // defaults.
  void ActionChange(bool ACheckDefaults);
  // Runs the linked properties' update from the action as it is now.
  void Update();
  bool IsOnExecuteLinked() const { return FExecuteLinked; }
  void SetExecuteLinked(bool Value) { FExecuteLinked = Value; }

 private:
  void Remember();
  void Changed();

  TYBSimpleButton* FClient;
  QPointer<QAction> FAction;
  QString FCaption;
  bool FEnabled = true;
  bool FVisible = true;
  bool FExecuteLinked = false;
};

class TYBSimpleButton {
 public:
  explicit TYBSimpleButton(TYBSimpleButtonCollection* ACollection);
  ~TYBSimpleButton();
  TYBSimpleButton(const TYBSimpleButton&) = delete;
  TYBSimpleButton& operator=(const TYBSimpleButton&) = delete;

  TYBSimpleButtonCollection* Collection() const { return FCollection; }
  TYBSimpleButtonBar* Bar() const;

  QAction* Action() const;
  // The action's caption, enabled state, visibility and trigger replace the button's.
  void SetAction(QAction* Value);
  bool AutoWidth() const { return FAutoWidth; }
  void SetAutoWidth(bool Value);
  TBorderStyle BorderStyle() const { return FBorderStyle; }
  void SetBorderStyle(TBorderStyle Value);
  QString Caption() const { return FCaption; }
  void SetCaption(const QString& Value);
  bool Down() const { return FDown; }
  // True releases the other buttons of the group; false is refused while the group (above 0)
  // has another member.
  void SetDown(bool Value);
  QMenu* DropDownMenu() const { return FDropDownMenu; }
  void SetDropDownMenu(QMenu* Value);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value);
  int GroupId() const { return FGroupId; }
  void SetGroupId(int Value);
  int Id() const { return FId; }
  void SetId(int Value);
  int ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int Value);
  int Index() const;
  void SetIndex(int Value);
  TYBButtonKind Kind() const { return FKind; }
  void SetKind(TYBButtonKind Value);
  TYBButtonLayout Layout() const { return FLayout; }
  void SetLayout(TYBButtonLayout Value);
  bool Marquee() const { return FMarquee; }
  void SetMarquee(bool Value);
  TYBButtonOrientation Orientation() const { return FOrientation; }
  void SetOrientation(TYBButtonOrientation Value);
  TYBShowDropDownSymbol ShowDropDownSymbol() const { return FShowDropDownSymbol; }
  void SetShowDropDownSymbol(TYBShowDropDownSymbol Value);
  bool Visible() const { return FVisible; }
  void SetVisible(bool Value);
  // At least 24, except for spacers.
  int Width() const;
  // Ignored while AutoWidth is set.
  void SetWidth(int Value);
  int AnimationProgress() const { return FAnimationProgress; }
  QString DisplayName() const;

  std::function<void(TYBSimpleButton* Sender)> OnClick;
  TYBDropDownMenuPopupEvent OnDelayedDropDownMenuPopup;
  TYBDropDownMenuPopupEvent OnDropDownMenuPopup;

  // One fade step; answers the delta after it.
  int AnimationProgressStep();
  QRect BoundsRect() const;
  void Delete();
  bool IsMouseOverAndDown() const;
  void SetAnimationDelta(int ADelta) { FAnimationDelta = ADelta; }
  int AnimationDelta() const { return FAnimationDelta; }
  void InitiateAction();
  // Takes over Down only.
  void Assign(const TYBSimpleButton& Source);

  // One step of the marquee sweep; the visible part in button coordinates.
  void MarqueeStep(int& APartStart, int& APartLength);
  void UpdateAutoWidth();

 private:
  friend class TYBSimpleButtonActionLink;
  friend class TYBSimpleButtonBar;
  friend class TYBSimpleButtonCollection;
  void Changed();
  bool IsDefaultCaption() const;

  TYBSimpleButtonCollection* FCollection;
  std::unique_ptr<TYBSimpleButtonActionLink> FActionLink;
  bool FAutoWidth = true;
  TBorderStyle FBorderStyle = bsSingle;
  QString FCaption;
  bool FDown = false;
  QPointer<QMenu> FDropDownMenu;
  bool FEnabled = true;
  int FGroupId = 0;
  int FId = 0;
  int FImageIndex = -1;
  TYBButtonKind FKind = bkStandard;
  TYBButtonLayout FLayout = blGlyphLeft;
  bool FMarquee = false;
  TYBButtonOrientation FOrientation = boLeft;
  TYBShowDropDownSymbol FShowDropDownSymbol = sdAutomatic;
  bool FVisible = true;
  int FWidth = 32;
  int FAnimationProgress = 0;
  int FAnimationDelta = 0;
  int FMarqueeStart = 0;
  int FMarqueeEnd = 0;
  int FMarqueeStep = 0;
};

class TYBSimpleButtonCollection {
 public:
  explicit TYBSimpleButtonCollection(TYBSimpleButtonBar* AOwner) : FOwner(AOwner) {}
  TYBSimpleButtonBar* Owner() const { return FOwner; }

  TYBSimpleButton* Add();
  int Count() const { return static_cast<int>(FItems.size()); }
  TYBSimpleButton* Items(int AIndex) const { return FItems.at(static_cast<size_t>(AIndex)).get(); }
  int IndexOf(const TYBSimpleButton* AItem) const;
  void Move(int AFrom, int ATo);
  void Delete(int AIndex);
  void Clear();
  // As many buttons as the source, each taking over the source's Down.
  void Assign(const TYBSimpleButtonCollection& Source);
  // Any item change repaints the bar.
  void Changed();

 private:
  TYBSimpleButtonBar* FOwner;
  std::vector<std::unique_ptr<TYBSimpleButton>> FItems;
};

class TYBSimpleButtonBar : public QWidget {
  Q_OBJECT

 public:
  using TAfterPaintBackgroundEvent =
      std::function<void(TYBSimpleButtonBar* Sender, QPainter& ATargetCanvas, const QRect& ARect)>;
  using TClickEvent =
      std::function<void(TYBSimpleButtonBar* Sender, int AId, int AIndex, bool& AllowDown)>;
  using TGetHintEvent =
      std::function<void(TYBSimpleButtonBar* Sender, int AId, int AIndex, QString& HintText)>;
  using TGetMarqueeColorEvent =
      std::function<void(TYBSimpleButtonBar* Sender, TYBSimpleButton* AYBSimpleButton,
                         TColor& AMarqueeColor, std::uint8_t& AOpacity)>;
  using TGetTextColorEvent = std::function<void(
      TYBSimpleButtonBar* Sender, TYBSimpleButton* AYBSimpleButton, TColor& ATextColor)>;
  using TAfterPaintEvent =
      std::function<void(TYBSimpleButtonBar* Sender, TYBSimpleButton* AYBSimpleButton,
                         QPainter& ATargetCanvas, const QRect& ARect, bool& AApply)>;
  using TPaintEvent =
      std::function<void(TYBSimpleButtonBar* Sender, TYBSimpleButton* AYBSimpleButton,
                         QPainter& ATargetCanvas, const QRect& ARect, bool& AHandled)>;

  // How long a press must be held to open a button's menu.
  static constexpr int kLongPressMs = 500;
  static constexpr int kAnimationIntervalMs = 50;
  static constexpr int kHintTimeoutMs = 5000;

  explicit TYBSimpleButtonBar(QWidget* AOwner = nullptr);
  ~TYBSimpleButtonBar() override;

  TYBAnimationElements AnimationElements() const { return FAnimationElements; }
  void SetAnimationElements(const TYBAnimationElements& Value) { FAnimationElements = Value; }
  TYBAnimationFadeoutSpeed AnimationFadeoutSpeed() const { return FAnimationFadeoutSpeed; }
  void SetAnimationFadeoutSpeed(TYBAnimationFadeoutSpeed Value) { FAnimationFadeoutSpeed = Value; }
  TColor BorderColor() const { return FBorderColor; }
  void SetBorderColor(TColor Value) { FBorderColor = Value; }
  TColor BorderColorDown() const { return FBorderColorDown; }
  void SetBorderColorDown(TColor Value) { FBorderColorDown = Value; }
  TColor BorderColorHover() const { return FBorderColorHover; }
  void SetBorderColorHover(TColor Value) { FBorderColorHover = Value; }
  int BorderWidth() const { return FBorderWidth; }
  void SetBorderWidth(int Value);
  TColor ButtonColor() const { return FButtonColor; }
  void SetButtonColor(TColor Value);
  TColor ButtonColorHover() const { return FButtonColorHover; }
  void SetButtonColorHover(TColor Value);
  TYBSimpleButtonCollection& Buttons() { return *FButtons; }
  void SetButtons(const TYBSimpleButtonCollection& Value) { FButtons->Assign(Value); }
  TColor Color() const { return FColor; }
  void SetColor(TColor Value);
  TColor DownColor() const { return FDownColor; }
  void SetDownColor(TColor Value);
  TYBDownDisplay DownDisplay() const { return FDownDisplay; }
  void SetDownDisplay(TYBDownDisplay Value);
  TImageList* Images() const { return FImageList; }
  void SetImages(TImageList* Value);
  TColor MarqueeColor() const { return FMarqueeColor; }
  void SetMarqueeColor(TColor Value);
  // Stored and repainted; shapes nothing.
  float RoundedRadius() const { return FRoundedRadius; }
  void SetRoundedRadius(float Value);
  const TPaddingInfo* Padding() const { return FPadding.get(); }
  int PixelsPerInch() const { return FPixelsPerInch; }
  int HoverIndex() const { return FHoverIndex; }
  bool Pressed() const { return FMouseDown; }

  TAfterPaintBackgroundEvent OnAfterPaintBackground;
  TClickEvent OnClick;
  TGetHintEvent OnGetHint;
  TGetMarqueeColorEvent OnGetMarqueeColor;
  TGetTextColorEvent OnGetTextColor;
  TAfterPaintEvent OnButtonAfterPaint;
  TPaintEvent OnButtonPaintBackground;
  TPaintEvent OnButtonPaintDropDownSymbol;

  TYBSimpleButton* AddButton(const QString& ACaption, bool AAutoWidth, bool ADown);
  // The first visible button whose rectangle holds the point, else -1.
  int ButtonAtPos(const QPoint& APos) const;
  void DeleteButton(int AIndex);
  TYBSimpleButton* FindButton(int AId) const;
  // Throws std::out_of_range "Invalid index: n" for an index outside the collection.
  QRect ButtonRect(int AIndex) const;
  // The caption's width in the bar's font, as the automatic width measures it.
  int CaptionWidth(const QString& ACaption) const;

  // One tick of the fade and marquee timer; false when it stopped for want of work.
  bool AnimationTick();
  bool AnimationTimerActive() const { return FTimer.isActive(); }

  // The contrast text colour of a background: black on light, white on dark.
  static TColor ContrastColor(TColor ABackground);
  // Each channel at APercent of the way from A to B, ties to even.
  static TColor BlendColor(TColor A, TColor B, int APercent);

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  friend class TYBSimpleButton;
  friend class TYBSimpleButtonCollection;
  int ButtonAtX(int X) const;
  bool Counted(const TYBSimpleButton* AButton) const { return AButton->Visible(); }
  void PaintButtons(QPainter& ACanvas);
  void PaintButton(QPainter& ACanvas, TYBSimpleButton* AButton, int AIndex);
  void PopupMenu(int AIndex, QMenu* AMenu);
  void LongPress();
  void StartTimer();
  void FadeOutAll();

  QImage FBmp;
  QImage FBmpButtonHelper;
  std::unique_ptr<TYBSimpleButtonCollection> FButtons;
  std::unique_ptr<ThxDelayedProcThread> FDelayedProc;
  TColor FButtonColor = clBtnFace;
  TColor FButtonColorHover = 0xFBF1E5;
  TColor FDownColor = 0x506050;
  TYBDownDisplay FDownDisplay = ddButton;
  int FHoverIndex = -1;
  bool FMouseDown = false;
  std::unique_ptr<TPaddingInfo> FPadding;
  int FPixelsPerInch = 96;
  float FRoundedRadius = 0;
  TYBAnimationFadeoutSpeed FAnimationFadeoutSpeed = fosStandard;
  TYBAnimationElements FAnimationElements{aeBackground};
  QPointer<TImageList> FImageList;
  TColor FBorderColor = 0x000000;
  TColor FBorderColorHover = 0x203020;
  TColor FBorderColorDown = 0x000000;
  int FBorderWidth = 2;
  TColor FMarqueeColor = 0xFFFFFF;
  TColor FColor = clWindow;
  QBasicTimer FTimer;
  QPoint FCursorPos{-1, -1};
};
