// Reading and clicking the screens' grids the way a user sees them.
#pragma once

#include <QImage>
#include <QPoint>
#include <QTest>

#include <algorithm>
#include <string>

#include "configurator/controls/YB.SimpleGrid.h"

namespace gridtest {

inline std::string CellText(TYBSimpleGrid& grid, int row, int column = 0) {
  std::string text;
  grid.OnGetText(grid, grid.NodeAt(row), column, text);
  return text;
}

// The row whose first column shows the address, -1 when none does.
inline int RowOfAddress(TYBSimpleGrid& grid, const std::string& address) {
  for (int row = 0; row < grid.RowCount(); ++row)
    if (CellText(grid, row) == address) return row;
  return -1;
}

inline void ClickAt(TYBSimpleGrid& grid, QPoint point) {
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, point);
}

// A click on a row, as the user focuses it.
inline void ClickRow(TYBSimpleGrid& grid, int row) {
  const TRect r = grid.GetRowRect(row, 0);
  ClickAt(grid, QPoint(r.Left + 4, (r.Top + r.Bottom) / 2));
}

// Pixels of the rectangle darker than the light grey of grid lines.
inline int DarkPixels(const QImage& image, const TRect& r) {
  int dark = 0;
  for (int y = std::max(r.Top, 0); y < std::min(r.Bottom, image.height()); ++y)
    for (int x = std::max(r.Left, 0); x < std::min(r.Right, image.width()); ++x)
      dark += qGray(image.pixel(x, y)) < 200 ? 1 : 0;
  return dark;
}

}  // namespace gridtest
