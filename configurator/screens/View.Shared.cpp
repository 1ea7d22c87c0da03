/*
 * Holds the helpers the configuration screens share: scaling sizes to a grid's resolution,
 * dressing a grid's header and lines, moving work onto the receiver's thread, picking a free map
 * id and wiring a list grid's click, key and bottom-row handlers. The grid helpers install
 * callbacks on the grid and keep no state of their own. The handlers set up by
 * WireListGridGestures keep a shared copy of the gestures and raw pointers to the grid, the press
 * point and the image list, so all three must outlive the grid's handlers.
 */
#include "configurator/screens/View.Shared.h"

#include <QMetaObject>
#include <QPainter>

#include <algorithm>

#include "configurator/controls/VOS.Colors.h"
#include "configurator/controls/VOS.Icons.h"
#include "configurator/controls/VOS.ImageList.h"
#include "configurator/model/Model.InstancesUnit.h"

// Rounds to the nearest pixel instead of truncating: 10 px at 120 dpi gives (1200 + 48) / 96 = 13,
// where truncation would give 12.
int ScaleToGrid(const TYBSimpleGrid& AGrid, int ASize96) {
  return (ASize96 * AGrid.PixelsPerInch() + 48) / 96;
}

void DressScreenGrid(TYBSimpleGrid& AGrid) {
  constexpr int kLineEndInset = 16;
  // The header cells get no fill of their own, so the grid's white shows behind the captions:
  // the header's white default text would not be seen.
  AGrid.ColorOptions().SetHeaderFont(clBlack);
  // The handler already set is kept and called after the font is made bold, so dressing a grid
  // does not drop its own text painting.
  auto previousPaint = AGrid.OnPaintText;
  AGrid.OnPaintText = [previousPaint](TYBSimpleGrid& grid, QPainter& canvas, TYBNode node,
                                      int column, TYBPaintSource source) {
    if (source == psHeader) {
      QFont font = canvas.font();
      font.setBold(true);
      canvas.setFont(font);
    }
    if (previousPaint) previousPaint(grid, canvas, node, column, source);
  };
  AGrid.OnGetPadding = [](TYBSimpleGrid&, TYBNode, int, TYBPaddingElement element, TRect& rect) {
    if (element == peHorzLine) rect.Right -= kLineEndInset;
  };
  // Only the cell stage is drawn here; handled is set so the grid takes the header cell as drawn
  // and the line is all it shows.
  AGrid.OnDrawHeaderCell = [](TYBSimpleGrid& grid, int, QPainter& canvas, const TRect& cell,
                              TYBDrawHeaderStage stage, bool& handled) {
    if (stage != dhsCell) return;
    canvas.setPen(QPen(ColorToQColor(grid.ColorOptions().GridLines()), 1));
    canvas.drawLine(cell.Left, cell.Bottom - 1, cell.Right - kLineEndInset, cell.Bottom - 1);
    handled = true;
  };
}

void RunOnUiThread(QObject* AReceiver, std::function<void()> AAction) {
  // AReceiver must not be null; it is dereferenced for its thread.
  if (QThread::currentThread() == AReceiver->thread())
    AAction();
  else
    QMetaObject::invokeMethod(AReceiver, std::move(AAction), Qt::QueuedConnection);
}

// Queues even on the receiver's own thread, so the action runs only after the handler that called
// it has returned.
void QueueOnUiThread(QObject* AReceiver, std::function<void()> AAction) {
  QMetaObject::invokeMethod(AReceiver, std::move(AAction), Qt::QueuedConnection);
}

int TakeFreeMapId(const std::function<int()>& ASource, int& ALastIssued) {
  const TSmtpList& mailboxes = TModel::ExchangeList();
  const TEpList& displays = TModel::EpList();
  int id = 0;
  do {
    // Without a source, each draw is one above both the model's largest id and the last one
    // issued. With largest 7 and last issued 9 it gives 10.
    id = ASource ? ASource() : std::max(TModel::GetMaxMapId(), ALastIssued) + 1;
    // Raised on every draw, taken or not, so the next call never hands out the same candidate
    // again.
    ALastIssued = std::max(ALastIssued, id);
  } while (id <= 0 || mailboxes.IndexOfMapId(id) >= 0 || displays.IndexOfMapId(id) >= 0);
  return id;
}

void WireListGridGestures(TYBSimpleGrid& AGrid, TImageList& AImages, QObject* AOwner,
                          const QPoint& ALastPress, TListGridGestures AGestures) {
  auto gestures = std::make_shared<TListGridGestures>(std::move(AGestures));
  TYBSimpleGrid* grid = &AGrid;
  const QPoint* lastPress = &ALastPress;
  AGrid.OnNodeClick = [AOwner, gestures, lastPress](TYBSimpleGridCore&, TYBNode node, int column) {
    if (column != gestures->EditColumn) return;
    // The x is read when the click arrives and copied into the queued action, because the press
    // point may change before the action runs.
    const int x = lastPress->x();
    QueueOnUiThread(AOwner, [gestures, node, x] { gestures->EditCellClick(node, x); });
  };
  AGrid.OnKeyDown = [grid, gestures](TYBSimpleGrid&, int& key, Qt::KeyboardModifiers shift) {
    // Keys with any modifier, and all keys while a cell editor is open, are left to the grid.
    if (shift != Qt::NoModifier || grid->IsEditing()) return;
    if (key == Qt::Key_Insert) {
      // Setting key to 0 consumes it, so the grid does not act on Insert or Delete as well.
      key = 0;
      gestures->Add();
    } else if (key == Qt::Key_Delete) {
      key = 0;
      gestures->Remove();
    }
  };
  TImageList* images = &AImages;
  AGrid.OnDrawBottomRow = [images](TYBSimpleGrid& g, QPainter& canvas, const TRect& rect) {
    // A grid that takes no input offers no new row.
    if (g.isEnabled())
      images->Draw(canvas, rect.Right - 48, rect.Top + (rect.Height() - images->Height()) / 2,
                   TVOSIcons::kAdd24);
    canvas.setPen(QPen(ColorToQColor(g.ColorOptions().GridLines()), 1));
    for (int c : g.VisibleColumns()) {
      const int left = g.ColumnLeft(c) - g.OffsetX();
      // Each column's line is shifted by the horizontal scroll and ends 16 px short of the
      // column's right edge, like the dressed grid lines.
      const int right = left + g.ColumnWidthInUse(c) - 16;
      canvas.drawLine(left, rect.Bottom - 1, right, rect.Bottom - 1);
    }
  };
  AGrid.OnBottomRowClick = [AOwner, gestures](TYBSimpleGrid&, QPoint pos, const TRect& rect) {
    // Only the 24 px band where the plus icon is drawn, from 48 to 24 px left of the right edge,
    // counts as a click on it.
    if (pos.x() >= rect.Right - 48 && pos.x() < rect.Right - 24)
      QueueOnUiThread(AOwner, [gestures] { gestures->Add(); });
  };
}
