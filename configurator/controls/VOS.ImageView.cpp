/*
 * Shows one decoded picture in the fixed 236 by 118 widget, over an 8-pixel chessboard.
 * LoadFromBytes sniffs the format from the bytes themselves, then either stores the picture and
 * its format or clears the view. Both paths repaint. ImageChanged is emitted on a successful load,
 * or when Clear actually removes a picture. ImageRect computes the centred, aspect-kept area that
 * paintEvent draws into.
 */
#include "configurator/controls/VOS.ImageView.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>
#include <QWheelEvent>

namespace {

// A picture larger than this is refused rather than decoded.
constexpr int kMaxSide = 16384;

}  // namespace

TVOSImageView::TVOSImageView(QWidget* AOwner) : QWidget(AOwner) {
  setFixedSize(kWidth, kHeight);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

bool TVOSImageView::LoadFromBytes(const QByteArray& ABytes) {
  QBuffer buffer;
  buffer.setData(ABytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setDecideFormatFromContent(true);
  const QSize size = reader.size();
  const QByteArray format = reader.format();
  QImage image;
  // The size from the header is checked before decoding, so an oversized picture is never decoded.
  // When the reader cannot tell the size up front, decoding is still attempted.
  const bool sane = !size.isValid() || (size.width() <= kMaxSide && size.height() <= kMaxSide);
  if (sane) image = reader.read();
  if (image.isNull()) {
    Clear();
    return false;
  }
  FImage = image;
  FFormat = format;
  update();
  emit ImageChanged();
  return true;
}

void TVOSImageView::Clear() {
  const bool had = HasImage();
  FImage = QImage();
  FFormat.clear();
  update();
  if (had) emit ImageChanged();
}

QRect TVOSImageView::ImageRect() const {
  if (FImage.isNull()) return {};
  // For example, a 472 by 118 picture fits as 236 by 59 and sits at (0, 29), since (118 - 59) / 2
  // truncates to 29.
  const QSize fitted = FImage.size().scaled(size(), Qt::KeepAspectRatio);
  return QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

void TVOSImageView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  for (int y = 0; y < height(); y += kSquare)
    for (int x = 0; x < width(); x += kSquare) {
      const bool light = ((x / kSquare) + (y / kSquare)) % 2 == 0;
      p.fillRect(x, y, kSquare, kSquare,
                 light ? QColor(0xFF, 0xFF, 0xFF) : QColor(0xCC, 0xCC, 0xCC));
    }
  if (FImage.isNull()) return;
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(ImageRect(), FImage);
}

void TVOSImageView::wheelEvent(QWheelEvent* event) {
  // Nothing scrolls or zooms here; the wheel belongs to the page around the view.
  event->ignore();
}
