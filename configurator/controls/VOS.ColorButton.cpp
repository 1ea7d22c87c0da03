/*
 * Shows a colour as a framed swatch and, on a left click released inside it or on Space or Enter,
 * asks IPrompts for a new colour. Choose compares colours after resolving them with ColorToRGB,
 * stores the plain RGB value and emits ColorChanged only when that value differs from the current
 * one.
 */
#include "configurator/controls/VOS.ColorButton.h"

#include <utility>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

TVOSColorButton::TVOSColorButton(std::shared_ptr<IPrompts> APrompts, QWidget* AOwner)
    : QWidget(AOwner), FPrompts(std::move(APrompts)) {
  resize(48, 24);
  // Strong focus lets the keys in keyPressEvent reach the button.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void TVOSColorButton::SetColor(TColor Value) {
  FColor = Value;
  update();
}

bool TVOSColorButton::Choose() {
  if (!isEnabled() || FPrompts == nullptr) return false;
  TColor chosen = FColor;
  // A cancelled dialog returns false and keeps the colour.
  if (!FPrompts->TryChooseColor(FDialogTitle, FColor, chosen)) return false;
  // System colour identifiers are resolved to plain RGB before comparing and storing.
  chosen = ColorToRGB(chosen);
  if (chosen == ColorToRGB(FColor)) return false;
  SetColor(chosen);
  emit ColorChanged(chosen);
  return true;
}

void TVOSColorButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect frame = rect().adjusted(0, 0, -1, -1);
  p.fillRect(rect(), palette().color(backgroundRole()));
  p.setPen(isEnabled() ? QColor(0x40, 0x40, 0x40) : QColor(0xA0, 0xA0, 0xA0));
  p.setBrush(Qt::NoBrush);
  p.drawRect(frame);
  QColor fill = ColorToQColor(FColor);
  // Forced opaque so that a colour resolving to transparent still shows as a solid swatch.
  fill.setAlpha(255);
  p.fillRect(rect().adjusted(3, 3, -3, -3), fill);
  if (hasFocus()) {
    p.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
    p.drawRect(rect().adjusted(1, 1, -2, -2));
  }
}

void TVOSColorButton::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // A release outside the button lets the user cancel by dragging off it.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) Choose();
}

void TVOSColorButton::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();
      Choose();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}
