/*
 * Implements the switch's state, layout and painting. From left to right it lays out the off
 * caption, a gap, the 36 by 18 track, a gap and the on caption, and resizes itself to that hint
 * whenever a caption or the font changes. SetChecked is the one place the state changes and the
 * only emitter of Toggled; mouse and keyboard input both go through it. Colour setters only
 * repaint, since they do not affect geometry.
 */
#include "configurator/controls/VOS.ToggleSwitch.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "configurator/controls/VOS.Drawing.h"

TVOSToggleSwitch::TVOSToggleSwitch(QWidget* AOwner) : TVOSToggleSwitch({}, {}, AOwner) {}

TVOSToggleSwitch::TVOSToggleSwitch(const QString& AOffCaption, const QString& AOnCaption,
                                   QWidget* AOwner)
    : QWidget(AOwner), FOffCaption(AOffCaption), FOnCaption(AOnCaption) {
  setFont(ProgramFont());
  setFocusPolicy(Qt::StrongFocus);
  Relayout();
}

void TVOSToggleSwitch::SetChecked(bool Value) {
  if (FChecked == Value) return;
  FChecked = Value;
  update();
  emit Toggled(FChecked);
}

void TVOSToggleSwitch::SetOffCaption(const QString& Value) {
  FOffCaption = Value;
  Relayout();
}

void TVOSToggleSwitch::SetOnCaption(const QString& Value) {
  FOnCaption = Value;
  Relayout();
}

void TVOSToggleSwitch::SetOnColor(TColor Value) {
  FOnColor = Value;
  update();
}

void TVOSToggleSwitch::SetOffColor(TColor Value) {
  FOffColor = Value;
  update();
}

int TVOSToggleSwitch::CaptionWidth(const QString& ACaption) const {
  // An empty caption takes no space, not even the gap, so the track then sits at the left edge. A
  // caption 40 pixels wide reserves 48.
  return ACaption.isEmpty() ? 0 : QFontMetrics(font()).horizontalAdvance(ACaption) + kGap;
}

QSize TVOSToggleSwitch::sizeHint() const {
  // The height is the larger of the track and the text line, each with 2 pixels above and below.
  const int h = std::max(kTrackHeight + 4, QFontMetrics(font()).height() + 4);
  return QSize(CaptionWidth(FOffCaption) + kTrackWidth + CaptionWidth(FOnCaption), h);
}

void TVOSToggleSwitch::Relayout() {
  // It resizes itself as well as telling any layout, so the switch takes its size even when it is
  // not in a layout.
  resize(sizeHint());
  updateGeometry();
  update();
}

QRect TVOSToggleSwitch::TrackRect() const {
  return QRect(CaptionWidth(FOffCaption), (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight);
}

void TVOSToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRect track = TrackRect();
  const bool enabled = isEnabled();
  const QColor dark = palette().color(QPalette::WindowText);
  const QColor gray = palette().color(QPalette::Disabled, QPalette::WindowText);

  p.setFont(font());
  p.setPen(enabled && !FChecked ? dark : gray);
  // The off caption's box ends one gap before the track, mirroring CaptionWidth.
  p.drawText(QRect(0, 0, track.left() - kGap, height()), Qt::AlignLeft | Qt::AlignVCenter,
             FOffCaption);
  p.setPen(enabled && FChecked ? dark : gray);
  p.drawText(QRect(track.right() + 1 + kGap, 0, width(), height()),
             Qt::AlignLeft | Qt::AlignVCenter, FOnCaption);

  QColor fill = ColorToQColor(FChecked ? FOnColor : FOffColor);
  // Disabled keeps the state colour but lightens it to 140 percent.
  if (!enabled) fill = fill.lighter(140);
  const qreal radius = kTrackHeight / 2.0;
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(track), radius, radius);
  const int knob = kTrackHeight - 4;
  // The knob is 14 pixels with a 2-pixel inset. With the track at x 0, right() + 1 is 36, so a
  // checked knob spans 20 to 34 and an unchecked one 2 to 16.
  const int knobX = FChecked ? track.right() + 1 - 2 - knob : track.left() + 2;
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(knobX, track.top() + 2, knob, knob));
  if (hasFocus()) {
    p.setPen(QPen(dark, 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    // The dotted focus ring runs 1.5 pixels outside the track, with its radius grown to match.
    p.drawRoundedRect(QRectF(track).adjusted(-1.5, -1.5, 1.5, 1.5), radius + 1, radius + 1);
  }
}

void TVOSToggleSwitch::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // Only a left-button release inside the widget acts, so moving off the widget before releasing
  // cancels the click.
  if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint())) return;
  const int x = event->position().toPoint().x();
  const QRect track = TrackRect();
  // Left of the track means the off caption and right of it the on caption. With a 40-pixel off
  // caption the track spans 48 to 83, so a release at x 90 sets checked.
  if (x < track.left())
    SetChecked(false);
  else if (x > track.right())
    SetChecked(true);
  else
    SetChecked(!FChecked);
}

void TVOSToggleSwitch::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) {
    // Space flips the state and is consumed; every other key goes to the base class.
    SetChecked(!FChecked);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TVOSToggleSwitch::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A new font changes caption widths and the height, so the geometry is rebuilt. Enabled and
  // palette changes only alter colours.
  if (event->type() == QEvent::FontChange) Relayout();
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) update();
}
