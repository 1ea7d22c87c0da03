#pragma once

// A list of same-sized images that controls draw by index. Controls hold it through a QPointer:
// it is not theirs, and they forget it when it is destroyed.

#include <QImage>
#include <QObject>
#include <QPainter>
#include <vector>

class TImageList : public QObject {
  Q_OBJECT

 public:
  TImageList(int AWidth, int AHeight, QObject* AParent = nullptr);

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  int Count() const { return static_cast<int>(FImages.size()); }

  // Scaled to the list's size when it has another; returns the new index.
  int Add(const QImage& AImage);
  void Clear();
  // An empty image for an index outside the list.
  QImage Image(int AIndex) const;

  // At the list's size; a disabled image at half opacity. Nothing for an index outside the list.
  void Draw(QPainter& APainter, int X, int Y, int AIndex, bool AEnabled = true) const;

 signals:
  void Changed();

 private:
  int FWidth;
  int FHeight;
  std::vector<QImage> FImages;
};
