#include "configurator/screens/View.Shared.h"

#include <QMetaObject>
#include <QPainter>

#include <algorithm>

#include "configurator/model/Model.InstancesUnit.h"

int ScaleToGrid(const TYBSimpleGrid& AGrid, int ASize96) {
  return (ASize96 * AGrid.PixelsPerInch() + 48) / 96;
}

void DressScreenGrid(TYBSimpleGrid& AGrid) {
  constexpr int kLineEndInset = 16;
  // The header cells get no fill of their own, so the grid's white shows behind the captions:
  // the header's white default text would not be seen.
  AGrid.ColorOptions().SetHeaderFont(clBlack);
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
  AGrid.OnDrawHeaderCell = [](TYBSimpleGrid& grid, int, QPainter& canvas, const TRect& cell,
                              TYBDrawHeaderStage stage, bool& handled) {
    if (stage != dhsCell) return;
    canvas.setPen(QPen(ColorToQColor(grid.ColorOptions().GridLines()), 1));
    canvas.drawLine(cell.Left, cell.Bottom - 1, cell.Right - kLineEndInset, cell.Bottom - 1);
    handled = true;
  };
}

void RunOnUiThread(QObject* AReceiver, std::function<void()> AAction) {
  if (QThread::currentThread() == AReceiver->thread())
    AAction();
  else
    QMetaObject::invokeMethod(AReceiver, std::move(AAction), Qt::QueuedConnection);
}

void QueueOnUiThread(QObject* AReceiver, std::function<void()> AAction) {
  QMetaObject::invokeMethod(AReceiver, std::move(AAction), Qt::QueuedConnection);
}

int TakeFreeMapId(const std::function<int()>& ASource, int& ALastIssued) {
  const TSmtpList& mailboxes = TModel::ExchangeList();
  const TEpList& displays = TModel::EpList();
  int id = 0;
  do {
    id = ASource ? ASource() : std::max(TModel::GetMaxMapId(), ALastIssued) + 1;
    ALastIssued = std::max(ALastIssued, id);
  } while (id <= 0 || mailboxes.IndexOfMapId(id) >= 0 || displays.IndexOfMapId(id) >= 0);
  return id;
}
