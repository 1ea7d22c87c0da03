// Painting of the grid: rows with their lines, selection, images, progress bars and texts, then
// header, footer, bottom row and focus rectangle. Only the rows in view are asked for.

#include <algorithm>

#include <QFontMetrics>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>

#include "configurator/controls/YB.SimpleGrid.h"

namespace {

// Converts through width and height, so a rectangle with Right below Left gives a QRect of
// negative width, which the helpers below refuse to draw.
QRect ToQRect(const TRect& r) {
  return QRect(r.Left, r.Top, r.Width(), r.Height());
}

// Shrinks each side by its own margin. For example, Inset({0,0,100,20}, 6,1,6,1) gives
// {6,1,94,19}; large margins can leave a negative width, which callers check.
TRect Inset(const TRect& r, int left, int top, int right, int bottom) {
  return TRect{r.Left + left, r.Top + top, r.Right - right, r.Bottom - bottom};
}

void Fill(QPainter& p, const TRect& r, TColor color) {
  // Empty or inverted rectangles are skipped, so callers may pass rectangles that were clipped or
  // inset to nothing.
  if (r.Width() > 0 && r.Height() > 0) p.fillRect(ToQRect(r), ColorToQColor(color));
}

// One pixel inside the rectangle's edges.
void Frame(QPainter& p, const TRect& r, TColor color) {
  // Width and height shrink by one because, with a one-pixel pen, QPainter's outline covers one
  // pixel more than the size it is given. save and restore keep the caller's pen and brush.
  if (r.Width() <= 0 || r.Height() <= 0) return;
  p.save();
  p.setPen(QPen(ColorToQColor(color), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(r.Left, r.Top, r.Width() - 1, r.Height() - 1);
  p.restore();
}

// A line whose end point is left out.
void HorzLine(QPainter& p, int x1, int x2, int y) {
  // For example, x1=0 and x2=10 draws pixels 0 to 9, and x2 equal to x1 draws nothing, so edges of
  // adjacent cells do not overlap.
  if (x2 - 1 >= x1) p.drawLine(x1, y, x2 - 1, y);
}

void VertLine(QPainter& p, int x, int y1, int y2) {
  if (y2 - 1 >= y1) p.drawLine(x, y1, x, y2 - 1);
}

// Left justification, and any value not listed, fall through to AlignLeft.
int HorzFlags(TAlignment a) {
  switch (a) {
    case taRightJustify:
      return Qt::AlignRight;
    case taCenter:
      return Qt::AlignHCenter;
    case taLeftJustify:
      break;
  }
  return Qt::AlignLeft;
}

// Vertical centring is the fallback for any value not listed.
int VertFlags(TVerticalAlignment a) {
  switch (a) {
    case taAlignTop:
      return Qt::AlignTop;
    case taAlignBottom:
      return Qt::AlignBottom;
    case taVerticalCenter:
      break;
  }
  return Qt::AlignVCenter;
}

// Single line, end ellipsis, no prefix characters.
void DrawText(QPainter& p, const TRect& r, const std::string& text, int flags) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  // The text is cut to the rectangle's width in the painter's current font, so the font must
  // already be set on the painter when this is called.
  QString elided =
      p.fontMetrics().elidedText(QString::fromStdString(text), Qt::ElideRight, r.Width());
  p.drawText(ToQRect(r), flags | Qt::TextSingleLine, elided);
}

bool HasText(const std::string& text) {
  // The unsigned cast makes UTF-8 bytes of 0x80 and above count as text, while a string of only
  // spaces or control characters counts as empty.
  return std::any_of(text.begin(), text.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) > ' '; });
}

// The system's dotted focus rectangle: every other pixel of the outline inverted.
void DrawFocusRect(QPainter& p, const TRect& r) {
  if (r.Width() <= 0 || r.Height() <= 0) return;
  p.save();
  // XOR with white inverts each pixel the pen touches, and the 1-on/1-off dash pattern inverts
  // every second one. Drawing the same rectangle again restores the pixels.
  p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
  QPen pen(Qt::white, 1, Qt::CustomDashLine);
  pen.setDashPattern({1, 1});
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawRect(r.Left, r.Top, r.Width() - 1, r.Height() - 1);
  p.restore();
}

}  // namespace

void TYBSimpleGrid::paintEvent(QPaintEvent* e) {
  (void)e;
  // No painting while the grid is being destroyed or during a batched update; Repaint makes the
  // same check.
  if (FDestroying || InUpdate()) return;
  QPainter p(viewport());
  // The order matters: the background first, then the rows, then the header and footer on top of
  // the rows.
  p.fillRect(0, 0, ClientWidth(), ClientHeight(), ColorToQColor(FColor));
  PaintRows(p);
  if (HeaderHeightInUse() > 1) PaintHeader(p);
  if (GridOptions().Contains(goShowFooter) && FooterHeight() > 0) PaintFooter(p);
}

void TYBSimpleGrid::PaintRows(QPainter& p) {
  // An empty grid resets the vertical offset and draws only the bottom row, which still needs at
  // least one column.
  if (IsEmpty()) {
    SetOffsetY(0);
    if (ColumnCount() > 0) PaintBottomRow(p);
    return;
  }
  const int W = ClientWidth();
  const int C = ClientHeight();
  const int H = DefaultRowHeight();
  const int header = HeaderHeightInUse();
  const int footer = FooterHeightInUse();
  const int count = RowCount();
  const TYBGridOptions options = GridOptions();
  p.save();
  // The clip keeps row lines and cells out of the header strip when rows are scrolled up under it.
  p.setClipRect(0, header, W, C - header);

  TCell focused = Focused();
  // -1 when nothing has the focus, so no row or column compares equal below.
  int focusRow = focused.IsValid() ? focused.Row : -1;
  int focusCol = focused.IsValid() ? focused.Col : -1;
  p.setPen(QPen(ColorToQColor(FColorOptions.GridLines()), 1, Qt::SolidLine));

  const std::vector<int> visible = VisibleColumns();
  // The vector is indexed by column number across all columns, but only the visible ones are
  // filled. The padding hook may shrink each one, and the horizontal lines use its Left, Right and
  // Top.
  std::vector<TRect> lineRects(static_cast<size_t>(ColumnCount()));
  for (int c : visible) {
    TRect& r = lineRects[static_cast<size_t>(c)];
    r = GetRowRect(0, c);
    DoOnGetPadding(nullptr, c, peHorzLine, r);
  }

  if (options.Contains(goShowHorzGridLines) && H > 0) {
    // Rows above the view draw nothing; start just before the first one in view.
    int first = C - header - footer >= 0 ? std::max(1, OffsetY() / H) : 1;
    for (int i = first; i <= count; ++i) {
      // Stops once a line would fall below the area between header and footer; the first line is
      // always tried.
      if (i > 1 && C - header - footer < i * H - OffsetY()) break;
      if (i * H - OffsetY() <= 0) continue;
      for (int c : visible) {
        // Columns scrolled entirely off the left edge get no line.
        if (GetRowRect(i - 1, c).Right < 0) continue;
        const TRect& r = lineRects[static_cast<size_t>(c)];
        HorzLine(p, r.Left, r.Right, r.Top + i * H);
      }
    }
  }

  if (options.Contains(goShowVertGridLines)) {
    // Full grid lines run down to the top of the footer; otherwise they stop under the last row.
    // For example, with 3 rows, H=20, header 22 and OffsetY 0, the end is 82.
    int end = options.Contains(goFullVertGridLines) ? C - footer : count * H + header - OffsetY();
    for (int i = 1; i <= ColumnCount(); ++i) {
      int left = ColumnLeft(i);
      // Only visible columns whose left position lies right of the horizontal offset get a border.
      // The loop stops once positions pass the right edge of the view.
      if (Column(i - 1).Visible() && left > OffsetX())
        VertLine(p, lineRects[static_cast<size_t>(i - 1)].Right - 1, header, end);
      if (left > W + OffsetX()) break;
    }
  }

  if (options.Contains(goShowSelection) && focused.IsValid()) {
    // The +1 and the H-1 height leave the grid line above and below the selection visible.
    int top = header + focusRow * H - OffsetY() + 1;
    TRect sel = options.Contains(goFullRowSelect)
                    ? TRect::Bounds(-OffsetX(), top, TotalWidth() - 1, H - 1)
                    : TRect::Bounds(ColumnLeft(focusCol) - OffsetX(), top,
                                    ColumnWidthInUse(focusCol) - 1, H - 1);
    Fill(p, sel, FColorOptions.Selection());
  }

  const QColor normal = ColorToQColor(FFontColor);
  const QColor selected =
      options.Contains(goShowSelection) ? ColorToQColor(FColorOptions.SelectionFont()) : normal;
  // Starts one row before the first row in view. For example, OffsetY=65 and H=20 start at row 2.
  for (int row = H > 0 ? std::max(0, OffsetY() / H - 1) : 0; row < count; ++row) {
    TRect rowRect = GetRowRect(row, -1);
    // Rows starting within 2 pixels of the footer's top are not drawn.
    if (rowRect.Top >= C - footer - 2) break;
    if (rowRect.Bottom < header) continue;
    TYBNode node = NodeAt(row);
    for (int c : visible) {
      bool inFocus = row == focusRow && (options.Contains(goFullRowSelect) || c == focusCol);
      PaintCell(p, row, node, c, inFocus ? selected : normal);
    }
  }

  // Drawn after the cells and still inside the clip, so the focus rectangle lies on top of the
  // cell content.
  PaintBottomRow(p);
  PaintFocusRect(p);
  p.restore();
}

void TYBSimpleGrid::PaintCell(QPainter& p, int row, TYBNode node, int column,
                              const QColor& textColor) {
  const TRect R = GetRowRect(row, column);
  const int H = DefaultRowHeight();
  std::string text;
  DoOnGetText(node, column, text);
  const bool hasText = HasText(text);
  bool drawText = hasText;

  // Bar and border default to the progress colour over the whole cell; the handler may change any
  // of them.
  TProgressOption progress;
  progress.Color = FColorOptions.Progress();
  progress.BorderColor = FColorOptions.Progress();
  progress.ProgressRect = R;
  // DoOnGetProgress is true only when the handler changed the option.
  if (DoOnGetProgress(node, column, progress) && progress.Value > 0) {
    int v = std::min(progress.Value, 100);
    TRect bar = progress.ProgressRect;
    // The value is capped at 100 and rounded. For example, a 90-pixel cell at 33 gives
    // (2970+50)/100 = 30 pixels.
    bar.Right = bar.Left + (bar.Width() * v + 50) / 100;
    Fill(p, bar, progress.Color);
    Frame(p, bar, progress.BorderColor);
    if (progress.InvertCellText && hasText) {
      // Qt has exclusive-or only on raster images: white text on black, combined by XOR.
      TRect t = Inset(R, 6, 1, 6, 1);
      if (t.Width() > 0 && t.Height() > 0) {
        // XOR with black leaves a pixel unchanged and XOR with white inverts it, so the text
        // appears inverted over both the bar and the background.
        QImage img(t.Width(), t.Height(), QImage::Format_RGB32);
        img.fill(Qt::black);
        QPainter ip(&img);
        ip.setFont(font());
        ip.setPen(Qt::white);
        DrawText(ip, TRect::Bounds(0, 0, t.Width(), t.Height()), text,
                 HorzFlags(Column(column).Alignment()) | Qt::AlignVCenter);
        ip.end();
        p.save();
        p.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        p.drawImage(t.Left, t.Top, img);
        p.restore();
      }
      // The text is already drawn through the image, so the normal text pass is skipped.
      drawText = false;
    }
  }

  int imageOffset = 0;
  if (FImages != nullptr) {
    const int iw = FImages->Width();
    // Vertically centred in the default row height, but never above the row's top.
    const int y = R.Top + std::max((H - FImages->Height()) / 2, 0);
    int aligned = R.Left + 4;
    // With text the image stays at the left; without text it follows the column alignment. For
    // example, with Left=100, Right=200 and a 16-pixel image, centring gives 142.
    if (!hasText) {
      if (Column(column).Alignment() == taRightJustify)
        aligned = R.Right - iw - 4;
      else if (Column(column).Alignment() == taCenter)
        aligned = R.Left + (R.Right - R.Left - iw) / 2;
    }
    int index = -1;
    if (DoOnGetImage(node, column, index) && index < FImages->Count()) {
      FImages->Draw(p, aligned, y, index);
      // Text is moved right by the image width plus 8 pixels, and only when the image was drawn.
      if (hasText) imageOffset = iw + 8;
    }
    QPoint pos(aligned, y);
    // The extended handler gets the default position and the cell rectangle and may move the
    // position; its image is drawn in addition to the first one.
    if (DoOnGetImageEx(node, column, pos, index, R)) FImages->Draw(p, pos.x(), pos.y(), index);
  }

  if (!drawText) return;
  p.setPen(textColor);
  p.setFont(font());
  // The hook runs after the pen and font are set, so it can override them for this cell.
  DoOnPaintText(p, node, column, psGrid);
  DrawText(p, Inset(R, imageOffset + 6, 1, 6, 1), text,
           HorzFlags(Column(column).Alignment()) | Qt::AlignVCenter);
}

void TYBSimpleGrid::PaintHeader(QPainter& p) {
  const int header = HeaderHeightInUse();
  const std::vector<int> visible = VisibleColumns();
  p.save();
  for (int c : visible) {
    // Brush and pen are set before the hook so a custom header drawer starts with the header
    // colours. A true return skips the default fill and frame.
    p.setBrush(ColorToQColor(FColorOptions.Header()));
    p.setPen(QPen(ColorToQColor(FColorOptions.HeaderBorder()), 1, Qt::SolidLine));
    TRect r = GetHeaderDisplayRect(c);
    if (!DoOnDrawHeaderCell(c, p, r, dhsCell)) {
      Fill(p, r, FColorOptions.Header());
      Frame(p, r, FColorOptions.HeaderBorder());
    }
  }
  p.setBrush(Qt::NoBrush);
  const QColor fontColor = ColorToQColor(FColorOptions.HeaderFont());
  for (int c : visible) {
    const TYBColumn& column = Column(c);
    TRect caption = Inset(
        TRect::Bounds(ColumnLeft(c) - OffsetX(), 0, ColumnWidthInUse(c) + 1, header), 8, 1, 8, 1);
    TRect textRect = caption;
    // Reserves 16 pixels at the right for the sort arrow.
    if (c == SortColumn()) textRect.Right -= 16;
    p.setFont(font());
    p.setPen(fontColor);
    DoOnPaintText(p, nullptr, c, psHeader);
    DrawText(p, textRect, column.Caption(),
             HorzFlags(column.Head().Alignment) | VertFlags(column.Head().VAlignment));
    if (c != SortColumn()) continue;
    const int x = caption.Right;
    // For example, an ascending arrow with m=10 runs through (x-14,12), (x-10,8) and (x-5,13); its
    // shade runs one pixel lower.
    const int m = caption.Bottom / 2;
    // A silver shade one pixel off the arrow; ascending points up, descending down.
    const bool asc = SortDirection() == sdAscending;
    const QPoint shade[3] = {
        {x - 14, asc ? m + 3 : m - 2}, {x - 10, asc ? m - 1 : m + 2}, {x - 5, asc ? m + 4 : m - 3}};
    const QPoint arrow[3] = {
        {x - 14, asc ? m + 2 : m - 1}, {x - 10, asc ? m - 2 : m + 3}, {x - 5, asc ? m + 3 : m - 2}};
    p.setPen(QPen(ColorToQColor(clSilver), 1));
    p.drawPolyline(shade, 3);
    p.setPen(QPen(fontColor, 1));
    p.drawPolyline(arrow, 3);
  }
  p.restore();
}

void TYBSimpleGrid::PaintFooter(QPainter& p) {
  if (VisibleColumnCount() == 0) return;
  auto background = [&](const TRect& r) {
    Fill(p, r, FColorOptions.Footer());
    Frame(p, r, FColorOptions.FooterBorder());
  };
  // Draws a single-column background for each column until the columns pass the right edge of the
  // view.
  for (int i = 0; i < ColumnCount() && ColumnLeft(i) - OffsetX() <= ClientWidth(); ++i)
    background(FooterBackground(i, 1));
  // With no footer-cell handler, only the backgrounds are drawn.
  if (!OnGetFooterCell) return;
  p.save();
  const QColor fontColor = ColorToQColor(FColorOptions.FooterFont());
  FooterCells([&](const TYBFooterCell& cell) {
    // A cell spanning several columns paints one background across them, covering the
    // single-column frames drawn before.
    if (cell.Span > 1) background(cell.Background);
    p.setFont(font());
    p.setPen(fontColor);
    DoOnPaintText(p, nullptr, cell.Column, psFooter);
    DrawText(p, cell.TextRect, cell.Text, HorzFlags(cell.Alignment) | Qt::AlignVCenter);
  });
  p.restore();
}

TRect TYBSimpleGrid::BottomRowRect() const {
  const int H = DefaultRowHeight();
  // For an empty grid, the bottom row takes the first row's place just under the header.
  if (IsEmpty()) return TRect::Bounds(-OffsetX(), HeaderHeightInUse() - OffsetY(), TotalWidth(), H);
  // Otherwise it lies one row plus one pixel below the last row. For example, if the last row
  // spans 62 to 82 and H=20, the bottom row spans 83 to 103.
  TRect r = GetRowRect(RowCount() - 1, -1);
  r.Top += H + 1;
  r.Bottom += H + 1;
  return r;
}

void TYBSimpleGrid::PaintBottomRow(QPainter& p) {
  if (!GridOptions().Contains(goShowBottomRow)) return;
  const TRect display = BottomRowRect();
  // Left and top are clamped to 0 and the size to the client size. The custom drawer still gets
  // the unclamped rectangle.
  TRect clipped = TRect::Bounds(std::max(display.Left, 0), std::max(display.Top, 0),
                                std::min(display.Width(), ClientWidth()),
                                std::min(display.Height(), ClientHeight()));
  Fill(p, clipped, FColorOptions.BottomRow());
  Frame(p, clipped, FColorOptions.BottomRow());
  DoOnDrawBottomRow(p, display);
}

void TYBSimpleGrid::PaintFocusRect(QPainter& p) {
  const TCell f = Focused();
  // The row check skips a focus that points past the current row count.
  if (!GridOptions().Contains(goShowFocusRect) || !f.IsValid() || f.Row >= RowCount()) return;
  TRect r = GetRowRect(f.Row, GridOptions().Contains(goFullRowSelect) ? -1 : f.Col);
  // The 1-pixel inset keeps the dotted outline inside the grid lines.
  DrawFocusRect(p, Inset(r, 1, 1, 1, 1));
}
