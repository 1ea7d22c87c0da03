/*
 * Paints TVOSButton into an off-screen image, copies it to the widget, and turns mouse and key
 * events into its pressed, hover and focus states. Each state change calls Repaint, which only
 * schedules an update; paintEvent then renders the whole image from the current fields unless a
 * BeginUpdate is still open. Mouse clicks come from a left release over the pressed button, and
 * key clicks from Return, Enter or Space going down.
 */
#include "configurator/controls/Comp.VOSButton.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr int kPressedShift = 2;
constexpr TColor kDisabledFill = 0x303030;

// Four quarter arcs in 10 by 10 squares, clockwise from the top-left corner.
QPainterPath RoundedPath(qreal x, qreal y, qreal w, qreal h) {
  QPainterPath path;
  path.arcMoveTo(QRectF(x, y, 10, 10), 180);
  path.arcTo(QRectF(x, y, 10, 10), 180, -90);
  path.arcTo(QRectF(x + w - 10, y, 10, 10), 90, -90);
  path.arcTo(QRectF(x + w - 10, y + h - 10, 10, 10), 0, -90);
  path.arcTo(QRectF(x, y + h - 10, 10, 10), -90, -90);
  path.closeSubpath();
  return path;
}

// The system's dotted focus rectangle: every other pixel of the outline inverted.
void DrawFocusRect(QImage& img, const QRect& r) {
  if (r.width() <= 0 || r.height() <= 0) return;
  auto invert = [&img](int x, int y) {
    if (!img.rect().contains(x, y)) return;
    // XOR flips the red, green and blue bits and keeps alpha.
    img.setPixel(x, y, img.pixel(x, y) ^ 0x00FFFFFF);
  };
  // n runs on across all four sides, so the dots keep alternating around the corners instead of
  // restarting on each side.
  int n = 0;
  for (int x = r.left(); x <= r.right(); ++x, ++n)
    if (n % 2 == 0) invert(x, r.top());
  for (int y = r.top() + 1; y <= r.bottom(); ++y, ++n)
    if (n % 2 == 0) invert(r.right(), y);
  for (int x = r.right() - 1; x >= r.left(); --x, ++n)
    if (n % 2 == 0) invert(x, r.bottom());
  for (int y = r.bottom() - 1; y > r.top(); --y, ++n)
    if (n % 2 == 0) invert(r.left(), y);
}

}  // namespace

void TVOSColorOptions::Assign(const TVOSColorOptions& Source) {
  FHotColor = Source.FHotColor;
  FHotFontColor = Source.FHotFontColor;
}

TVOSButton::TVOSButton(QWidget* AOwner) : QWidget(AOwner) {
  resize(110, 27);
  // paintEvent covers every pixel with the image, so Qt need not clear the area first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
}

TVOSButton::~TVOSButton() = default;

void TVOSButton::SetCaption(const QString& Value) {
  FCaption = Value;
  Repaint();
}

void TVOSButton::SetColor(TColor Value) {
  FColor = Value;
  Repaint();
}

void TVOSButton::SetImages(TImageList* Value) {
  if (FImages == Value) return;
  // Drops the old list's connections to this button, so its Changed signal no longer repaints
  // here.
  if (FImages != nullptr) disconnect(FImages, nullptr, this, nullptr);
  FImages = Value;
  // With the button as context, the connection ends when the button is destroyed.
  if (FImages != nullptr) connect(FImages, &TImageList::Changed, this, [this] { Repaint(); });
  Repaint();
}

void TVOSButton::SetImageIndex(int Value) {
  if (FImageIndex == Value) return;
  FImageIndex = Value;
  Repaint();
}

void TVOSButton::EndUpdate() {
  // An EndUpdate without a BeginUpdate does nothing; only the outermost one repaints.
  if (FInUpdate > 0) {
    --FInUpdate;
    if (FInUpdate == 0) Repaint();
  }
}

void TVOSButton::Click() {
  if (!isEnabled()) return;
  if (OnClickCallback) OnClickCallback();
  // The callback may disable the button, and then OnClick is skipped.
  if (isEnabled() && OnClick) OnClick();
}

QColor TVOSButton::BackgroundBehind() const {
  // The rounded corners show what is painted behind the button: the nearest ancestor that
  // paints a background of its own (a style sheet's background sets that widget's palette).
  for (const QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget())
    if (w->isWindow() || w->autoFillBackground() || w->testAttribute(Qt::WA_StyledBackground))
      return w->palette().color(w->backgroundRole());
  return palette().color(QPalette::Window);
}

void TVOSButton::Repaint() {
  update();
}

void TVOSButton::Render() {
  const int W = width();
  const int H = height();
  if (FBmp.size() != size()) FBmp = QImage(size(), QImage::Format_ARGB32_Premultiplied);
  // When pressed by mouse or by key, the image and caption shift 2 pixels right and down; the fill
  // does not.
  const int s = (FMouseDown || FButtonDown) ? kPressedShift : 0;
  const bool enabled = isEnabled();
  const bool focused = hasFocus() && enabled;

  // The whole image first takes the colour behind the button, which stays showing outside the
  // rounded corners.
  FBmp.fill(BackgroundBehind());
  {
    QPainter painter(&FBmp);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QColor fill = ColorToQColor(kDisabledFill);
    if (enabled) fill = ColorToQColor(FMouseOver ? FColorOptions.HotColor() : FColor);
    fill.setAlpha(255);
    painter.fillPath(RoundedPath(0, 0, W, H), fill);
    if (focused) {
      painter.setPen(QPen(Qt::black, 1));
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(RoundedPath(1, 1, W - 2, H - 2));
    }

    painter.setFont(font());
    QColor textColour = palette().color(QPalette::WindowText);
    if (enabled && FMouseOver) textColour = ColorToQColor(FColorOptions.HotFontColor());
    if (!enabled) textColour = ColorToQColor(clGray);
    const QFontMetrics fm(font(), &FBmp);
    // The image's width counts whenever a list is set, shown or not.
    const TImageList* images = FImages;
    const int contentWidth =
        fm.horizontalAdvance(FCaption) + (images != nullptr ? images->Width() : 0);
    // Centres the caption plus the image width: a caption of 60 and an image of 16 in a 110-pixel
    // button give left = 55 - 38 = 17.
    const int left = W / 2 - contentWidth / 2;
    int imageAdvance = 0;
    if (images != nullptr && FImageIndex >= 0 && FImageIndex < images->Count()) {
      // Centres the image vertically: height 16 in a 27-pixel button gives free = 5. When free is
      // zero or less, the image sits at the top.
      const int free = (H - images->Height()) / 2;
      images->Draw(painter, left + s, free > 0 ? s + free : s, FImageIndex, enabled);
      imageAdvance = images->Width() + 4;
    }
    const int x = left + s + imageAdvance;
    // The text box runs to the right edge, and a caption that is too wide is cut with an ellipsis.
    const QRect textRect(x, s + 2, W - x, H - 4);
    painter.setPen(textColour);
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fm.elidedText(FCaption, Qt::ElideRight, textRect.width()));
  }
  // Drawn straight on the pixels after the painter has closed, 4 pixels in from the edge.
  if (focused) DrawFocusRect(FBmp, rect().adjusted(4, 4, -4, -4));
}

void TVOSButton::paintEvent(QPaintEvent*) {
  // Nothing is drawn while an update is open; the repaint in EndUpdate catches up.
  if (FInUpdate > 0) return;
  Render();
  QPainter painter(this);
  painter.drawImage(QRect(0, 0, width(), height()), FBmp);
}

void TVOSButton::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The new image is not cleared here; Render fills it before use.
  FBmp = QImage(size(), QImage::Format_ARGB32_Premultiplied);
  Repaint();
}

void TVOSButton::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::FontChange ||
      event->type() == QEvent::PaletteChange)
    Repaint();
}

void TVOSButton::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  FButtonDown = false;
  Repaint();
}

void TVOSButton::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  FButtonDown = false;
  Repaint();
}

void TVOSButton::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  FMouseOver = true;
  Repaint();
}

void TVOSButton::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  // Leaving drops the mouse press, so a later release is not a click.
  FMouseDown = false;
  FMouseOver = false;
  Repaint();
}

void TVOSButton::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      FButtonDown = true;
      Repaint();
      event->accept();
      // Clicks at once on key down; the release only lifts the button.
      Click();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

void TVOSButton::keyReleaseEvent(QKeyEvent* event) {
  // Held keys repeat as release and press pairs here; only the real release lifts the button.
  if (event->isAutoRepeat()) {
    event->accept();
    return;
  }
  if (FButtonDown) {
    FButtonDown = false;
    Repaint();
  }
  QWidget::keyReleaseEvent(event);
}

void TVOSButton::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  if (isEnabled() && isVisible()) {
    // StrongFocus, set in the constructor, includes tab focus, so a click focuses the button
    // unless the policy was changed.
    if (focusPolicy() & Qt::TabFocus) setFocus(Qt::MouseFocusReason);
    if (!FMouseDown) {
      FMouseDown = true;
      Repaint();
    }
  } else {
    // A press on a disabled or hidden button does not count as down.
    FMouseDown = false;
  }
}

void TVOSButton::mouseReleaseEvent(QMouseEvent* event) {
  QWidget::mouseReleaseEvent(event);
  // A left press released over the button is a click.
  const bool click = FMouseDown && event->button() == Qt::LeftButton &&
                     rect().contains(event->position().toPoint());
  if (click) Click();
  FMouseDown = false;
  Repaint();
}
