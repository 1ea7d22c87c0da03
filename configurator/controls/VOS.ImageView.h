#pragma once

// A fixed-size picture preview: a chessboard background that shows transparency, the picture
// scaled to fit with its aspect kept and centred. No scroll bars, and the wheel does nothing.

#include <QByteArray>
#include <QImage>
#include <QWidget>

class TVOSImageView : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 236;
  static constexpr int kHeight = 118;
  static constexpr int kSquare = 8;

  explicit TVOSImageView(QWidget* AOwner = nullptr);

  // The format is taken from the bytes, not from a name; false (and an empty view) when they are
  // no picture Qt can read.
  bool LoadFromBytes(const QByteArray& ABytes);
  void Clear();

  bool HasImage() const { return !FImage.isNull(); }
  const QImage& Image() const { return FImage; }
  // The picture's own size, 0 without one.
  int ImageWidth() const { return FImage.width(); }
  int ImageHeight() const { return FImage.height(); }
  // "png", "jpeg", "gif", ... as detected; empty without a picture.
  QByteArray Format() const { return FFormat; }
  // Where the picture is drawn.
  QRect ImageRect() const;

 signals:
  void ImageChanged();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  QImage FImage;
  QByteArray FFormat;
};
