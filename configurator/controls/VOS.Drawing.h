#pragma once

// The controls draw at 96 dots per inch in DejaVu Sans (in place of Segoe UI), set explicitly so
// that pictures come out the same on every machine.

#include <QFont>
#include <QImage>
#include <QSize>
#include <QString>

inline constexpr int kDotsPerMeter96 = 3780;

inline QFont ProgramFont(int APointSize = 9, bool ABold = false) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSize(APointSize);
  font.setBold(ABold);
  return font;
}

// An uninitialised bitmap of at least 1 by 1 pixels at 96 dots per inch.
inline QImage NewBitmap96(const QSize& ASize) {
  QImage img(ASize.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
  img.setDotsPerMeterX(kDotsPerMeter96);
  img.setDotsPerMeterY(kDotsPerMeter96);
  return img;
}
