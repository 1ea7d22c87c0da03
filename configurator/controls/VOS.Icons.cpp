/*
 * Draws every picture of the program in code with QPainter: icons on a 24- or 16-unit grid, a
 * scalable room-display logo, a frowning face and an About banner. Canvas makes a transparent,
 * antialiased 96 dpi image and hands its painter to a drawing function; Icon24 and Icon16 switch
 * on the image-list index, and the list builders add each index in order so that list position
 * matches index.
 */
#include "configurator/controls/VOS.Icons.h"

#include <functional>

#include <QFont>
#include <QPainter>
#include <QPainterPath>

#include "configurator/controls/VOS.Drawing.h"

namespace {

// One palette for every picture, so that they belong together.
const QColor kBlue(0x1E, 0x6F, 0xC8);
const QColor kGreen(0x2E, 0x9A, 0x3C);
const QColor kRed(0xC8, 0x32, 0x2D);
const QColor kOrange(0xE8, 0x8A, 0x1A);
const QColor kGray(0x70, 0x78, 0x80);
const QColor kDark(0x30, 0x36, 0x3C);
const QColor kYellow(0xF6, 0xC8, 0x3E);

// Each picture starts fully transparent, so anything left undrawn shows through.
QImage Canvas(int w, int h, const std::function<void(QPainter&)>& draw) {
  QImage img = NewBitmap96(QSize(w, h));
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  draw(p);
  return img;
}

QPen Stroke(const QColor& c, qreal w) {
  return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A disc with a white "i" made of a dot and a bar.
void Information(QPainter& p, qreal size, const QColor& disc) {
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(QRectF(1, 1, size - 2, size - 2));
  p.setBrush(Qt::white);
  // u scales the design from a 24-unit grid to the size given.
  const qreal u = size / 24;
  p.drawEllipse(QPointF(size / 2, 7 * u), 1.8 * u, 1.8 * u);
  p.drawRoundedRect(QRectF(size / 2 - 1.6 * u, 10 * u, 3.2 * u, 9 * u), u, u);
}

void Arrow(QPainter& p, bool right) {
  QPainterPath path;
  // The arrow is drawn pointing left: a shaft and a head opening to the right.
  path.moveTo(19, 12);
  path.lineTo(5, 12);
  path.moveTo(11, 6);
  path.lineTo(5, 12);
  path.lineTo(11, 18);
  // The transform maps x to 24 - x, mirroring the left arrow into a right arrow within the square.
  if (right) p.setTransform(QTransform(-1, 0, 0, 1, 24, 0));
  p.setPen(Stroke(kBlue, 3));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
  // Resetting keeps the mirror from affecting anything drawn afterwards on the same painter.
  p.resetTransform();
}

// Two chain links, joined or pulled apart.
void Link(QPainter& p, bool joined) {
  p.setBrush(Qt::NoBrush);
  p.setPen(Stroke(joined ? kGreen : kGray, 2.5));
  // Joined links overlap in the middle; apart they leave a gap marked above and below with red
  // strokes.
  if (joined) {
    p.drawRoundedRect(QRectF(2.5, 8, 11, 8), 4, 4);
    p.drawRoundedRect(QRectF(10.5, 8, 11, 8), 4, 4);
  } else {
    p.drawRoundedRect(QRectF(1.5, 8, 9, 8), 4, 4);
    p.drawRoundedRect(QRectF(13.5, 8, 9, 8), 4, 4);
    p.setPen(Stroke(kRed, 2));
    p.drawLine(QPointF(12, 3), QPointF(12, 6));
    p.drawLine(QPointF(12, 18), QPointF(12, 21));
  }
}

void Draw24(QPainter& p, int index) {
  switch (index) {
    case TVOSIcons::kInfo24:
      Information(p, 24, kBlue);
      break;
    case TVOSIcons::kInfoAlt24:
      Information(p, 24, kGray);
      break;
    case TVOSIcons::kBack24:
      Arrow(p, false);
      break;
    case TVOSIcons::kNext24:
      Arrow(p, true);
      break;
    case TVOSIcons::kAdd24:
      p.setPen(Stroke(kGreen, 3.5));
      p.drawLine(QPointF(12, 4), QPointF(12, 20));
      p.drawLine(QPointF(4, 12), QPointF(20, 12));
      break;
    case TVOSIcons::kNotMapped24:
      Link(p, false);
      break;
    case TVOSIcons::kMapped24:
      Link(p, true);
      break;
    case TVOSIcons::kDuplicate24:
      p.setPen(Stroke(kDark, 1.5));
      p.setBrush(Qt::white);
      p.drawRoundedRect(QRectF(3.5, 3.5, 12, 13), 2, 2);
      p.setBrush(QColor(0xDC, 0xE8, 0xF6));
      p.setPen(Stroke(kBlue, 1.5));
      p.drawRoundedRect(QRectF(8.5, 7.5, 12, 13), 2, 2);
      break;
    case TVOSIcons::kRemove24:
      p.setPen(Stroke(kRed, 3.5));
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    // Indices 1 to 3 have no case and stay transparent.
    default:
      break;
  }
}

void Draw16(QPainter& p, int index) {
  switch (index) {
    case TVOSIcons::kUnchanged16:
      p.setPen(Stroke(kGreen, 2.5));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4)}));
      break;
    case TVOSIcons::kNotMapped16:
      p.setPen(Qt::NoPen);
      p.setBrush(kGray);
      p.drawEllipse(QRectF(3, 3, 10, 10));
      p.setBrush(Qt::white);
      p.drawEllipse(QRectF(6, 6, 4, 4));
      break;
    case TVOSIcons::kModified16:
      // A pencil lying from the lower left to the upper right.
      p.setPen(Qt::NoPen);
      p.setBrush(kOrange);
      p.drawPolygon(QPolygonF(
          {QPointF(2, 14), QPointF(3, 10), QPointF(11, 2), QPointF(14, 5), QPointF(6, 13)}));
      p.setBrush(kDark);
      p.drawPolygon(QPolygonF({QPointF(2, 14), QPointF(3, 11.5), QPointF(4.5, 13)}));
      break;
    // Indices 0 to 2 have no case and stay transparent.
    default:
      break;
  }
}

// A room display beside a door: a frame with a screen and two booking lines.
void DrawLogo(QPainter& p, const QRectF& r) {
  // The design uses a 64-unit grid, so a 96-pixel rectangle gives u = 1.5.
  const qreal u = r.width() / 64;
  p.setPen(Qt::NoPen);
  p.setBrush(kDark);
  p.drawRoundedRect(r.adjusted(4 * u, 10 * u, -4 * u, -10 * u), 5 * u, 5 * u);
  p.setBrush(kBlue);
  const QRectF screen = r.adjusted(8 * u, 14 * u, -8 * u, -14 * u);
  p.drawRoundedRect(screen, 2 * u, 2 * u);
  p.setBrush(Qt::white);
  p.drawRect(QRectF(screen.left() + 4 * u, screen.top() + 6 * u, 30 * u, 4 * u));
  p.setBrush(kGreen);
  p.drawRect(QRectF(screen.left() + 4 * u, screen.top() + 16 * u, 20 * u, 4 * u));
}

}  // namespace

QImage TVOSIcons::Icon24(int AIndex) {
  return Canvas(24, 24, [AIndex](QPainter& p) { Draw24(p, AIndex); });
}

QImage TVOSIcons::Icon16(int AIndex) {
  return Canvas(16, 16, [AIndex](QPainter& p) { Draw16(p, AIndex); });
}

TImageList* TVOSIcons::NewImageList24(QObject* AParent) {
  auto* list = new TImageList(24, 24, AParent);
  // Adds indices 0 to 11 in order, transparent ones included, so each picture lands at its own
  // index.
  for (int i = 0; i < kCount24; ++i)
    list->Add(Icon24(i));
  return list;
}

TImageList* TVOSIcons::NewImageList16(QObject* AParent) {
  auto* list = new TImageList(16, 16, AParent);
  for (int i = 0; i < kCount16; ++i)
    list->Add(Icon16(i));
  return list;
}

QImage TVOSIcons::Logo() {
  return Canvas(64, 64, [](QPainter& p) { DrawLogo(p, QRectF(0, 0, 64, 64)); });
}

QImage TVOSIcons::FrowningFace() {
  return Canvas(kFaceSize, kFaceSize, [](QPainter& p) {
    p.setPen(Stroke(kDark, 3));
    p.setBrush(kYellow);
    // A 99-wide circle inset by 3 fits the 105-pixel square with room for the 3-pixel outline.
    p.drawEllipse(QRectF(3, 3, 99, 99));
    p.setPen(Qt::NoPen);
    p.setBrush(kDark);
    p.drawEllipse(QPointF(36, 40), 6, 8);
    p.drawEllipse(QPointF(69, 40), 6, 8);
    p.setPen(Stroke(kDark, 5));
    p.setBrush(Qt::NoBrush);
    // The mouth: the upper half of an ellipse, corners down.
    p.drawArc(QRectF(30, 66, 45, 26), 20 * 16, 140 * 16);
  });
}

QImage TVOSIcons::AboutPicture() {
  return Canvas(360, 120, [](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xF4, 0xF6, 0xF8));
    // Inset by half a pixel so the rounded edge lies on pixel boundaries.
    p.drawRoundedRect(QRectF(0.5, 0.5, 359, 119), 8, 8);
    DrawLogo(p, QRectF(16, 12, 96, 96));
    p.setPen(kDark);
    p.setFont(ProgramFont(20, true));
    p.drawText(QRectF(124, 22, 226, 40), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("VestamorOS"));
    p.setPen(kGray);
    p.setFont(ProgramFont(10, false));
    p.drawText(QRectF(124, 62, 226, 36), Qt::AlignLeft | Qt::AlignTop,
               QStringLiteral("Room display configuration"));
  });
}
