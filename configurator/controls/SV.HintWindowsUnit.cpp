/*
 * Parses a small tag markup into a flat token list and lays those tokens out, with word wrap, into
 * a fixed-width bitmap that the hint window paints. CalcHintRect drives the work: ParseTokens
 * fills FList, then RenderTokens measures and draws it into FBitmap, so it must run with the same
 * hint before ActivateHint shows the window. THtmlHintFilter sits on one widget, turns its
 * tool-tip events into this window placed below the pointer, and hides it on a time-out or when
 * the pointer leaves.
 */
#include "configurator/controls/SV.HintWindowsUnit.h"

#include <algorithm>
#include <cstdint>

#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTimerEvent>

namespace {

// The wrap width and the smallest bitmap height RenderTokens draws into before cropping.
constexpr int kBitmapWidth = 400;
constexpr int kBitmapHeight = 300;
// The left margin, which is also kept clear on the right when wrapping.
constexpr int kMargin = 20;
// 96 dots per inch, so that point sizes give the same pixels on every machine.
constexpr int kDotsPerMeter = 3780;
// Sizes beyond these draw nothing useful and would overflow the arithmetic.
constexpr int kMinPointSize = 1;
constexpr int kMaxPointSize = 400;

// Characters that end a word; AddWords keeps the character at the end of its word, so a line can
// break after a comma or a hyphen.
bool IsWordEnd(QChar c) {
  switch (c.unicode()) {
    case ' ':
    case ',':
    case '.':
    case '!':
    case '?':
    case '=':
    case ':':
    case '-':
      return true;
    default:
      return false;
  }
}

// True for an empty string as well as for one made only of blanks.
bool IsBlanks(const QString& s) {
  return std::all_of(s.begin(), s.end(), [](QChar c) { return c == QLatin1Char(' '); });
}

// CR LF pairs become one blank, runs of blanks one blank.
QString NormaliseRun(const QString& run) {
  QString s = run;
  s.replace(QLatin1String("\r\n"), QLatin1String(" "));
  QString out;
  out.reserve(s.size());
  for (QChar c : s) {
    // A blank is dropped only when the output already ends in one; a lone LF or CR is not a blank
    // and stays.
    if (c == QLatin1Char(' ') && !out.isEmpty() && out.back() == QLatin1Char(' ')) continue;
    out.append(c);
  }
  return out;
}

// Splits a plain-text run after every word end, so "Hello, world" gives "Hello,", " " and "world".
void AddWords(const QString& run, TTokenList& list) {
  const QString s = NormaliseRun(run);
  qsizetype start = 0;
  auto add = [&list](const QString& word) {
    // A blank word at the start of the hint or right after a line break would only indent the
    // line, so it is dropped.
    if (IsBlanks(word) && (list.empty() || list.back()->Kind == tkBreak)) return;
    list.push_back(std::make_unique<TToken>(tkText, word));
  };
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (IsWordEnd(s[i])) {
      add(s.mid(start, i - start + 1));
      start = i + 1;
    }
  }
  if (start < s.size()) add(s.mid(start));
}

// The value after the tag's equals sign; a quoted value without its quotes.
QString TagValue(const QString& tag) {
  // Without an equals sign indexOf gives -1, so the whole tag is the value.
  const QString rest = tag.mid(tag.indexOf(QLatin1Char('=')) + 1);
  if (rest.startsWith(QLatin1Char('"'))) {
    const qsizetype close = rest.indexOf(QLatin1Char('"'), 1);
    // A quoted value with no closing quote falls through and keeps its opening quote.
    if (close > 0) return rest.mid(1, close - 1);
  }
  return rest;
}

// Prefixes are tested case-insensitively in this order, so "br" is matched before the shorter "b".
std::unique_ptr<TToken> ClassifyTag(const QString& tag) {
  auto begins = [&tag](const char* prefix) {
    return tag.startsWith(QLatin1String(prefix), Qt::CaseInsensitive);
  };
  if (begins("br")) return std::make_unique<TToken>(tkBreak, QString());
  if (begins("b")) return std::make_unique<TToken>(tkBold, QString());
  if (begins("/b")) return std::make_unique<TToken>(tkNoBold, QString());
  if (begins("u")) return std::make_unique<TToken>(tkUnderline, QString());
  if (begins("/u")) return std::make_unique<TToken>(tkNoUnderline, QString());
  if (begins("i")) return std::make_unique<TToken>(tkItalic, QString());
  if (begins("/i")) return std::make_unique<TToken>(tkNoItalic, QString());
  if (begins("color=")) return std::make_unique<TToken>(tkColor, TagValue(tag));
  // A closing colour tag resets to black and a closing size tag to size 3, the base size; neither
  // restores an outer value.
  if (begins("/color")) return std::make_unique<TToken>(tkColor, QStringLiteral("#000000"));
  if (begins("size=")) return std::make_unique<TToken>(tkFontsize, TagValue(tag));
  if (begins("/size")) return std::make_unique<TToken>(tkFontsize, QStringLiteral("3"));
  // An unrecognised tag is kept as literal text, angle brackets included.
  return std::make_unique<TToken>(tkText, QLatin1Char('<') + tag + QLatin1Char('>'));
}

int HexDigit(QChar c) {
  const char16_t u = c.unicode();
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'f') return u - 'a' + 10;
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

// A pair that is not two hexadecimal digits counts 0.
int HexPair(const QString& s, qsizetype at) {
  // The caller must provide two characters from at; for "#FF8000" with the sign removed the pairs
  // give 255, 128 and 0.
  const int hi = HexDigit(s[at]);
  const int lo = HexDigit(s[at + 1]);
  return (hi < 0 || lo < 0) ? 0 : hi * 16 + lo;
}

// 1.5 times w, rounded to the nearest integer, ties to even.
int OneAndAHalf(int w) {
  // The sum is 3w, halved below; w = 5 gives 7.5, rounded to 8, and w = 3 gives 4.5, rounded to 4.
  const int twice = 3 * w;
  const int down = twice / 2;
  if (twice % 2 == 0) return down;
  return (down % 2 == 0) ? down : down + 1;
}

QString TrimLeft(const QString& s) {
  qsizetype i = 0;
  // Strips every control character as well as blanks from the start of a word moved to a new line.
  while (i < s.size() && s[i].unicode() <= ' ')
    ++i;
  return s.mid(i);
}

}  // namespace

THtmlHintWindow::THtmlHintWindow(QWidget* AOwner)
    : QWidget(AOwner, Qt::ToolTip | Qt::FramelessWindowHint),
      FBitmap(kBitmapWidth, kBitmapHeight, QImage::Format_ARGB32_Premultiplied) {
  // Fixed resolution so that font point sizes give the same pixel sizes wherever this runs.
  FBitmap.setDotsPerMeterX(kDotsPerMeter);
  FBitmap.setDotsPerMeterY(kDotsPerMeter);
  FBitmap.fill(Qt::white);
  // paintEvent draws the whole bitmap itself, so Qt need not clear the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

THtmlHintWindow::~THtmlHintWindow() {
  // A timer still running would fire for an object no longer there.
  StopTimer();
}

QFont THtmlHintWindow::BaseFont() {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSize(9);
  return font;
}

void THtmlHintWindow::ParseTokens(const QString& S, TTokenList& List) {
  List.clear();
  qsizetype p = 0;
  while (p < S.size()) {
    if (S[p] == QLatin1Char('<')) {
      // The search starts two past the '<', so a tag has at least one character and "<>" does not
      // close at its own '>'.
      const qsizetype q = S.indexOf(QLatin1Char('>'), p + 2);
      if (q < 0) {
        // No tag can close any more: the rest is plain words.
        AddWords(S.mid(p), List);
        return;
      }
      // The text between the brackets, without them, is what ClassifyTag sees.
      List.push_back(ClassifyTag(S.mid(p + 1, q - p - 1)));
      p = q + 1;
    } else {
      qsizetype next = S.indexOf(QLatin1Char('<'), p);
      if (next < 0) next = S.size();
      AddWords(S.mid(p, next - p), List);
      p = next;
    }
  }
}

void THtmlHintWindow::RenderTokens() {
  // The layout runs twice: once to find the height the lines need, once to draw, so that a long
  // hint keeps its lower lines.
  const QFont base = BaseFont();
  QImage probe(1, 1, QImage::Format_ARGB32_Premultiplied);
  probe.setDotsPerMeterX(kDotsPerMeter);
  probe.setDotsPerMeterY(kDotsPerMeter);
  // One line height from the base font serves every line, whatever sizes the tokens set.
  const int lineHeight = QFontMetrics(base, &probe).height();
  const int baseSize = base.pointSize();

  auto layout = [&](QPainter* painter) {
    QFont font = base;
    QColor colour(Qt::black);
    int d = 0;
    int x = kMargin;
    int y = lineHeight;
    int m = kMargin;
    // y is the top of the current line; the pair returned holds the widest x reached and the top
    // of the last line.
    for (const auto& token : FList) {
      switch (token->Kind) {
        case tkText: {
          const QFontMetrics fm(font, &probe);
          const int w = fm.horizontalAdvance(token->Text);
          QString word = token->Text;
          // A word at the start of a line is never moved, even when it is wider than the line.
          if (x > kMargin && x + w >= kBitmapWidth - kMargin) {
            x = kMargin;
            y += lineHeight;
            word = TrimLeft(word);
          }
          if (painter != nullptr) {
            painter->setFont(font);
            painter->setPen(colour);
            // d is the size change in points against the base font, so larger text moves up and
            // smaller text down by that many pixels.
            painter->drawText(QPoint(x, y - d + fm.ascent()), word);
          }
          x += w;
          m = std::max(m, x);
          break;
        }
        case tkBreak:
          x = kMargin;
          y += lineHeight;
          break;
        case tkBold:
          font.setBold(true);
          break;
        case tkNoBold:
          font.setBold(false);
          break;
        case tkUnderline:
          font.setUnderline(true);
          break;
        case tkNoUnderline:
          font.setUnderline(false);
          break;
        case tkItalic:
          font.setItalic(true);
          break;
        case tkNoItalic:
          font.setItalic(false);
          // Closing italic also steps right by 1.5 blank widths of the upright font, leaving room
          // after the slanted text.
          x += OneAndAHalf(QFontMetrics(font, &probe).horizontalAdvance(QLatin1Char(' ')));
          break;
        case tkColor: {
          QString value = token->Text;
          if (value.startsWith(QLatin1Char('#'))) value.remove(0, 1);
          // Only six hex digits change the colour; any other length keeps the current one.
          if (value.size() == 6)
            colour = QColor(HexPair(value, 0), HexPair(value, 2), HexPair(value, 4));
          break;
        }
        case tkFontsize: {
          bool ok = false;
          std::int64_t size = token->Text.toLongLong(&ok);
          // A value that is not an integer, or too large for one, acts as size 3, the base.
          if (!ok) size = 3;
          const std::int64_t point =
              std::clamp<std::int64_t>(baseSize + size - 3, kMinPointSize, kMaxPointSize);
          d = static_cast<int>(point) - baseSize;
          font.setPointSize(static_cast<int>(point));
          break;
        }
        case tkUnknown:
          break;
      }
    }
    return std::pair<int, int>(m, y);
  };

  // The first pass draws nothing and only measures.
  const auto [widest, lastLine] = layout(nullptr);
  // Two line heights below the last line's top leave that line and a bottom margin inside the
  // bitmap.
  const int height = lastLine + 2 * lineHeight;
  FBitmap =
      QImage(kBitmapWidth, std::max(kBitmapHeight, height), QImage::Format_ARGB32_Premultiplied);
  FBitmap.setDotsPerMeterX(kDotsPerMeter);
  FBitmap.setDotsPerMeterY(kDotsPerMeter);
  FBitmap.fill(Qt::white);
  {
    QPainter painter(&FBitmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    layout(&painter);
  }
  // A layout 200 wide gives a width of 220; from 370 on the bitmap keeps its full 400.
  const int width = widest < kBitmapWidth - 30 ? widest + kMargin : kBitmapWidth;
  // Crops to the measured height as well, which can be below the 300 drawn.
  FBitmap = FBitmap.copy(0, 0, width, height);
}

QRect THtmlHintWindow::CalcHintRect(int MaxWidth, const QString& AHint, void* AData) {
  (void)MaxWidth;
  (void)AData;
  // MaxWidth and AData play no part; the width comes from the layout alone.
  ParseTokens(AHint, FList);
  RenderTokens();
  return QRect(0, 0, FBitmap.width(), FBitmap.height());
}

void THtmlHintWindow::ActivateHint(const QRect& Rect, const QString& AHint) {
  // Painting shows FBitmap, not the caption, so CalcHintRect must already have rendered this hint.
  SetCaption(AHint);
  setGeometry(Rect);
  show();
  // Any pending hide is cancelled; the caller sets a new time-out after showing.
  StopTimer();
}

void THtmlHintWindow::SetCaption(const QString& Value) {
  FCaption = Value;
  update();
}

void THtmlHintWindow::SetTimeout(std::uint32_t Value) {
  FTimeout = Value;
  StopTimer();
  if (Value != 0)
    FTimerId = startTimer(static_cast<int>(std::min<std::uint32_t>(Value, INT32_MAX)));
}

void THtmlHintWindow::StopTimer() {
  // A timer id of 0 means no timer is running.
  if (FTimerId != 0) killTimer(FTimerId);
  FTimerId = 0;
}

void THtmlHintWindow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, FBitmap);
}

void THtmlHintWindow::timerEvent(QTimerEvent* event) {
  // Timers other than the hide timer belong to the base class.
  if (event->timerId() != FTimerId) {
    QWidget::timerEvent(event);
    return;
  }
  StopTimer();
  hide();
}

THtmlHintFilter::THtmlHintFilter(QWidget* APicture, std::uint32_t ATimeout)
    : QObject(APicture), FPicture(APicture), FTimeout(ATimeout) {}

QRect THtmlHintFilter::PlaceHint(const QSize& ASize, const QPoint& APointer,
                                 const QRect& AAvailable) {
  constexpr int kBelowCursor = 20;
  // The hint starts 20 pixels below the pointer so the cursor does not cover it.
  QRect r(APointer + QPoint(0, kBelowCursor), ASize);
  // With no screen area known the hint is not moved.
  if (AAvailable.isEmpty()) return r;
  if (r.right() > AAvailable.right()) r.moveRight(AAvailable.right());
  if (r.left() < AAvailable.left()) r.moveLeft(AAvailable.left());
  // A hint too low moves above the pointer: pointer at y 1000, height 100 and free area ending at
  // 1079 give a top of 900.
  if (r.bottom() > AAvailable.bottom()) r.moveBottom(APointer.y() - 1);
  // Tested last, so a hint taller than the free area ends up aligned to its top.
  if (r.top() < AAvailable.top()) r.moveTop(AAvailable.top());
  return r;
}

THtmlHintFilter* THtmlHintFilter::Install(QWidget* APicture, std::uint32_t ATimeout) {
  auto* filter = new THtmlHintFilter(APicture, ATimeout);
  // The constructor parents the filter to the widget, so the widget deletes it.
  APicture->installEventFilter(filter);
  return filter;
}

bool THtmlHintFilter::eventFilter(QObject* watched, QEvent* event) {
  if (watched != FPicture) return false;
  // Leaving the widget cancels the pending hide and hides at once; the event still goes on to the
  // widget.
  if (event->type() == QEvent::Leave && FWindow != nullptr) {
    FWindow->SetTimeout(0);
    FWindow->hide();
    return false;
  }
  if (event->type() != QEvent::ToolTip) return false;
  const QString hint = FPicture->toolTip();
  // With no tool tip the event goes on to Qt's own handling.
  if (hint.isEmpty()) return false;
  // FWindow is a QPointer, so a window that was destroyed reads null here and a new one is made.
  if (FWindow == nullptr) FWindow = new THtmlHintWindow(FPicture);
  const auto* help = static_cast<QHelpEvent*>(event);
  const QScreen* screen = QGuiApplication::screenAt(help->globalPos());
  // Falls back to the widget's screen when no screen contains the pointer.
  if (screen == nullptr) screen = FPicture->screen();
  const QRect r = PlaceHint(FWindow->CalcHintRect(0, hint).size(), help->globalPos(),
                            screen != nullptr ? screen->availableGeometry() : QRect());
  FWindow->ActivateHint(r, hint);
  FWindow->SetTimeout(FTimeout);
  // Consuming the event keeps Qt from showing its own plain tool tip as well.
  return true;
}
