#pragma once

// The program's pictures, drawn in code: the 24- and 16-pixel icons by their image-list index,
// the logo, the frowning face of the error screen and the About picture.

#include <QImage>
#include <QObject>

#include "configurator/controls/VOS.ImageList.h"

class TVOSIcons {
 public:
  // Indices in the 24-pixel list.
  static constexpr int kInfo24 = 0;
  static constexpr int kInfoAlt24 = 4;
  static constexpr int kBack24 = 5;
  static constexpr int kNext24 = 6;
  static constexpr int kAdd24 = 7;
  static constexpr int kNotMapped24 = 8;
  static constexpr int kMapped24 = 9;
  static constexpr int kDuplicate24 = 10;
  static constexpr int kRemove24 = 11;
  static constexpr int kCount24 = 12;
  // Indices in the 16-pixel list.
  static constexpr int kUnchanged16 = 3;
  static constexpr int kNotMapped16 = 4;
  static constexpr int kModified16 = 5;
  static constexpr int kCount16 = 6;

  static constexpr int kFaceSize = 105;

  // An index without a picture gives a transparent square.
  static QImage Icon24(int AIndex);
  static QImage Icon16(int AIndex);
  // Lists with every index of the above, owned by AParent.
  static TImageList* NewImageList24(QObject* AParent);
  static TImageList* NewImageList16(QObject* AParent);

  static QImage Logo();
  static QImage FrowningFace();
  static QImage AboutPicture();
};
