#pragma once

// The configuration program's flat push button: a rounded rectangle in one colour with a
// centred caption, a hover colour, a 2-pixel pressed shift and keyboard operation. Enter and
// Space click on key down (and again on each automatic repeat), not on release.

#include <functional>

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "configurator/controls/VOS.Colors.h"
#include "configurator/controls/VOS.ImageList.h"

class TVOSButton;

class TVOSColorOptions {
 public:
  explicit TVOSColorOptions(TVOSButton* AOwner) : FOwner(AOwner) {}

  // Writing only stores the value: it shows at the next repaint.
  TColor HotColor() const { return FHotColor; }
  void SetHotColor(TColor Value) { FHotColor = Value; }
  TColor HotFontColor() const { return FHotFontColor; }
  void SetHotFontColor(TColor Value) { FHotFontColor = Value; }
  // White text under the pointer, on a blue dark enough for it (4.5:1): the highlight's blue
  // gives white text only 3.7:1.
  void UseWhiteHotText() {
    FHotColor = kHotFillForWhiteText;
    FHotFontColor = clWhite;
  }
  static constexpr TColor kHotFillForWhiteText = 0xB07A2A;  // #2A7AB0

  void Assign(const TVOSColorOptions& Source);
  TVOSButton* Owner() const { return FOwner; }

 private:
  TVOSButton* FOwner;
  TColor FHotColor = clHighlight;
  TColor FHotFontColor = clWindowText;
};

class TVOSButton : public QWidget {
  Q_OBJECT

 public:
  explicit TVOSButton(QWidget* AOwner = nullptr);
  ~TVOSButton() override;

  QString Caption() const { return FCaption; }
  void SetCaption(const QString& Value);
  TColor Color() const { return FColor; }
  void SetColor(TColor Value);
  TVOSColorOptions& ColorOptions() { return FColorOptions; }
  // Not owned: the button forgets the list when it is destroyed.
  TImageList* Images() const { return FImages; }
  void SetImages(TImageList* Value);
  int ImageIndex() const { return FImageIndex; }
  void SetImageIndex(int Value);
  void SetColorOptions(const TVOSColorOptions& Value) { FColorOptions.Assign(Value); }

  void BeginUpdate() { ++FInUpdate; }
  void EndUpdate();
  int UpdateDepth() const { return FInUpdate; }

  // The callback first, then OnClick; nothing while disabled.
  virtual void Click();

  bool MouseOver() const { return FMouseOver; }
  bool MouseDown() const { return FMouseDown; }
  bool ButtonDown() const { return FButtonDown; }

  // Set in code by the screens that create their buttons.
  std::function<void()> OnClickCallback;
  std::function<void()> OnClick;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void Render();
  void Repaint();
  QColor BackgroundBehind() const;

  bool FMouseOver = false;
  bool FMouseDown = false;
  bool FButtonDown = false;
  QImage FBmp;
  int FInUpdate = 0;
  QPointer<TImageList> FImages;
  int FImageIndex = -1;
  TColor FColor = 0x4C565C;
  QString FCaption;
  TVOSColorOptions FColorOptions{this};
};
