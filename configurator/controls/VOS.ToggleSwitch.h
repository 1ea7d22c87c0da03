#pragma once

// A two-state switch between two labels: the "off" text on the left, a sliding knob, the "on"
// text on the right. A click on a label chooses that side, a click on the track or Space flips
// it; the label of the chosen side is drawn dark, the other grayed.

#include <QString>
#include <QWidget>

#include "configurator/controls/VOS.Colors.h"

class TVOSToggleSwitch : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kTrackWidth = 36;
  static constexpr int kTrackHeight = 18;
  static constexpr int kGap = 8;

  explicit TVOSToggleSwitch(QWidget* AOwner = nullptr);
  TVOSToggleSwitch(const QString& AOffCaption, const QString& AOnCaption,
                   QWidget* AOwner = nullptr);

  bool Checked() const { return FChecked; }
  // Emits Toggled only when the state changes.
  void SetChecked(bool Value);
  QString OffCaption() const { return FOffCaption; }
  void SetOffCaption(const QString& Value);
  QString OnCaption() const { return FOnCaption; }
  void SetOnCaption(const QString& Value);
  TColor OnColor() const { return FOnColor; }
  void SetOnColor(TColor Value);
  TColor OffColor() const { return FOffColor; }
  void SetOffColor(TColor Value);

  // The track in widget coordinates.
  QRect TrackRect() const;
  QSize sizeHint() const override;

 signals:
  void Toggled(bool AChecked);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  int CaptionWidth(const QString& ACaption) const;
  void Relayout();

  bool FChecked = false;
  QString FOffCaption;
  QString FOnCaption;
  TColor FOnColor = 0x3C9A2E;
  TColor FOffColor = 0xA0A0A0;
};
