/*
 * Keeps images in insertion order at one fixed width and height. The index that Add returns names
 * the same picture for Image and Draw until Clear. Each change emits Changed so holders can
 * repaint.
 */
#include "configurator/controls/VOS.ImageList.h"

TImageList::TImageList(int AWidth, int AHeight, QObject* AParent)
    : QObject(AParent), FWidth(AWidth), FHeight(AHeight) {}

int TImageList::Add(const QImage& AImage) {
  QImage img = AImage.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (img.width() != FWidth || img.height() != FHeight)
    img = img.scaled(FWidth, FHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  FImages.push_back(img);
  emit Changed();
  return Count() - 1;
}

void TImageList::Clear() {
  FImages.clear();
  emit Changed();
}

QImage TImageList::Image(int AIndex) const {
  if (AIndex < 0 || AIndex >= Count()) return {};
  return FImages[static_cast<size_t>(AIndex)];
}

void TImageList::Draw(QPainter& APainter, int X, int Y, int AIndex, bool AEnabled) const {
  if (AIndex < 0 || AIndex >= Count()) return;
  const qreal old = APainter.opacity();
  // Multiplying keeps any opacity the painter already had, e.g. 0.8 becomes 0.4, and the old value
  // is put back after drawing.
  if (!AEnabled) APainter.setOpacity(old * 0.5);
  APainter.drawImage(X, Y, FImages[static_cast<size_t>(AIndex)]);
  APainter.setOpacity(old);
}
