#pragma once

// Hint window for hints written in a small tag markup: <br>, <b>, <i>, <u> with their closing
// tags, <color=#RRGGBB> and <size=n> (3 is the base size). The hint is laid out into a bitmap
// with word wrap at a fixed width when its size is calculated; painting shows that bitmap.

#include <cstdint>
#include <memory>
#include <vector>

#include <QFont>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>

enum TTokenKind {
  tkText,
  tkBreak,
  tkBold,
  tkNoBold,
  tkUnderline,
  tkNoUnderline,
  tkItalic,
  tkNoItalic,
  tkColor,
  tkFontsize,
  tkUnknown
};

class TToken {
 public:
  TToken(TTokenKind AKind, const QString& AText) : Kind(AKind), Text(AText) {}
  TTokenKind Kind;
  // The words of tkText, the value of tkColor and tkFontsize, empty otherwise.
  QString Text;
};

using TTokenList = std::vector<std::unique_ptr<TToken>>;

class THtmlHintWindow : public QWidget {
  Q_OBJECT

 public:
  explicit THtmlHintWindow(QWidget* AOwner = nullptr);
  ~THtmlHintWindow() override;

  // Tokenises and renders the hint; the rectangle has the bitmap's size.
  QRect CalcHintRect(int MaxWidth, const QString& AHint, void* AData = nullptr);
  // Shows the window on Rect with the hint as its caption; the hide timer is stopped.
  void ActivateHint(const QRect& Rect, const QString& AHint);

  QString Caption() const { return FCaption; }
  void SetCaption(const QString& Value);
  std::uint32_t Timeout() const { return FTimeout; }
  // Other than 0: the window hides itself after that many milliseconds; 0 stops that.
  void SetTimeout(std::uint32_t Value);

  const QImage& Bitmap() const { return FBitmap; }
  const TTokenList& Tokens() const { return FList; }

  // The font every hint starts from.
  static QFont BaseFont();
  // The markup as tokens (the list is emptied first).
  static void ParseTokens(const QString& S, TTokenList& List);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  void RenderTokens();
  void StopTimer();

  QImage FBitmap;
  std::uint32_t FTimeout = 0;
  TTokenList FList;
  QString FCaption;
  int FTimerId = 0;
};

// Turns a widget's tool-tip request into a markup hint of its tool-tip text, shown below the
// pointer and hidden after the time-out or when the pointer leaves the widget.
class THtmlHintFilter : public QObject {
  Q_OBJECT

 public:
  // The filter belongs to the widget.
  static THtmlHintFilter* Install(QWidget* APicture, std::uint32_t ATimeout = 30000);
  // The window of the last hint, null before the first.
  THtmlHintWindow* Window() const { return FWindow; }
  // Where a hint of ASize goes for the pointer at APointer: below it, clear of the cursor,
  // moved left or above the pointer where it would leave AAvailable (the screen's free area).
  static QRect PlaceHint(const QSize& ASize, const QPoint& APointer, const QRect& AAvailable);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  THtmlHintFilter(QWidget* APicture, std::uint32_t ATimeout);

  QWidget* FPicture;
  std::uint32_t FTimeout;
  QPointer<THtmlHintWindow> FWindow;
};
