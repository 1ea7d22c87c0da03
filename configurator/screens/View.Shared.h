#pragma once

// What the configuration screens share: grid dressing, row colours and the way broker messages
// reach their widgets.

#include <functional>

#include <QColor>
#include <QObject>
#include <QThread>

#include "configurator/controls/YB.SimpleGrid.h"

class TImageList;

// Rows the service would leave out of the posted document. Both row colours keep 4.5:1 on white
// and on the grids' light blue selection.
inline const QColor kDroppedRowColor{0xB0, 0x00, 0x00};
// Disabled rows, kept and posted as they are.
inline const QColor kDisabledRowColor{0x5A, 0x5A, 0x5A};

// Text of a cell that shows only icons: the grid paints a cell through OnPaintText, where the
// icons are drawn, only when it has text, and a no-break space counts as text yet shows nothing.
inline constexpr const char* kIconOnlyCellText = "\u00A0";

// A size given at 96 dots per inch, in the grid's pixels.
int ScaleToGrid(const TYBSimpleGrid& AGrid, int ASize96);

// Bold black header texts, header cells drawn as a line along their bottom edge and horizontal
// grid lines, both ending 16 px before the right edge.
void DressScreenGrid(TYBSimpleGrid& AGrid);

// Runs the action on the receiver's thread: at once when already there, else queued. Messages
// sent with SendAsync arrive on a thread of the broker's.
void RunOnUiThread(QObject* AReceiver, std::function<void()> AAction);
// Queues the action on the receiver's thread to run after the current event.
void QueueOnUiThread(QObject* AReceiver, std::function<void()> AAction);

// A map id no mailbox and no display carries: from the source when one is given (the session's
// counter), else one above the largest in use and the last handed out.
int TakeFreeMapId(const std::function<int()>& ASource, int& ALastIssued);

// What the editable list screens do on their grids alike: a click in the "Edit" cell (queued,
// with the x of the press that began it), Insert and Delete outside the editor, and the bottom
// row with its plus icon and column lines.
struct TListGridGestures {
  int EditColumn = 0;
  std::function<void(TYBNode, int)> EditCellClick;
  std::function<void()> Add;
  std::function<void()> Remove;
};
void WireListGridGestures(TYBSimpleGrid& AGrid, TImageList& AImages, QObject* AOwner,
                          const QPoint& ALastPress, TListGridGestures AGestures);
