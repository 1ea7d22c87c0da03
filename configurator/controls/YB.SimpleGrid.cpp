/*
 * Puts the grid on a Qt scroll area. TYBSimpleGridCore keeps the offsets and the scroll-bar state;
 * this class copies that state into Qt's bars and turns mouse, wheel and key events into core
 * moves and user callbacks. Colour options hold a pointer to their owner and ask it to repaint. An
 * in-place editor reports its end through FOnEndEdit to InplaceEndEdit, which commits the text.
 * PostRelease then queues the editor's removal, and a generation counter makes sure a newer editor
 * is never dropped by an older request. The DoOn dispatchers return whether a handler ran or
 * produced a result.
 */
#include "configurator/controls/YB.SimpleGrid.h"

#include <algorithm>

#include <QApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPalette>
#include <QScrollBar>
#include <QWheelEvent>

// ---- TYBColorOptions

void TYBColorOptions::Changed() {
  // Repaints the whole grid; with no owner, only the value is stored.
  if (FOwner != nullptr) FOwner->Repaint();
}

void TYBColorOptions::FooterChanged() {
  // Footer colours repaint only the footer strip, and only when the footer is shown.
  if (FOwner != nullptr && FOwner->GridOptions().Contains(goShowFooter)) FOwner->RepaintFooter();
}

void TYBColorOptions::SetBorder(TColor Value) {
  FBorder = Value;
  // The border colour reaches the frame through the palette set in ApplyBorder.
  if (FOwner != nullptr) FOwner->ApplyBorder();
}

void TYBColorOptions::SetBottomRow(TColor Value) {
  FBottomRow = Value;
  // A repaint is requested only when the bottom row is shown.
  if (FOwner != nullptr && FOwner->GridOptions().Contains(goShowBottomRow)) Changed();
}

void TYBColorOptions::SetFooter(TColor Value) {
  FFooter = Value;
  FooterChanged();
}

void TYBColorOptions::SetFooterBorder(TColor Value) {
  FFooterBorder = Value;
  FooterChanged();
}

void TYBColorOptions::SetFooterFont(TColor Value) {
  FFooterFont = Value;
  FooterChanged();
}

void TYBColorOptions::SetGridLines(TColor Value) {
  FGridLines = Value;
  Changed();
}

void TYBColorOptions::SetHeader(TColor Value) {
  FHeader = Value;
  Changed();
}

void TYBColorOptions::SetHeaderBorder(TColor Value) {
  FHeaderBorder = Value;
  Changed();
}

void TYBColorOptions::SetHeaderFont(TColor Value) {
  FHeaderFont = Value;
  Changed();
}

void TYBColorOptions::Assign(const TYBColorOptions& Source) {
  // Copies grid-line, header, progress and selection colours. Border, bottom-row and footer
  // colours keep their values, and no repaint is requested.
  FGridLines = Source.FGridLines;
  FHeader = Source.FHeader;
  FHeaderBorder = Source.FHeaderBorder;
  FHeaderFont = Source.FHeaderFont;
  FProgress = Source.FProgress;
  FSelection = Source.FSelection;
  FSelectionFont = Source.FSelectionFont;
}

// ---- in-place editor

bool TExtEdit::event(QEvent* e) {
  // Tab would move the focus before the key handler sees it.
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      keyPressEvent(k);
      // Returning true stops Qt from using Tab to move the focus out of the edit.
      return true;
    }
  }
  return QLineEdit::event(e);
}

void TExtEdit::keyPressEvent(QKeyEvent* e) {
  // A callback returning true consumes the key; otherwise the line edit handles it as usual.
  if (OnKeyPress && OnKeyPress(e)) {
    e->accept();
    return;
  }
  QLineEdit::keyPressEvent(e);
}

void TExtEdit::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  // Another window or a popup taking the focus leaves the edit open.
  if (e->reason() == Qt::ActiveWindowFocusReason || e->reason() == Qt::PopupFocusReason) return;
  // Any other loss of focus, such as a click elsewhere in the same window, ends the edit.
  if (OnExit) OnExit();
}

TCustomInplace::TCustomInplace(TYBSimpleGrid* AOwner) : FOwner(AOwner) {
  // Every editor that derives from this class sends its end to the owner grid's InplaceEndEdit.
  FOnEndEdit = [AOwner](IInplace& Sender) { AOwner->InplaceEndEdit(Sender); };
}

TInplaceEdit::TInplaceEdit(TYBSimpleGrid* AOwner) : TCustomInplace(AOwner) {
  // As a child of the viewport, the edit takes its bounds in viewport coordinates.
  FEdit = new TExtEdit(AOwner->viewport());
  FEdit->setAutoFillBackground(true);
  FEdit->setFrame(true);
  // The lambdas capture this editor; the destructor clears them before the edit is deleted.
  FEdit->OnKeyPress = [this](QKeyEvent* e) { return KeyPress(e); };
  FEdit->OnExit = [this] { Exit(); };
  FEdit->show();
}

TInplaceEdit::~TInplaceEdit() {
  if (FEdit == nullptr) return;
  FEdit->OnKeyPress = nullptr;
  FEdit->OnExit = nullptr;
  FEdit->hide();
  // deleteLater defers deletion to the event loop, so the widget outlives a destructor that runs
  // while it is still handling an event.
  FEdit->deleteLater();
}

std::string TInplaceEdit::GetText() const {
  return FEdit == nullptr ? std::string() : FEdit->text().toStdString();
}

bool TInplaceEdit::GetVisible() const {
  return FEdit != nullptr && !FEdit->isHidden();
}

void TInplaceEdit::SetEditorBounds(int Left, int Top, int Width, int Height) {
  if (FEdit != nullptr) FEdit->setGeometry(Left, Top, Width, Height);
}

void TInplaceEdit::StartEditor(const std::string& Text, bool SelectAll, int SelStart) {
  if (FEdit == nullptr) return;
  FEdit->setText(QString::fromStdString(Text));
  // The cursor position is applied only when not everything is selected; OpenEditor passes the
  // text's length, which puts the cursor at the end.
  FEdit->setFocus(Qt::OtherFocusReason);
  if (SelectAll)
    FEdit->selectAll();
  else if (SelStart >= 0)
    FEdit->setCursorPosition(SelStart);
}

void TInplaceEdit::SetVisible(bool Value) {
  if (FEdit != nullptr) FEdit->setVisible(Value);
}

bool TInplaceEdit::KeyPress(QKeyEvent* e) {
  int key = e->key();
  bool tab = key == Qt::Key_Tab || key == Qt::Key_Backtab;
  bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
  bool esc = key == Qt::Key_Escape;
  // Every key with text is recorded as the last input, but only Tab, Enter and Escape end editing.
  if (tab)
    FLastInput = u'\t';
  else if (enter)
    FLastInput = u'\r';
  else if (esc)
    FLastInput = 27;
  else if (!e->text().isEmpty())
    FLastInput = e->text().at(0).unicode();
  // Other keys return false so the line edit handles them.
  if (!tab && !enter && !esc) return false;
  // Shift+Tab may arrive as Backtab, so either one counts as a backward move.
  FLastShift = key == Qt::Key_Backtab || (e->modifiers() & Qt::ShiftModifier);
  // Cleared so that the focus loss caused by ending does not end the edit a second time through
  // Exit.
  FEdit->OnExit = nullptr;
  // The grid may drop this editor while it ends; stay alive until the handler is done.
  auto self = shared_from_this();
  TYBSimpleGrid* grid = FOwner;
  // Escape skips the end callback, so nothing is committed; the release is still posted.
  if (!esc && FOnEndEdit) FOnEndEdit(*this);
  if (grid != nullptr) grid->PostRelease(this);
  return true;
}

void TInplaceEdit::Exit() {
  // A loss of focus commits and releases through the same path as Enter.
  auto self = shared_from_this();
  TYBSimpleGrid* grid = FOwner;
  if (FOnEndEdit) FOnEndEdit(*this);
  if (grid != nullptr) grid->PostRelease(this);
}

// ---- TYBSimpleGrid

TYBSimpleGrid::TYBSimpleGrid(QWidget* AOwner) : QAbstractScrollArea(AOwner) {
  // Opaque painting is declared because paintEvent fills the whole background itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  // Mouse tracking gives move events without a pressed button, which the split cursor over column
  // borders needs.
  viewport()->setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  FPixelsPerInch = logicalDpiX();
  // The scroll bars never take the focus, so clicking them leaves the keyboard with the grid.
  verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
  horizontalScrollBar()->setFocusPolicy(Qt::NoFocus);
  ApplyBorder();
  resize(240, 135);
  // The viewport is laid out when the grid is first shown; until then no bar is shown.
  SetClientSize(width() - 2 * frameWidth(), height() - 2 * frameWidth());
}

TYBSimpleGrid::~TYBSimpleGrid() {
  // Set before the members go, so paint, repaint and bar updates stop. The editor is reset while
  // the grid is still whole.
  FDestroying = true;
  FInplaceStub.reset();
}

void TYBSimpleGrid::SetBorderStyle(TBorderStyle Value) {
  FBorderStyle = Value;
  ApplyBorder();
}

void TYBSimpleGrid::ApplyBorder() {
  // A plain box is drawn in the palette's foreground; the text has colours of its own.
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, ColorToQColor(FColorOptions.Border()));
  setPalette(pal);
  setFrameStyle(QFrame::Box | QFrame::Plain);
  // bsSingle gives a one-pixel box; any other style sets the line width to zero, so no frame is
  // drawn.
  setLineWidth(FBorderStyle == bsSingle ? 1 : 0);
  update();
}

void TYBSimpleGrid::SetColor(TColor Value) {
  FColor = Value;
  Repaint();
}

void TYBSimpleGrid::SetFontColor(TColor Value) {
  FFontColor = Value;
  Repaint();
}

void TYBSimpleGrid::SetScrollBarOptions(TYBScrollBarOptions Value) {
  TYBSimpleGridCore::SetScrollBarOptions(Value);
  RefreshScrollBars();
}

void TYBSimpleGrid::SetImages(TImageList* Value) {
  if (FImages == Value) return;
  // The previous list's change signal is disconnected so it can no longer repaint this grid.
  QObject::disconnect(FImagesConnection);
  FImages = Value;
  if (Value != nullptr)
    FImagesConnection = connect(Value, &TImageList::Changed, this, [this] { Repaint(); });
  Repaint();
}

void TYBSimpleGrid::Repaint() {
  // Only schedules a paint, and not during a batched update.
  if (!InUpdate() && !FDestroying) viewport()->update();
}

// ---- scroll bars and scrolling

void TYBSimpleGrid::RefreshScrollBars() {
  // The core computes the bar state; ApplyScrollBars copies it into the Qt bars.
  TYBSimpleGridCore::RefreshScrollBars();
  ApplyScrollBars();
}

void TYBSimpleGrid::ApplyScrollBars() {
  // setRange and setValue can trigger scrollContentsBy and resizes, which lead back here; the flag
  // stops that loop.
  if (FApplyingBars || FDestroying) return;
  FApplyingBars = true;
  // Showing or hiding a bar changes the client area, which changes the bars again; a few
  // rounds settle it.
  for (int round = 0; round < 3; ++round) {
    auto apply = [](QScrollBar* qbar, const TYBScrollBar& bar, int line) {
      // The page step is at least 1. The vertical line step is one row height and the horizontal
      // one is 64 pixels.
      qbar->setRange(bar.Min, bar.MaxPos());
      qbar->setPageStep(std::max(bar.Page, 1));
      qbar->setSingleStep(std::max(line, 1));
      qbar->setValue(bar.Pos);
      qbar->setEnabled(bar.CanScroll());
    };
    apply(verticalScrollBar(), VertScrollBar(), DefaultRowHeight());
    apply(horizontalScrollBar(), HorzScrollBar(), 64);
    setVerticalScrollBarPolicy(VertScrollBar().Shown ? Qt::ScrollBarAlwaysOn
                                                     : Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(HorzScrollBar().Shown ? Qt::ScrollBarAlwaysOn
                                                       : Qt::ScrollBarAlwaysOff);
    QSize size = viewport()->size();
    // While a resize is pending, the viewport size is not final, so the loop stops and resizeEvent
    // passes on the size later.
    if (testAttribute(Qt::WA_PendingResizeEvent) ||
        (size.width() == ClientWidth() && size.height() == ClientHeight()))
      break;
    // The new size goes to the core, which recomputes the bars for the next round. After three
    // rounds the loop stops regardless.
    SetClientSize(size.width(), size.height());
  }
  FApplyingBars = false;
}

void TYBSimpleGrid::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  QSize size = viewport()->size();
  // Only a real change of size is passed to the core.
  if (size.width() != ClientWidth() || size.height() != ClientHeight())
    SetClientSize(size.width(), size.height());
}

void TYBSimpleGrid::scrollContentsBy(int dx, int dy) {
  (void)dx;
  (void)dy;
  // Ignores scroll notifications caused by ApplyScrollBars setting values.
  if (FApplyingBars) return;
  // The editor is released before any move, because its bounds would no longer match its cell.
  ReleaseEditor();
  // The bars' values are what counts; the grid's own moves have set the offsets already.
  if (int v = verticalScrollBar()->value(); v != VertScrollBar().Pos)
    TYBSimpleGridCore::ScrollVert(scThumbTrack, v);
  if (int h = horizontalScrollBar()->value(); h != HorzScrollBar().Pos)
    TYBSimpleGridCore::ScrollHorz(scThumbTrack, h);
  Repaint();
}

void TYBSimpleGrid::ScrollVertBy(TYBScrollCode Code, int TrackPos) {
  ReleaseEditor();
  // A zero result means nothing moved, so neither the bar nor the view is touched.
  if (TYBSimpleGridCore::ScrollVert(Code, TrackPos) == 0) return;
  // setValue triggers scrollContentsBy, which finds the value equal to the core position and only
  // repaints.
  verticalScrollBar()->setValue(VertScrollBar().Pos);
  Repaint();
}

void TYBSimpleGrid::ScrollHorzBy(TYBScrollCode Code, int TrackPos) {
  ReleaseEditor();
  if (TYBSimpleGridCore::ScrollHorz(Code, TrackPos) == 0) return;
  horizontalScrollBar()->setValue(HorzScrollBar().Pos);
  Repaint();
}

void TYBSimpleGrid::ScrollVertTo(int offset) {
  TYBSimpleGridCore::ScrollVertTo(offset);
  verticalScrollBar()->setValue(VertScrollBar().Pos);
  Repaint();
}

void TYBSimpleGrid::wheelEvent(QWheelEvent* e) {
  // One line per wheel event whatever the delta's size; a zero delta scrolls down.
  ScrollVertBy(e->angleDelta().y() <= 0 ? scLineDown : scLineUp);
  e->accept();
}

bool TYBSimpleGrid::ScrollIntoView(TYBNode Node, bool Horizontally) {
  (void)Horizontally;
  // The horizontal flag is ignored; the core only scrolls the node into vertical view.
  return TYBSimpleGridCore::ScrollIntoView(Node);
}

void TYBSimpleGrid::RepaintCell(int AColumn, TYBNode ANode) {
  if (ANode == nullptr) return;
  TRect r = GetDisplayRect(ANode, AColumn);
  // repaint paints at once, not at the next event loop pass. Column -1 covers the whole row.
  viewport()->repaint(r.Left, r.Top, r.Width(), r.Height());
}

void TYBSimpleGrid::RepaintNode(TYBNode ANode) {
  RepaintCell(-1, ANode);
}

void TYBSimpleGrid::RepaintFooter() {
  if (!GridOptions().Contains(goShowFooter) || FooterHeight() <= 0) return;
  // The footer strip is inset 1 pixel from the frame at the sides and bottom.
  viewport()->repaint(1, ClientHeight() - FooterHeight() - 1, ClientWidth() - 2, FooterHeight());
}

// ---- editing

void TYBSimpleGrid::ReleaseEditor() {
  if (!FInplaceStub) return;
  // Whatever the released editor still holds is dropped, as on Esc.
  CancelEdit();
  // The focus counts as the grid's when the editor inside the viewport held it.
  bool hadFocus = hasFocus() || (QApplication::focusWidget() != nullptr &&
                                 viewport()->isAncestorOf(QApplication::focusWidget()));
  auto* own = dynamic_cast<TInplaceEdit*>(FInplaceStub.get());
  // Clearing OnExit keeps the focus loss from hiding or deleting the editor from ending and
  // committing the edit.
  if (own != nullptr && own->Edit() != nullptr) own->Edit()->OnExit = nullptr;
  FInplaceStub.reset();
  if (hadFocus) TakeFocus();
}

void TYBSimpleGrid::TakeFocus() {
  if (isEnabled() && isVisible() && !FDestroying) setFocus(Qt::OtherFocusReason);
}

void TYBSimpleGrid::PostRelease(const IInplace* Sender) {
  // An editor started before the call runs is not the one that ended.
  uint64_t generation = FInplaceStub.get() == Sender ? FEditorGeneration : 0;
  QMetaObject::invokeMethod(
      this,
      [this, generation] {
        if (generation == 0 || generation != FEditorGeneration) return;
        FInplaceStub.reset();
        TakeFocus();
      },
      Qt::QueuedConnection);
}

void TYBSimpleGrid::OpenEditor(const TYBEditStart& start) {
  std::shared_ptr<IInplace> editor;
  // The hook may supply a custom editor; otherwise the default line edit is used.
  DoOnCreateEditor(start.Node, start.Column, editor);
  if (!editor) editor = std::make_shared<TInplaceEdit>(this);
  FInplaceStub = editor;
  // The generation is bumped together with storing the editor, so queued releases of earlier
  // editors no longer match.
  ++FEditorGeneration;
  editor->SetEditorBounds(start.Bounds.Left, start.Bounds.Top, start.Bounds.Width(),
                          start.Bounds.Height());
  editor->StartEditor(start.Text, start.SelectAll,
                      static_cast<int>(QString::fromStdString(start.Text).size()));
}

void TYBSimpleGrid::StartEditFocused(const std::string* typed) {
  // The previous editor is cancelled first, then the core starts the edit; typed, when given, is
  // the first character typed.
  ReleaseEditor();
  StartEdit(Focused(), typed);
}

void TYBSimpleGrid::InplaceEndEdit(IInplace& Sender) {
  // The focus returns to the grid before committing, so the grid has the keyboard when Tab moves
  // to the next cell.
  TakeFocus();
  if (FInplaceStub) {
    std::shared_ptr<IInplace> editor = FInplaceStub;
    // The local shared pointer keeps the editor alive while CommitEdit and the Tab move run.
    CommitEdit(editor->GetText());
    editor->SetVisible(false);
    if (editor->GetLastInput() == u'\t') {
      auto* own = dynamic_cast<TInplaceEdit*>(editor.get());
      // The default editor remembers whether Shift was held; for other editors, the current
      // modifier state is read.
      bool shift = own != nullptr ? own->LastShift()
                                  : QApplication::keyboardModifiers().testFlag(Qt::ShiftModifier);
      HandleKey(Qt::Key_Tab, shift ? Qt::ShiftModifier : Qt::NoModifier);
    }
  } else if (dynamic_cast<TInplaceEdit*>(&Sender) != nullptr && Sender.GetLastInput() != 27) {
    CommitEdit(Sender.GetText());
  }
}

bool TYBSimpleGrid::EditNode(TYBNode ANode, int AColumn) {
  // Returns true at once when already editing, and false when the grid cannot be edited.
  CheckColumn(AColumn);
  if (IsEditing()) return true;
  if (!IsEditable()) return false;
  FocusCellOfNode(AColumn, ANode);
  ScrollIntoView(ANode);
  StartEditFocused(nullptr);
  return true;
}

bool TYBSimpleGrid::EndEditNode() {
  if (!FInplaceStub) return true;
  std::shared_ptr<IInplace> editor = FInplaceStub;
  // An editor that still has the focus ends through its focus loss; the session passes its
  // text once either way.
  TakeFocus();
  // The text is committed and the editor hidden; the editor object stays until it is released.
  CommitEdit(editor->GetText());
  editor->SetVisible(false);
  return true;
}

bool TYBSimpleGrid::CancelEditNode() {
  if (FInplaceStub) {
    std::shared_ptr<IInplace> editor = FInplaceStub;
    TakeFocus();
    // Hides without committing and always reports success.
    editor->SetVisible(false);
  }
  return true;
}

bool TYBSimpleGrid::IsEditing() const {
  // A hidden editor awaiting release does not count as editing.
  return FInplaceStub && FInplaceStub->GetVisible();
}

// ---- mouse

void TYBSimpleGrid::mousePressEvent(QMouseEvent* e) {
  QAbstractScrollArea::mousePressEvent(e);
  e->accept();
  // Focus is taken and any editor released (its text dropped) before the click is tested.
  TakeFocus();
  FMouseActions.Include(maMouseDown);
  ReleaseEditor();
  QPoint pos = e->position().toPoint();
  int x = pos.x();
  int y = pos.y();
  if (y < HeaderHeightInUse()) {
    if (GridOptions().Contains(goColSizing)) {
      int border = ColumnBorderAtX(x);
      if (border >= 0) {
        // A press on a column border only marks a pending resize; FMouseTemp keeps the border's
        // index until the first move.
        FMouseActions.Include(maDragColWidthPending);
        FMouseTemp = border;
        return;
      }
    }
    if (GridOptions().Contains(goHeaderClickAutoSort)) {
      HeaderClickSort(x);
      return;
    }
  }
  if (GridOptions().Contains(goShowBottomRow)) {
    TRect r = BottomRowRect();
    // The rectangle is half-open: the right and bottom edges are not part of it.
    if (x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom) {
      DoOnBottomRowClick(pos, r);
      return;
    }
  }
  TCell cell;
  // A click that TryCellAt rejects does nothing. An invalid cell, such as empty space, clears the
  // focus and reports a null node with column 0.
  if (!TryCellAt(x, y, cell)) return;
  if (cell.IsValid()) DoOnNodeClick(NodeAt(cell.Row), cell.Col);
  // Handlers and repaint run only when the focus actually moves.
  if (!(cell == Focused())) {
    FocusCell(cell.Col, cell.Row);
    if (cell.IsValid())
      DoOnFocusChanged(NodeAt(cell.Row), cell.Col);
    else
      DoOnFocusChanged(nullptr, 0);
    Repaint();
  }
}

void TYBSimpleGrid::mouseDoubleClickEvent(QMouseEvent* e) {
  e->accept();
  TakeFocus();
  QPoint pos = e->position().toPoint();
  int border = ColumnBorderAtX(pos.x());
  if (GridOptions().Contains(goColSizing) && pos.y() < HeaderHeightInUse() && border >= 0) {
    QFontMetrics fm(font());
    // A double click on a header border fits the column to its widest text, measured in the grid's
    // font.
    FitColumnWidth(border, [&fm](const std::string& text) {
      return fm.horizontalAdvance(QString::fromStdString(text));
    });
  } else {
    TCell cell;
    if (TryCellAt(pos.x(), pos.y(), cell) && cell.IsValid()) {
      if (GridOptions().Contains(goEditOnDblClick) && IsEditable()) {
        ReleaseEditor();
        StartEdit(cell);
      } else {
        DoOnNodeDblClick(NodeAt(cell.Row), cell.Col);
      }
    }
  }
  // Cleared so the moves after a double click start no drag.
  FMouseActions = {};
}

void TYBSimpleGrid::mouseMoveEvent(QMouseEvent* e) {
  QAbstractScrollArea::mouseMoveEvent(e);
  e->accept();
  QPoint pos = e->position().toPoint();
  // The split cursor is set only while no mouse action is in progress.
  if (FMouseActions.Empty() && GridOptions().Contains(goColSizing)) {
    if (pos.y() < HeaderHeightInUse() && ColumnBorderAtX(pos.x()) >= 0) {
      viewport()->setCursor(Qt::SplitHCursor);
      FSplitCursor = true;
    } else {
      ResetCursor();
    }
  }
  if (FMouseActions.Contains(maDragColWidthPending)) {
    // A pending resize becomes a drag on the first move, so a click without a move leaves the
    // width alone.
    FMouseActions.Exclude(maDragColWidthPending);
    FMouseActions.Include(maDragColWidth);
  }
  if (FMouseActions.Contains(maDragColWidth) && FMouseTemp >= 0 && FMouseTemp < ColumnCount())
    DragColumnWidth(FMouseTemp, pos.x());
}

void TYBSimpleGrid::mouseReleaseEvent(QMouseEvent* e) {
  QAbstractScrollArea::mouseReleaseEvent(e);
  e->accept();
  if (FMouseActions.Contains(maDragColWidth) && FMouseTemp >= 0 && FMouseTemp < ColumnCount()) {
    // When all columns now fit but the view is scrolled, it scrolls back to 0. For example,
    // ClientWidth 300, TotalWidth 280 and OffsetX 40 reset the offset.
    if (ClientWidth() >= TotalWidth() && OffsetX() != 0) {
      SetOffsetX(0);
      TYBSimpleGridCore::ScrollHorz(scTop);
      RefreshScrollBars();
    } else if (ClientWidth() + OffsetX() < TotalWidth()) {
      RefreshScrollBars();
    }
    Repaint();
    DoOnAfterColumnResize(FMouseTemp, Column(FMouseTemp).Width());
  }
  FMouseActions = {};
}

void TYBSimpleGrid::ResetCursor() {
  if (!FSplitCursor) return;
  viewport()->unsetCursor();
  FSplitCursor = false;
}

void TYBSimpleGrid::leaveEvent(QEvent* e) {
  QAbstractScrollArea::leaveEvent(e);
  // Leaving the widget restores the normal cursor if the split cursor is shown.
  ResetCursor();
}

// ---- keys

bool TYBSimpleGrid::event(QEvent* e) {
  // Tab and Backtab would move the focus before the key handler sees them.
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      keyPressEvent(k);
      return true;
    }
  }
  // Accepting a ShortcutOverride makes Qt deliver these keys as key presses instead of window
  // shortcuts.
  if (e->type() == QEvent::ShortcutOverride) {
    // The grid wants its keys before any shortcut of the window.
    auto* k = static_cast<QKeyEvent*>(e);
    switch (k->key()) {
      case Qt::Key_Tab:
      case Qt::Key_Backtab:
      case Qt::Key_Left:
      case Qt::Key_Right:
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_F2:
        e->accept();
        return true;
      default:
        break;
    }
  }
  return QAbstractScrollArea::event(e);
}

bool TYBSimpleGrid::HandleKey(int key, Qt::KeyboardModifiers modifiers) {
  bool shift = modifiers & Qt::ShiftModifier;
  switch (key) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      // While editing, Tab is consumed here; the editor ends the edit itself.
      if (IsEditing()) return true;
      MoveFocus(gkTab, shift || key == Qt::Key_Backtab);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_F2:
      if (!IsEditable() || IsEditing()) return key == Qt::Key_F2;  // Enter stays the dialog's
      StartEditFocused(nullptr);
      return true;
    case Qt::Key_PageUp:
      MoveFocus(gkPageUp, shift);
      return true;
    case Qt::Key_PageDown:
      MoveFocus(gkPageDown, shift);
      return true;
    case Qt::Key_End:
      MoveFocus(gkEnd, shift);
      return true;
    case Qt::Key_Home:
      MoveFocus(gkHome, shift);
      return true;
    case Qt::Key_Left:
      MoveFocus(gkLeft, shift);
      return true;
    case Qt::Key_Up:
      MoveFocus(gkUp, shift);
      return true;
    case Qt::Key_Right:
      MoveFocus(gkRight, shift);
      return true;
    case Qt::Key_Down:
      MoveFocus(gkDown, shift);
      return true;
    default:
      return false;
  }
}

void TYBSimpleGrid::keyPressEvent(QKeyEvent* e) {
  int key = e->key();
  // OnKeyDown sees every key first; key 0 then counts as handled.
  if (OnKeyDown) OnKeyDown(*this, key, e->modifiers());
  bool handled = key == 0 || HandleKey(key, e->modifiers());
  QString text = e->text();
  if (!handled && !text.isEmpty()) {
    QChar ch = text.at(0);
    if (OnKeyPress) OnKeyPress(*this, ch);
    // An unhandled printable character starts editing with that character; Ctrl combinations and
    // characters below 32 do not.
    if (IsEditable() && !IsEditing() && !(e->modifiers() & Qt::ControlModifier) &&
        ch.unicode() >= 32) {
      std::string typed = QString(ch).toStdString();
      StartEditFocused(&typed);
      handled = true;
    }
  }
  if (handled)
    e->accept();
  else
    e->ignore();
}

// ---- dispatchers

bool TYBSimpleGrid::DoOnCreateEditor(TYBNode Node, int Column, std::shared_ptr<IInplace>& Editor) {
  // Cleared first, so a handler that leaves it empty makes OpenEditor use the default editor.
  Editor.reset();
  if (!OnCreateEditor) return false;
  OnCreateEditor(*this, Node, Column, Editor);
  return true;
}

bool TYBSimpleGrid::DoOnGetImage(TYBNode Node, int Column, int& ImageIndex) {
  // Reset to -1, so only a handler that sets an index of 0 or more gives true; the upper bound is
  // checked in PaintCell.
  ImageIndex = -1;
  if (FImages == nullptr || !OnGetImage) return false;
  OnGetImage(*this, Node, Column, ImageIndex);
  return ImageIndex >= 0;
}

bool TYBSimpleGrid::DoOnGetImageEx(TYBNode Node, int Column, QPoint& ImagePos, int& ImageIndex,
                                   const TRect& CellRect) {
  ImageIndex = -1;
  if (FImages == nullptr || !OnGetImageEx) return false;
  OnGetImageEx(*this, Node, Column, CellRect, ImageIndex, ImagePos);
  // Both bounds are checked here, so PaintCell draws the index as given.
  return ImageIndex >= 0 && ImageIndex < FImages->Count();
}

bool TYBSimpleGrid::DoOnGetProgress(TYBNode Node, int Column, TProgressOption& ProgressOption) {
  if (!OnGetProgress) return false;
  TProgressOption before = ProgressOption;
  OnGetProgress(*this, Node, Column, ProgressOption);
  // True only when the handler changed something; a handler that leaves the option as it was
  // counts as no result.
  return !(before == ProgressOption);
}

bool TYBSimpleGrid::DoOnPaintText(QPainter& TargetCanvas, TYBNode Node, int Column,
                                  TYBPaintSource PaintSource) {
  if (!OnPaintText) return false;
  OnPaintText(*this, TargetCanvas, Node, Column, PaintSource);
  return true;
}

bool TYBSimpleGrid::DoOnGetPadding(TYBNode Node, int Column, TYBPaddingElement PaddingElement,
                                   TRect& PaddingRect) {
  if (!OnGetPadding) return false;
  OnGetPadding(*this, Node, Column, PaddingElement, PaddingRect);
  return true;
}

bool TYBSimpleGrid::DoOnDrawHeaderCell(int Column, QPainter& TargetCanvas, const TRect& CellRect,
                                       TYBDrawHeaderStage DrawHeaderStage) {
  bool handled = false;
  // handled starts false, so without a handler the default header drawing runs.
  if (OnDrawHeaderCell)
    OnDrawHeaderCell(*this, Column, TargetCanvas, CellRect, DrawHeaderStage, handled);
  return handled;
}

bool TYBSimpleGrid::DoOnDrawBottomRow(QPainter& TargetCanvas, const TRect& DisplayRect) {
  if (!OnDrawBottomRow) return false;
  OnDrawBottomRow(*this, TargetCanvas, DisplayRect);
  return true;
}

bool TYBSimpleGrid::DoOnBottomRowClick(QPoint ClickPos, const TRect& DisplayRect) {
  if (!OnBottomRowClick) return false;
  OnBottomRowClick(*this, ClickPos, DisplayRect);
  return true;
}

int TYBSimpleGrid::CellImageWidth(TYBNode node, int column) {
  int index = -1;
  // Returns the image list's width only when an image exists for this cell, otherwise 0.
  if (FImages == nullptr || !DoOnGetImage(node, column, index)) return 0;
  return FImages->Width();
}
